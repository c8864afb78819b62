"""The driven rig under its older name (rig.driven holds it)."""

from rig.driven import FakeLoop, FakeTransport, feed, make_table, run_isolated  # noqa: F401
