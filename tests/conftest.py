"""Shared fixtures of the pellix test suite.

The test-only reactor stand-in (pellix_test_reactor_stub, built into
$PELLIX_TESTMODS) is never importable here: only the process that
tests/test_transport_link.py starts for it installs it, under the reactor's
names."""

import gc

import pytest


def pytest_generate_tests(metafunc):
    # One decision per module: the loop kinds its scenarios run on are the
    # module's LOOP_KINDS (rig.loopback.loop_kinds).
    named = any(
        "loop_kind" in str(m.args[0]) for m in metafunc.definition.iter_markers("parametrize")
    )
    own = hasattr(metafunc.module, "loop_kind")  # a module's own fixture of that name
    if "loop_kind" in metafunc.fixturenames and not (named or own):
        from rig.loopback import loop_kinds

        metafunc.parametrize("loop_kind", loop_kinds(metafunc.module))


@pytest.fixture(autouse=True, scope="module")
def _collect_garbage_after_the_module():
    # A transport, socket or file left unclosed is reported when the
    # collector finds it, which may be in any later test of the worker.
    # Collecting at the end of each module's run makes the report (an
    # unraisable ResourceWarning, an error here) come from the module that
    # left it. (After every test it would cost tens of milliseconds each.)
    yield
    gc.collect()


@pytest.fixture
def origin(tmp_path):
    """The demo origin in a process of its own: its port (a module may
    define an `origin` of its own instead)."""
    from rig.processes import free_port, start_origin

    port = free_port()
    process = start_origin(port, tmp_path)
    yield port
    process.stop()
