"""Both native modules keep their types and names per module: they run in a
subinterpreter that shares the main GIL, refuse one with a GIL of its own,
and a module dropped from every reference frees its types, then imports
anew."""

import pytest

from rig.driven import run_isolated

# Real work for each module: a table with its two protocols, and a byte
# echoed over loopback through the native reactor.
WORK = {
    "pellix._native._edge": """
        from pellix._native import _edge
        table = _edge.UpstreamTable([b"origin:80"], b"1.1 edge", b"http")
        _edge.EdgeProtocol(table), _edge.UpstreamConnection(table, 0)
        table.close()
        del table
        print("worked")
    """,
    "pellix._native._reactor": """
        import asyncio
        from pellix._native import _reactor

        class Echo(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport = transport

            def data_received(self, data):
                self.transport.write(data)

        class Reader(asyncio.Protocol):
            def __init__(self):
                self.got = asyncio.get_running_loop().create_future()

            def data_received(self, data):
                self.got.set_result(data)

        async def main():
            loop = asyncio.get_running_loop()
            server = _reactor.create_server(loop, Echo, "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            transport, reader = await _reactor.create_connection(loop, Reader, "127.0.0.1", port)
            transport.write(b"x")
            got = await reader.got
            transport.close()
            server.close()
            await server.wait_closed()
            return got

        print("worked" if asyncio.run(main()) == b"x" else "wrong")
    """,
}


def run_in_subinterpreter(gil: str, script: str) -> list[str]:
    return run_isolated(
        f"""
        import textwrap
        try:
            import _interpreters
        except ImportError:
            print("skip")
            raise SystemExit
        config = _interpreters.new_config("isolated", gil={gil!r})
        interp = _interpreters.create(config)
        failure = _interpreters.run_string(interp, textwrap.dedent({script!r}))
        print("ok" if failure is None else failure.type.__name__)
        _interpreters.destroy(interp)
        """
    )


@pytest.mark.parametrize("name", sorted(WORK))
def test_works_in_a_subinterpreter_sharing_the_gil(name):
    out = run_in_subinterpreter("shared", WORK[name])
    if out == ["skip"]:
        pytest.skip("no _interpreters module")
    assert out == ["worked", "ok"]


def test_subinterpreter_torn_down_with_sockets_open():
    # The interpreter's last collection clears the types, the module and the
    # reactor's objects in one go; none of them may outlive the names they use.
    out = run_in_subinterpreter(
        "shared",
        """
        import asyncio
        from pellix._native import _edge, _reactor
        loop = asyncio.new_event_loop()
        server = _reactor.create_server(loop, asyncio.Protocol, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        pair = loop.run_until_complete(
            _reactor.create_connection(loop, asyncio.Protocol, "127.0.0.1", port))
        table = _edge.UpstreamTable([b"origin:80"], b"1.1 edge", b"http")
        protocols = [_edge.EdgeProtocol(table), _edge.UpstreamConnection(table, 0)]
        print("open")
    """,
    )
    if out == ["skip"]:
        pytest.skip("no _interpreters module")
    assert out == ["open", "ok"]


@pytest.mark.parametrize("name", sorted(WORK))
def test_refuses_a_subinterpreter_with_its_own_gil(name):
    out = run_in_subinterpreter("own", f"import {name}")
    if out == ["skip"]:
        pytest.skip("no _interpreters module")
    assert out == ["ImportError"]


# The heap types each module makes: every one must be freed with the module.
TYPES = {"pellix._native._edge": 5, "pellix._native._reactor": 6}


@pytest.mark.parametrize("name", sorted(WORK))
def test_dropped_module_frees_its_types_and_imports_anew(name):
    short = name.rsplit(".", 1)[1]
    out = run_isolated(
        WORK[name]
        + f"""
        import gc, sys, weakref
        import pellix._native
        module = sys.modules[{name!r}]
        types = [value for value in vars(module).values() if isinstance(value, type)]
        refs = [weakref.ref(value) for value in types]
        del sys.modules[{name!r}], pellix._native.{short}
        del module, types
        for key in [key for key, value in globals().items() if getattr(value, "__name__", "") == {name!r}]:
            del globals()[key]
        gc.collect()
        print(len(refs) == {TYPES[name]}, all(ref() is None for ref in refs))
        """
        + WORK[name]
    )
    assert out == ["worked", "True", "True", "worked"]
