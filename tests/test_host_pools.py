"""Origin pools under real traffic, on loopback: pools that grow while clients
wait and shrink back, origins that close after every response, and an origin
that is down. The pools' waits for time-outs (idle connections, slow
responses) run on the driven loop, whose virtual clock the table reads; what
depends on a transport's connects runs on both loops.

The figures these tests see are printed (run with -s to read them); the
assertions only hold them far from the failure they guard against.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import http.server
import logging
import threading

import pytest

from pellix._native import _reactor
from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from pellix.edge import Config, EdgeServer
from pellix.edge.config import Address
from pellix.edge.demo import GREETING, OriginProtocol, start_origin
from pellix.edge.pools import open_native_tcp
from pellix.edge.server import loop_factory
from rig.clock import DrivenLoop, host_tables_on_the_loop_clock
from rig.loopback import full_listener, open_descriptors, wait_for
from rig.processes import refusing_port

# The loop kinds of this module: the pools' timing on the driven loop, the
# transports' connects on both real loops.
TIMED = ["driven"]
LOOPS = ["asyncio", "uvloop"]


def run(loop_name: str, coro_fn):
    if loop_name == "driven":
        with host_tables_on_the_loop_clock(), asyncio.Runner(loop_factory=DrivenLoop) as runner:
            return runner.run(coro_fn())
    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        return runner.run(coro_fn())


async def until(predicate, timeout: float = 10.0) -> None:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, "timed out"
        await asyncio.sleep(0.01)


class Client:
    """One keep-alive client connection speaking just enough HTTP/1.1."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port: int) -> Client:
        return cls(*await asyncio.open_connection("127.0.0.1", port))

    async def get(self, path: str = "/", timeout: float = 10.0) -> tuple[int, bytes, bytes]:
        """Status, head and body of one GET."""
        self.writer.write(f"GET {path} HTTP/1.1\r\nhost: t\r\n\r\n".encode())
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        length = 0
        for line in head.lower().split(b"\r\n"):
            if line.startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = await asyncio.wait_for(self.reader.readexactly(length), timeout)
        return int(head.split(b" ")[1]), head, body

    def close(self) -> None:
        self.writer.close()


async def get_once(port: int, path: str = "/") -> tuple[int, bytes, bytes]:
    client = await Client.open(port)
    try:
        return await client.get(path)
    finally:
        client.close()


@functools.cache
def chunks(count: int) -> bytes:
    """A chunked body of `count` 16 KiB chunks, built once."""
    return (b"4000\r\n" + b"d" * 0x4000 + b"\r\n") * count + b"0\r\n\r\n"


class DownloadOrigin(OriginProtocol):
    """The demo origin, whose /chunked?n=K answers from chunks built once
    (the demo builds each response chunk by chunk)."""

    def _send_chunked(self, count: int, *, head: bool, close: bool) -> None:
        assert self.transport is not None and not (head or close)
        self.transport.write(
            b"HTTP/1.1 200 OK\r\nx-origin-connection: %d\r\ntransfer-encoding: chunked\r\n\r\n"
            % self.id
            + chunks(count)
        )


@contextlib.asynccontextmanager
async def demo_proxy(origin_protocol=None, **settings):
    """An EdgeServer with `settings` in front of the demo origin (or one of
    `origin_protocol`), both closed after."""
    if origin_protocol is None:
        origin = await start_origin()
    else:
        origin = await asyncio.get_running_loop().create_server(origin_protocol, "127.0.0.1", 0)
    port = origin.sockets[0].getsockname()[1]
    config = Config(upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), **settings)
    try:
        async with EdgeServer(config) as server:
            yield server
    finally:
        origin.close()


# ---- pools that grow on demand ---------------------------------------------------


