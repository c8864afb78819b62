"""pellix.edge inside an asyncio program: EdgeServer, the bare native classes,
the event-loop choice and the origin pools, on real loopback sockets."""

from __future__ import annotations

import asyncio
import functools
import os
import signal
import sys

import pytest

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from pellix.edge import Config, ConfigError, EdgeServer, serve, serve_async
from pellix.edge.config import Address
from pellix.edge.demo import GREETING, start_origin
from pellix.edge.pools import OriginPools
from pellix.edge.server import loop_factory

LOOPS = ["asyncio", "uvloop"]


def run(loop_name: str, coro_fn):
    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        return runner.run(coro_fn())


async def get(address: Address, path: str = "/", *, requests: int = 1) -> list[bytes]:
    """`requests` GETs on one keep-alive connection; the raw responses."""
    reader, writer = await asyncio.open_connection(address.host, address.port)
    responses = []
    try:
        for _ in range(requests):
            writer.write(f"GET {path} HTTP/1.1\r\nhost: t\r\n\r\n".encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
            length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
            responses.append(head + await reader.readexactly(length))
    finally:
        writer.close()
    return responses


async def refused(address: Address) -> bool:
    try:
        _, writer = await asyncio.open_connection(address.host, address.port)
    except ConnectionRefusedError:
        return True
    writer.close()
    return False


async def until(predicate, timeout: float = 10.0) -> None:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, "timed out"
        await asyncio.sleep(0.01)


# ---- EdgeServer -------------------------------------------------------------------


def transport_kinds(server: EdgeServer) -> set[str]:
    """The transport classes of the origin connections."""
    return {type(entry.transport).__name__ for pool in server.pools.pools for entry in pool.open}


@pytest.mark.parametrize(
    ("loop_name", "io"),
    [("asyncio", "native"), ("uvloop", "native"), ("asyncio", "loop"), ("uvloop", "loop")],
)
def test_edge_server_embedded(loop_name, io):
    async def main():
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        config = Config(upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=3, io=io)
        server = EdgeServer(config)
        await server.start()
        try:
            assert server.table.connections() == 3
            native = {"SocketTransport"}
            assert (transport_kinds(server) == native) is (io == "native")
            (address,) = server.addresses
            responses = await get(address, requests=5)
            assert all(r.startswith(b"HTTP/1.1 200 OK") and r.endswith(GREETING) for r in responses)
            assert server.stats()["requests"] == 5
            server.request_shutdown()
            assert await server.serve_forever() is True
            assert await refused(address)
            assert server.table.connections() == 0
        finally:
            await server.close()
            origin.close()
        return type(asyncio.get_running_loop()).__module__

    assert run(loop_name, main).startswith(loop_name)


@pytest.mark.parametrize(("delay", "timeout", "drained"), [(0.3, 5.0, True), (3.0, 0.3, False)])
def test_drain_waits_for_the_exchange_in_flight(delay, timeout, drained):
    async def main():
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        config = Config(upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=1)
        async with EdgeServer(config) as server:
            slow = asyncio.ensure_future(get(server.addresses[0], f"/slow?delay={delay}"))
            await until(lambda: server.table.stats()["inflight"] == 1)
            started = loop_time()
            assert await server.drain(timeout) is drained
            assert await refused(server.addresses[0])
            assert loop_time() - started < min(delay, timeout) + 1.0
            assert slow.done() is drained
            if drained:
                assert (await slow)[0].endswith(GREETING)
        if not drained:  # close() ended the exchange that did not finish
            with pytest.raises((asyncio.IncompleteReadError, ConnectionError)):
                await slow
        origin.close()

    run("asyncio", main)


def test_native_io_falls_back_to_the_loop_when_the_reactor_is_missing(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "pellix._native._reactor", None)  # import fails
    monkeypatch.setattr("pellix.edge.server._reactor_missing_logged", False)

    async def main():
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        for _ in range(2):
            config = Config(upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=1)
            async with EdgeServer(config) as server:
                assert transport_kinds(server) == {"_SelectorSocketTransport"}
                assert (await get(server.addresses[0]))[0].endswith(GREETING)
        origin.close()

    run("asyncio", main)
    missing = [r for r in caplog.records if "reactor module cannot be imported" in r.message]
    assert len(missing) == 1


def loop_time() -> float:
    return asyncio.get_running_loop().time()


def test_bare_native_classes_in_an_existing_program():
    # The embedding recipe of the README, without pellix.edge's host layer.
    async def main():
        loop = asyncio.get_running_loop()
        origin = await start_origin()
        origin_port = origin.sockets[0].getsockname()[1]
        replacements = []

        def on_lost(index: int) -> None:
            replacements.append(index)
            loop.create_task(connect(index))

        table = UpstreamTable(
            [f"127.0.0.1:{origin_port}".encode()],
            b"1.1 my-proxy",
            b"http",
            on_lost=on_lost,
            loop=loop,
        )

        async def connect(index: int) -> None:
            await loop.create_connection(
                lambda: UpstreamConnection(table, index), "127.0.0.1", origin_port
            )

        for _ in range(2):
            await connect(0)
        server = await loop.create_server(functools.partial(EdgeProtocol, table), "127.0.0.1", 0)
        address = Address("127.0.0.1", server.sockets[0].getsockname()[1])
        assert (await get(address))[0].endswith(GREETING)
        server.close()
        table.close()
        await until(lambda: table.connections() == 0)
        assert replacements == []  # a closed table does not ask for replacements
        origin.close()

    run("asyncio", main)


# ---- the event loop ------------------------------------------------------------------


def test_loop_choice(monkeypatch):
    import uvloop

    assert loop_factory("auto") is uvloop.new_event_loop
    assert loop_factory("uvloop") is uvloop.new_event_loop
    assert loop_factory("asyncio") is asyncio.new_event_loop
    monkeypatch.setitem(sys.modules, "uvloop", None)  # as if it were not installed
    assert loop_factory("auto") is asyncio.new_event_loop
    with pytest.raises(ConfigError, match="uvloop is not installed"):
        loop_factory("uvloop")


# ---- origin pools -----------------------------------------------------------------


def _pools(loop, port: int, size: int, **kwargs) -> tuple[OriginPools, UpstreamTable]:
    pools = OriginPools((Address("127.0.0.1", port),), size, loop=loop, **kwargs)
    table = UpstreamTable(
        [f"127.0.0.1:{port}".encode()], b"1.1 t", b"http", on_lost=pools.on_lost, loop=loop
    )
    pools.attach(table)
    return pools, table


def test_pool_keeps_its_size_when_the_origin_drops_connections():
    async def main():
        loop = asyncio.get_running_loop()
        accepted: list[asyncio.Transport] = []

        class Origin(asyncio.Protocol):
            def connection_made(self, transport):
                accepted.append(transport)

        origin = await loop.create_server(Origin, "127.0.0.1", 0)
        pools, table = _pools(loop, origin.sockets[0].getsockname()[1], 4)
        await pools.fill()
        assert table.connections() == 4
        await asyncio.sleep(QUICK_LOSS_PLUS)  # old enough not to count as flapping
        for transport in accepted[:3]:
            transport.close()
        await until(lambda: len(accepted) == 7 and table.connections() == 4)
        assert pools.pools[0].snapshot()["losses"] == 3
        await pools.close()
        table.close()
        await until(lambda: table.connections() == 0)
        origin.close()

    run("asyncio", main)


QUICK_LOSS_PLUS = 1.1


def test_pool_survives_an_absent_origin_and_fills_when_it_appears():
    async def main():
        loop = asyncio.get_running_loop()
        probe = await loop.create_server(asyncio.Protocol, "127.0.0.1", 0)
        port = probe.sockets[0].getsockname()[1]
        probe.close()
        await probe.wait_closed()
        pools, table = _pools(loop, port, 3, backoff_min=0.02, backoff_max=0.1)
        await pools.fill()  # refused: counted, not raised
        pool = pools.pools[0]
        assert table.connections() == 0 and pool.connect_failures == 3
        await until(lambda: pool.connect_failures >= 6)
        assert "refused" in pool.last_error.lower()
        origin = await start_origin("127.0.0.1", port)
        await until(lambda: table.connections() == 3)
        assert pool.streak == 0 and pool.last_error == ""
        await pools.close()
        table.close()
        origin.close()

    run("asyncio", main)


def test_origin_that_drops_every_connection_is_not_hammered():
    async def main():
        loop = asyncio.get_running_loop()
        accepted = 0

        class Dropper(asyncio.Protocol):
            def connection_made(self, transport):
                nonlocal accepted
                accepted += 1
                transport.close()

        origin = await loop.create_server(Dropper, "127.0.0.1", 0)
        pools, table = _pools(
            loop, origin.sockets[0].getsockname()[1], 4, backoff_min=0.05, backoff_max=0.4
        )
        await pools.fill()
        await asyncio.sleep(1.5)
        # A reconnect on every loss would make thousands; back-off keeps it to
        # the first round and a probe per back-off period.
        assert 4 <= accepted <= 30, accepted
        await pools.close()
        table.close()
        origin.close()

    run("asyncio", main)


@pytest.mark.parametrize("failures", [1, 2, 3, 5, 8, 20, 1000])
def test_backoff_is_jittered_doubling_and_capped(failures):
    pools = OriginPools((), 1, loop=None, backoff_min=0.1, backoff_max=2.0)  # type: ignore[arg-type]
    ceiling = min(2.0, 0.1 * 2 ** (failures - 1))
    delays = {pools.backoff(failures) for _ in range(50)}
    assert all(ceiling / 2 <= d <= ceiling for d in delays)
    assert len(delays) > 1  # jittered
    assert pools.backoff(0) == 0.0


# ---- serve(): the shutdown trigger and the signal handlers ----------------------------


def test_injected_shutdown_trigger():
    async def main():
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        config = Config(upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=1)
        started: list[EdgeServer] = []
        stop = asyncio.Event()
        task = asyncio.ensure_future(
            serve_async(config, shutdown_trigger=stop.wait, on_started=started.append)
        )
        await until(lambda: bool(started))
        assert (await get(started[0].addresses[0]))[0].endswith(GREETING)
        stop.set()
        assert await asyncio.wait_for(task, 10) == 0
        assert await refused(started[0].addresses[0])
        origin.close()

    run("asyncio", main)


def test_serve_handles_sigterm_and_restores_the_handlers():
    async def origin_main():
        return await start_origin()

    previous = signal.getsignal(signal.SIGTERM)
    with asyncio.Runner() as runner:
        origin = runner.run(origin_main())
        port = origin.sockets[0].getsockname()[1]
        config = Config(
            upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=1, loop="asyncio"
        )

        def started(server: EdgeServer) -> None:
            asyncio.get_running_loop().call_later(0.1, os.kill, os.getpid(), signal.SIGTERM)

        # serve() runs its own loop; the origin's loop is idle meanwhile, so the
        # pool connects (accept queue) but no request is made.
        status = serve(config, on_started=started)
        origin.close()
    assert status == 0
    assert signal.getsignal(signal.SIGTERM) == previous
