"""Shared fixtures of the pellix test suite.

The test-only reactor stand-in (pellix_test_reactor_stub, built into
$PELLIX_TESTMODS) is never importable here: only the process that
tests/test_transport_link.py starts for it installs it, under the reactor's
names."""
