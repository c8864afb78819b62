"""The process rig under its older name (rig.processes holds it)."""

from rig.processes import *  # noqa: F403