@pytest.mark.parametrize("loop_name", TIMED)
def test_slow_requests_do_not_hold_up_others_and_surplus_connections_go(loop_name):
    async def main():
        async with demo_proxy(pool=2, pool_max=16, upstream_idle_timeout=1.0) as server:
            listen = server.addresses[0].port
            slow = [asyncio.ensure_future(get_once(listen, "/slow?delay=2")) for _ in range(8)]
            await until(lambda: server.table.stats()["inflight"] == 8, timeout=1.5)
            started = asyncio.get_running_loop().time()
            status, _, body = await get_once(listen)
            fast = asyncio.get_running_loop().time() - started
            print(
                f"\n[{loop_name}] ordinary request behind 8 x /slow?delay=2 with pool "
                f"2..16: {fast * 1000:.1f} ms"
            )
            assert status == 200 and body == GREETING
            assert fast < 0.5  # a fixed pool of 2 would make it wait about 2 s
            assert all(r[0] == 200 for r in await asyncio.gather(*slow))
            origin_pool = server.pools.pools[0]
            # One connect per queued client: six for the slow ones, one for the fast one.
            assert origin_pool.grown == 7
            # Unused for the idle time-out: the surplus closes and is not replaced.
            started = asyncio.get_running_loop().time()
            await until(lambda: server.table.connections() == 2 and len(origin_pool.open) == 2)
            print(
                f"[{loop_name}] back to 2 connections "
                f"{asyncio.get_running_loop().time() - started:.2f} s after the slow responses "
                "(upstream_idle_timeout 1 s)"
            )
            # And stays there. The minimum idles out too and is replaced by fresh
            # connections (kept below the origin's own keep-alive time-out), so
            # count those under way with those open: two, and none grown.
            await asyncio.sleep(1.5)
            assert len(origin_pool.open) + origin_pool.connecting == 2
            assert origin_pool.grown == 7
            assert (await get_once(listen))[0] == 200

    run(loop_name, main)


@pytest.mark.parametrize("loop_name", TIMED)
def test_a_short_idle_timeout_replaces_the_minimum_without_emptying_the_pool(loop_name):
    # Connections retired for idleness have served nothing: they must not be
    # taken for an origin that drops connections (which backs off, empties).
    async def main():
        async with demo_proxy(pool=2, pool_max=8, upstream_idle_timeout=0.3) as server:
            pool = server.pools.pools[0]
            lowest = 2
            for _ in range(150):  # five idle periods
                await asyncio.sleep(0.01)
                lowest = min(lowest, len(pool.open) + pool.connecting)
            assert pool.connects >= 4, "the minimum was not replaced"
            assert (lowest, pool.flaps, pool.empty) == (2, 0, False)
            assert (await get_once(server.addresses[0].port))[0] == 200

    run(loop_name, main)


@pytest.mark.parametrize("loop_name", TIMED)
def test_abandoned_downloads_on_fresh_connections_are_not_held_against_the_origin(
    loop_name, caplog
):
    # A client that leaves a large download makes the proxy drop a connection
    # that has served nothing yet: not the origin dropping it (no back-off,
    # so the next request is served, not answered 502), nor an origin without
    # keep-alive.
    async def leave_download(port: int) -> None:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /chunked?n=1200 HTTP/1.1\r\nhost: t\r\n\r\n")  # 19 MiB
        await asyncio.sleep(0.2)  # the response stalls behind a client that reads nothing
        writer.transport.abort()

    async def main():
        async with demo_proxy(DownloadOrigin, pool=1, pool_max=1) as server:
            listen = server.addresses[0].port
            statuses = []
            for _ in range(10):
                await leave_download(listen)
                statuses.append((await get_once(listen))[0])
            assert statuses == [200] * 10
            pool = server.pools.pools[0]
            assert (pool.flaps, pool.single_use, pool.empty) == (0, 0, False)
            assert server.table.counters()["clients_lost_while_bound"] == 10

    with caplog.at_level(logging.INFO, logger="pellix.edge.pools"):
        run(loop_name, main)
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


def test_fixed_pool_queues_and_never_calls_on_wait():
    # pool_max equal to pool: the table gets no on_wait and the queue keeps order.
    async def main():
        async with demo_proxy(pool=1, pool_max=1) as server:
            listen = server.addresses[0].port
            slow = asyncio.ensure_future(get_once(listen, "/slow?delay=0.5"))
            await until(lambda: server.table.stats()["inflight"] == 1)
            started = asyncio.get_running_loop().time()
            assert (await get_once(listen))[0] == 200
            assert (
                asyncio.get_running_loop().time() - started > 0.3
            )  # it waited for the one connection
            assert (await slow)[0] == 200
            assert server.table.connections() == 1 and server.pools.pools[0].grown == 0

    run("driven", main)


# ---- the native settings, on real sockets ------------------------------------------


