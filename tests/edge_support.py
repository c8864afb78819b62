"""rig.driven, re-exported for the test modules that import it by this name."""

from rig.driven import FakeLoop, FakeTransport, feed, make_table, run_isolated  # noqa: F401
