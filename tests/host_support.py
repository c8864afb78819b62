"""rig.processes, re-exported for the test modules that import it by this name."""

from rig.processes import *  # noqa: F403