def test_on_wait_is_told_only_when_the_queue_outgrows_the_connects_under_way():
    async def main():
        loop = asyncio.get_running_loop()
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        calls: list[tuple[int, int]] = []
        table = UpstreamTable(
            [f"127.0.0.1:{port}".encode()],
            b"1.1 t",
            b"http",
            loop=loop,
            on_wait=lambda i: calls.append((i, table.stats()["waiting"])),
        )
        await loop.create_connection(lambda: UpstreamConnection(table, 0), "127.0.0.1", port)
        server = await loop.create_server(functools.partial(EdgeProtocol, table), "127.0.0.1", 0)
        listen = server.sockets[0].getsockname()[1]
        clients = [await Client.open(listen) for _ in range(5)]
        try:
            # A free connection: no call.
            assert (await clients[0].get())[0] == 200 and calls == []
            busy = asyncio.ensure_future(clients[0].get("/slow?delay=0.3"))
            await until(lambda: table.stats()["inflight"] == 1)
            # Queued with no connect under way: one call per queued client.
            waits = [asyncio.ensure_future(clients[i].get()) for i in (1, 2)]
            await until(lambda: table.stats()["waiting"] == 2)
            assert calls == [(0, 1), (0, 2)]
            # With three connects reported under way, the next queued client is covered.
            table.set_connecting(0, 3)
            waits.append(asyncio.ensure_future(clients[3].get()))
            await until(lambda: table.stats()["waiting"] == 3)
            assert calls == [(0, 1), (0, 2)]
            waits.append(asyncio.ensure_future(clients[4].get()))
            await until(lambda: table.stats()["waiting"] == 4)
            assert calls == [(0, 1), (0, 2), (0, 4)]
            # The one connection serves them all in turn.
            assert [r[0] for r in await asyncio.gather(busy, *waits)] == [200] * 5
        finally:
            for client in clients:
                client.close()
            server.close()
            table.close()
            origin.close()

    run("driven", main)


@pytest.mark.parametrize("loop_name", TIMED)
def test_an_origin_being_reconnected_is_waited_for_and_one_that_is_down_is_not(loop_name):
    async def main():
        loop = asyncio.get_running_loop()
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        table = UpstreamTable([f"127.0.0.1:{port}".encode()], b"1.1 t", b"http", loop=loop)
        server = await loop.create_server(functools.partial(EdgeProtocol, table), "127.0.0.1", 0)
        listen = server.sockets[0].getsockname()[1]
        try:
            # No connection and none coming: 502 at once.
            status, head, _ = await get_once(listen)
            assert status == 502 and b"destination_unavailable" in head
            # A connect under way: the request waits and the new connection serves it.
            table.set_connecting(0, 1)
            waiting = asyncio.ensure_future(get_once(listen))
            await until(lambda: table.stats()["waiting"] == 1)
            transport, _ = await loop.create_connection(
                lambda: UpstreamConnection(table, 0), "127.0.0.1", port
            )
            assert (await waiting)[0] == 200
            # The connection that arrived is no longer under way: without one, 502 again.
            transport.close()
            await until(lambda: table.connections() == 0)
            assert (await get_once(listen))[0] == 502
            transport, _ = await loop.create_connection(
                lambda: UpstreamConnection(table, 0), "127.0.0.1", port
            )
            # Its connection gone, another connect reported under way that then
            # fails: those waiting get 502 at once, not at their time-out.
            transport.close()
            await until(lambda: table.connections() == 0)
            table.set_connecting(0, 1)
            waiting = asyncio.ensure_future(get_once(listen))
            await until(lambda: table.stats()["waiting"] == 1)
            started = asyncio.get_running_loop().time()
            table.set_connecting(0, 0)
            status, head, _ = await waiting
            assert status == 502 and b"destination_unavailable" in head
            assert asyncio.get_running_loop().time() - started < 1.0
            assert table.stats()["waiting"] == 0
        finally:
            server.close()
            table.close()
            origin.close()

    run(loop_name, main)


# The reason the host gives with set_connecting(index, 0, error=...): what the
# clients waiting, and those that come while the origin is down, are told.
DOWN_REASONS = {
    "none given": ({}, b"destination_unavailable"),
    "none said": ({"error": None}, b"destination_unavailable"),
    "a refused certificate": ({"error": "tls_certificate_error"}, b"tls_certificate_error"),
}


@pytest.mark.parametrize("case", DOWN_REASONS)
def test_the_host_says_why_an_origin_is_down(case):
    given, token = DOWN_REASONS[case]

    async def main():
        loop = asyncio.get_running_loop()
        table = UpstreamTable([b"127.0.0.1:9"], b"1.1 t", b"http", loop=loop)
        server = await loop.create_server(functools.partial(EdgeProtocol, table), "127.0.0.1", 0)
        listen = server.sockets[0].getsockname()[1]
        try:
            table.set_connecting(0, 1)
            waiting = asyncio.ensure_future(get_once(listen))
            await until(lambda: table.stats()["waiting"] == 1)
            table.set_connecting(0, 0, **given)
            status, head, _ = await waiting
            assert status == 502 and b"error=" + token in head
            status, head, _ = await get_once(listen)  # one that comes while it is down
            assert status == 502 and b"error=" + token in head
            table.set_connecting(0, 0)  # the reason goes with the next report
            status, head, _ = await get_once(listen)
            assert status == 502 and b"error=destination_unavailable" in head
        finally:
            server.close()
            table.close()

    run("asyncio", main)


# ---- origins that close after every response ---------------------------------------


class _Http10(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the stdlib default: one response per connection

    def do_GET(self):
        body = b"hello\n"
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _ConnectionClose(_Http10):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"hello\n"
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.send_header("connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True


class _Origin(http.server.ThreadingHTTPServer):
    # The stdlib listens with a queue of 5: the pool's connects beyond it
    # would wait out a SYN retransmission (a second) instead of being served.
    request_queue_size = 128


@pytest.fixture(params=[_Http10, _ConnectionClose], ids=["http10", "connection-close"])
def closing_origin(request):
    server = _Origin(("127.0.0.1", 0), request.param)
    server.daemon_threads = True
    # serve_forever looks for shutdown() between polls: poll briefly so the
    # test is not held half a second at its end.
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True
    )
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join(5)


async def _load(port: int, total: int, concurrency: int) -> dict[int, int]:
    """`total` GETs from `concurrency` keep-alive clients; statuses counted
    (0 for a connection the proxy closed)."""
    statuses: dict[int, int] = {}
    each = total // concurrency

    async def one_client():
        client = await Client.open(port)
        try:
            for _ in range(each):
                try:
                    status, _, body = await client.get()
                except (asyncio.IncompleteReadError, ConnectionError):
                    statuses[0] = statuses.get(0, 0) + 1
                    client.close()
                    client = await Client.open(port)
                    continue
                statuses[status] = statuses.get(status, 0) + 1
                if status != 200:
                    client.close()
                    client = await Client.open(port)
        finally:
            client.close()

    await asyncio.gather(*(one_client() for _ in range(concurrency)))
    return statuses


@pytest.mark.parametrize("pool_max", [8, 64], ids=["fixed", "growing"])
@pytest.mark.parametrize("loop_name", LOOPS)
def test_origin_that_closes_after_every_response(loop_name, pool_max, closing_origin, caplog):
    async def main():
        config = Config(
            upstreams=(f"127.0.0.1:{closing_origin}",),
            listen=("127.0.0.1:0",),
            pool=8,
            pool_max=pool_max,
        )
        async with EdgeServer(config) as server:
            started = asyncio.get_running_loop().time()
            statuses = await _load(server.addresses[0].port, 300, 10)
            elapsed = asyncio.get_running_loop().time() - started
            pool = server.pools.pools[0]
            print(
                f"\n[{loop_name}, pool 8..{pool_max}] 300 requests at 10 concurrency: "
                f"{statuses} in {elapsed:.2f} s, {pool.connects} origin connects, "
                f"{pool.connect_failures} failed"
            )
            assert statuses == {200: 300}
            assert pool.flaps == 0 and pool.streak == 0
            await until(lambda: server.table.connections() >= 8)

    with caplog.at_level(logging.WARNING, logger="pellix.edge.pools"):
        run(loop_name, main)
    said = [r for r in caplog.records if "after every response" in r.getMessage()]
    assert len(said) == 1
    assert not [r for r in caplog.records if "dropped right after connecting" in r.getMessage()]


@pytest.mark.parametrize("loop_name", LOOPS)
def test_origin_down_is_refused_in_milliseconds(loop_name):
    async def main():
        with refusing_port() as port:
            await refused_quickly(port)

    async def refused_quickly(port):
        config = Config(
            upstreams=(f"127.0.0.1:{port}",),
            listen=("127.0.0.1:0",),
            pool=8,
            reconnect_min=0.05,
            reconnect_max=0.2,
        )
        async with EdgeServer(config) as server:
            times = []
            for _ in range(20):
                started = asyncio.get_running_loop().time()
                status, head, _ = await get_once(server.addresses[0].port)
                times.append(asyncio.get_running_loop().time() - started)
                assert status == 502 and b"destination_unavailable" in head
                await asyncio.sleep(0.01)  # across back-off probes too
            print(f"\n[{loop_name}] origin down: 20 x 502, slowest {max(times) * 1000:.1f} ms")
            assert max(times) < 0.5

    run(loop_name, main)


@pytest.mark.parametrize("io", ["native", "loop"])
@pytest.mark.parametrize("loop_name", LOOPS)
def test_timed_out_connects_leave_no_descriptor(loop_name, io):
    """An origin whose accept queue is full drops every SYN: each connect
    ends by the connect time-out. Whatever number of them, the proxy holds
    no more descriptors after them than before, and answers meanwhile."""

    async def main():
        # What the loop opens once for good is there before counting: the
        # reactor's descriptor, and uvloop's spare descriptor of its first listener.
        loop = asyncio.get_running_loop()
        if io == "native":
            _reactor.get_reactor(loop)
        warm = await loop.create_server(asyncio.Protocol, "127.0.0.1", 0)
        warm.close()
        await warm.wait_closed()
        with full_listener() as (host, port):
            config = Config(
                upstreams=(f"{host}:{port}",),
                listen=("127.0.0.1:0",),
                io=io,
                pool=4,
                connect_timeout=0.01,
                reconnect_min=0.001,
                reconnect_max=0.005,
            )
            before = open_descriptors()
            async with EdgeServer(config) as server:
                origin_pool = server.pools.pools[0]
                await until(lambda: origin_pool.connect_failures >= 60)
                status, head, _ = await get_once(server.addresses[0].port)
                assert status == 502 and b"destination_unavailable" in head
            print(
                f"\n[{loop_name}, io {io}] {origin_pool.connect_failures} timed-out connects: "
                f"descriptors {before} -> {open_descriptors()}"
            )
            assert origin_pool.last_error == "timed out after 0.01s"
            assert await wait_for(lambda: open_descriptors() == before), (
                f"{open_descriptors() - before} descriptors left"
            )

    run(loop_name, main)


@pytest.mark.parametrize("when", ["in connection_made", "with the result"])
@pytest.mark.parametrize("loop_name", LOOPS)
def test_a_native_connect_completed_as_its_caller_gives_up_is_closed(loop_name, when):
    """The connect completes, but the caller is cancelled before it takes the
    transport: the connection is closed, not left open with nobody holding it."""
    lost = []

    class Origin(asyncio.Protocol):
        def connection_made(self, transport):
            if when == "in connection_made":
                caller.cancel()
            else:
                asyncio.get_running_loop().call_soon(caller.cancel)

        def connection_lost(self, exc):
            lost.append(exc)

    async def main():
        nonlocal caller
        loop = asyncio.get_running_loop()
        origin = await loop.create_server(asyncio.Protocol, "127.0.0.1", 0)
        address = Address("127.0.0.1", origin.sockets[0].getsockname()[1])
        _reactor.get_reactor(loop)
        before = open_descriptors()
        caller = loop.create_task(open_native_tcp(loop, Origin, address))
        with pytest.raises(asyncio.CancelledError):
            await caller
        assert await wait_for(lambda: lost == [None])
        assert await wait_for(lambda: open_descriptors() == before)
        origin.close()

    caller = None
    run(loop_name, main)


def test_http10_response_without_keep_alive_closes_its_connection():
    # An HTTP/1.0 origin that leaves the connection open after its response
    # still means to close it: the proxy must not send the next request there.
    async def main():
        loop = asyncio.get_running_loop()
        seen: list[bytes] = []

        class Origin(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport = transport

            def data_received(self, data):
                seen.append(data)
                keep = b"keep" in data
                self.transport.write(
                    b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n"
                    + (b"connection: keep-alive\r\n" if keep else b"")
                    + b"\r\nok"
                )

        origin = await loop.create_server(Origin, "127.0.0.1", 0)
        port = origin.sockets[0].getsockname()[1]
        table = UpstreamTable([f"127.0.0.1:{port}".encode()], b"1.1 t", b"http", loop=loop)
        await loop.create_connection(lambda: UpstreamConnection(table, 0), "127.0.0.1", port)
        server = await loop.create_server(functools.partial(EdgeProtocol, table), "127.0.0.1", 0)
        listen = server.sockets[0].getsockname()[1]
        try:
            assert (await get_once(listen, "/keep"))[0] == 200
            assert table.connections() == 1  # keep-alive offered: kept
            assert (await get_once(listen, "/"))[0] == 200
            await until(lambda: table.connections() == 0)  # not offered: closed
        finally:
            server.close()
            table.close()
            origin.close()

    run("asyncio", main)
