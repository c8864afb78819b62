"""Protocol upgrades (the table's `upgrade` setting): the forwarded upgrade
request, the relayed 101 and the tunnel after it.

The exact bytes are driven by hand over recording transports; the tunnel
itself is shown with a real WebSocket client and server (the `websockets`
package) through a real proxy on each loop kind, and with raw sockets for
flow control, half-closes, resets and time-outs."""

from __future__ import annotations

import asyncio
import gc
import hashlib
import os
import resource

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.datastructures import Headers
from websockets.http11 import Response

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from rig.clock import loop_clock
from rig.driven import HalfClosing, Rig, feed, path  # noqa: F401  (path is a fixture)
from rig.loopback import LOOPS, _reactor, run, wait_for
from rig.upgrade import (
    BAD_GATEWAY,
    FORWARDED_TAIL,
    HANDSHAKE,
    OK,
    SWITCHING,
    SWITCHING_RELAYED,
    WS_FIELDS,
    forwarded,
)

# ---- byte-exact: what the origin and the client receive ------------------------

# (request, the head the origin receives): only an HTTP/1.1 GET without a
# body, whose Connection lists upgrade and that has one valid Upgrade field,
# keeps it; every other request is forwarded as without the setting.
REQUEST_CASES = {
    "websocket": (
        HANDSHAKE,
        forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS, upgrade=b"websocket"),
    ),
    "versioned list": (
        b"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, X-Hop\r\nX-Hop: 1\r\n"
        b"Upgrade: h2c, foo/2 , websocket\r\n\r\n",
        forwarded(b"GET / HTTP/1.1", upgrade=b"h2c, foo/2 , websocket").replace(b"edge.test", b"a"),
    ),
    "post": (HANDSHAKE.replace(b"GET", b"POST"), forwarded(b"POST /chat?x=1 HTTP/1.1", *WS_FIELDS)),
    "body": (
        HANDSHAKE[:-2] + b"Content-Length: 2\r\n\r\nhi",
        forwarded(b"GET /chat?x=1 HTTP/1.1", b"content-length: 2", *WS_FIELDS) + b"hi",
    ),
    "http/1.0": (
        HANDSHAKE.replace(b"HTTP/1.1", b"HTTP/1.0"),
        forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS),
    ),
    "not in connection": (
        HANDSHAKE.replace(b"keep-alive, Upgrade", b"keep-alive"),
        forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS),
    ),
    "two upgrade fields": (
        HANDSHAKE.replace(b"Upgrade: websocket\r\n", b"Upgrade: websocket\r\nUpgrade: h2c\r\n"),
        forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS),
    ),
    "bad protocol list": (
        HANDSHAKE.replace(b"Upgrade: websocket", b"Upgrade: web socket/"),
        forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS),
    ),
}


@pytest.mark.parametrize("case", REQUEST_CASES)
def test_forwarded_request_head(case, path):
    request, expected = REQUEST_CASES[case]
    rig = Rig(upgrade=True)
    client, _ = rig.client()
    feed(client, request, path)
    assert rig.origin_bytes() == expected


def test_setting_off_forwards_as_before(path):
    rig = Rig()
    client, _ = rig.client()
    feed(client, HANDSHAKE, path)
    assert rig.origin_bytes() == forwarded(b"GET /chat?x=1 HTTP/1.1", *WS_FIELDS)


def open_tunnel(path, **table_kw):
    rig = Rig(upgrade=True, **table_kw)
    client, client_t = rig.client()
    feed(client, HANDSHAKE, path)
    conn, origin_t = rig.origins[0]
    feed(conn, SWITCHING, path)
    return rig, client, client_t, conn, origin_t


def test_relayed_101_then_bytes_both_ways(path):
    rig, client, client_t, conn, origin_t = open_tunnel(path)
    assert client_t.data == SWITCHING_RELAYED
    assert rig.table.counters()["tunnels_opened"] == 1
    # No parsing inside: anything goes, both ways, as it arrives.
    feed(client, b"\x81\x05hello\r\n\r\nGET / HTTP/1.1\r\n\r\n", path)
    feed(conn, b"HTTP/1.1 200 OK\r\n\r\n\x00\xff", path)
    assert origin_t.data == rig.origin_bytes()
    assert origin_t.data.endswith(b"\r\n\r\n\x81\x05hello\r\n\r\nGET / HTTP/1.1\r\n\r\n")
    assert client_t.data == SWITCHING_RELAYED + b"HTTP/1.1 200 OK\r\n\r\n\x00\xff"
    assert rig.table.stats()["inflight"] == 1  # a tunnel is in flight until it ends


def test_101_with_bytes_behind_it_and_early_client_bytes(path):
    rig = Rig(upgrade=True)
    client, client_t = rig.client()
    feed(client, HANDSHAKE + b"early", path)  # sent before the 101: held, then tunnelled
    conn, origin_t = rig.origins[0]
    feed(conn, SWITCHING + b"first", path)
    assert client_t.data == SWITCHING_RELAYED + b"first"
    assert origin_t.data.endswith(FORWARDED_TAIL + b"early")


@pytest.mark.parametrize("setting", [True, False])
def test_101_to_a_request_that_did_not_ask(setting, path):
    rig = Rig(upgrade=setting)
    client, client_t = rig.client()
    request = HANDSHAKE if not setting else b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    feed(client, request, path)
    conn, origin_t = rig.origins[0]
    feed(conn, SWITCHING, path)
    assert client_t.data == BAD_GATEWAY
    assert origin_t.closed
    assert rig.table.counters()["tunnels_opened"] == 0


@pytest.mark.parametrize(
    "answer",
    [
        b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",  # no Upgrade
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: a b\r\n\r\n",  # not a protocol list
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: a\r\nUpgrade: b\r\n\r\n",
    ],
)
def test_malformed_101_is_502(answer, path):
    rig = Rig(upgrade=True)
    client, client_t = rig.client()
    feed(client, HANDSHAKE, path)
    conn, origin_t = rig.origins[0]
    feed(conn, answer, path)
    assert client_t.data == BAD_GATEWAY
    assert origin_t.closed


def test_other_answer_to_an_upgrade_request_reuses_the_connection(path):
    rig = Rig(upgrade=True)
    client, client_t = rig.client()
    feed(client, HANDSHAKE, path)
    conn, origin_t = rig.origins[0]
    feed(
        conn,
        b"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
        path,
    )
    assert client_t.data == b"HTTP/1.1 426 Upgrade Required\r\ncontent-length: 0\r\n\r\n"
    feed(client, b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n", path)
    assert origin_t.data.endswith(forwarded(b"GET /next HTTP/1.1").replace(b"edge.test", b"a"))
    feed(conn, OK, path)
    assert client_t.data.endswith(OK)
    assert not origin_t.closed and not client_t.closed
    assert rig.table.stats()["inflight"] == 0 and rig.table.counters()["tunnels_opened"] == 0


@pytest.mark.parametrize("first", ["client", "origin"])
def test_half_close_passes_the_end_on(first, path):
    rig = Rig(upgrade=True, origins=0)
    origin_t = HalfClosing(("10.9.9.9", 80))
    conn = UpstreamConnection(rig.table, 0)
    conn.connection_made(origin_t)
    client_t = HalfClosing(("10.1.2.3", 5555))
    client = EdgeProtocol(rig.table)
    client.connection_made(client_t)
    feed(client, HANDSHAKE, path)
    feed(conn, SWITCHING, path)
    ends = [(client, origin_t, conn, client_t), (conn, client_t, client, origin_t)]
    if first == "origin":
        ends.reverse()
    (a, a_peer, b, b_peer) = ends[0]
    assert a.eof_received() is True
    assert a_peer.calls[-1] == "write_eof" and not a_peer.closed
    feed(b, b"still", path)  # the other direction goes on
    assert b_peer.data.endswith(b"still")
    assert b.eof_received() is True
    assert origin_t.closed and client_t.closed
    assert rig.table.counters()["tunnels_closed"] == 1
    assert rig.table.stats()["inflight"] == 0


def test_no_half_close_closes_both(path):
    # FakeTransport cannot write_eof: the end of stream closes the tunnel.
    rig, client, client_t, conn, origin_t = open_tunnel(path)
    assert client.eof_received() is True
    assert origin_t.closed and client_t.closed


@pytest.mark.parametrize("lost", ["client", "origin"])
def test_either_side_lost_ends_the_tunnel(lost, path):
    lost_calls = []
    rig, client, client_t, conn, origin_t = open_tunnel(path, on_lost=lost_calls.append)
    (client if lost == "client" else conn).connection_lost(ConnectionResetError())
    # The other side is closed (the lost one is gone already).
    assert (origin_t if lost == "client" else client_t).closed
    (conn if lost == "client" else client).connection_lost(None)
    assert lost_calls == [0]  # the origin connection is replaced, never pooled again
    assert rig.table.counters()["tunnels_closed"] == 1
    stats = rig.table.stats()
    assert (stats["inflight"], stats["connections"]) == (0, 0)


def test_flow_control_both_ways(path):
    rig, client, client_t, conn, origin_t = open_tunnel(path)
    client_t.events.clear()
    origin_t.events.clear()
    conn.pause_writing()
    assert client_t.calls == ["pause_reading"]
    conn.resume_writing()
    assert client_t.calls == ["pause_reading", "resume_reading"]
    client.pause_writing()
    assert origin_t.calls == ["pause_reading"]
    client.resume_writing()
    assert origin_t.calls == ["pause_reading", "resume_reading"]


def test_origin_write_blocked_before_the_101_keeps_the_client_paused(path):
    rig = Rig(upgrade=True)
    client, client_t = rig.client()
    feed(client, HANDSHAKE, path)
    conn, _ = rig.origins[0]
    conn.pause_writing()
    feed(conn, SWITCHING, path)
    assert client_t.calls == ["pause_reading"]  # not resumed while the origin is blocked
    conn.resume_writing()
    assert client_t.calls == ["pause_reading", "resume_reading"]


def test_no_leak_after_many_tunnels():
    rig = Rig(upgrade=True, origins=0)

    def live():
        return sum(type(o) in (EdgeProtocol, UpstreamConnection) for o in gc.get_objects())

    def one_tunnel():
        origin_t = rig.add_origin()
        conn = rig.origins.pop()[0]
        client, client_t = rig.client()
        client.data_received(HANDSHAKE)
        conn.data_received(SWITCHING)
        client.data_received(b"up")
        conn.data_received(b"down")
        client.eof_received()  # no half-close on these transports: both close
        assert origin_t.closed and client_t.closed
        client.connection_lost(None)
        conn.connection_lost(None)

    for _ in range(200):
        one_tunnel()
    gc.collect()
    before = live()
    rss_before = rss()
    for _ in range(10_000):
        one_tunnel()
    gc.collect()
    assert live() == before
    # The resident size now, not the peak (a peak set by earlier tests hides any growth).
    # Under AddressSanitizer freed blocks wait in its quarantine (256 MiB), so there
    # only the object count tells; LeakSanitizer covers native memory in the native tests.
    if not os.environ.get("PELLIX_ASAN_PYTHON"):
        assert rss() - rss_before < 16 << 20
    counters = rig.table.counters()
    assert counters["tunnels_opened"] == counters["tunnels_closed"] == 10_200
    assert len(rig.table.stats()) and rig.table.stats()["inflight"] == 0


# ---- real WebSocket traffic through a real proxy ----------------------------------


class WsProxy:
    """A websockets echo origin, an UpstreamTable with `upgrade` on and `conns`
    pre-warmed origin connections (replaced when lost), and a listener, on the
    running loop; the proxy's sockets are the reactor's for "native-*" kinds."""

    def __init__(self, native: bool, conns: int = 4, handler=None, **table_kw):
        self.native = native
        self.conns = conns
        self.handler = handler or self.echo
        self.table_kw = table_kw
        self.tasks: set[asyncio.Task] = set()

    @staticmethod
    async def echo(ws):
        async for message in ws:
            await ws.send(message)

    @staticmethod
    def plain(connection, request):
        # Requests that do not ask to upgrade get a plain answer, after which
        # this server closes its connection: it says so.
        if "upgrade" not in request.headers.get("connection", "").lower():
            return Response(
                200, "OK", Headers({"content-length": "2", "connection": "close"}), b"ok"
            )
        return None

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        self.origin = await serve(
            self.handler, "127.0.0.1", 0, max_size=None, process_request=self.plain
        ).__aenter__()
        self.origin_port = self.origin.sockets[0].getsockname()[1]
        self.table_kw.setdefault("loop", loop)
        self.table = UpstreamTable(
            [b"127.0.0.1:%d" % self.origin_port],
            b"1.1 edge",
            b"http",
            on_lost=self.lost,
            upgrade=True,
            **self.table_kw,
        )
        await asyncio.gather(*(self.connect() for _ in range(self.conns)))
        factory = lambda: EdgeProtocol(self.table)  # noqa: E731
        if self.native:
            self.server = _reactor.create_server(loop, factory, "127.0.0.1", 0)
        else:
            self.server = await loop.create_server(factory, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/"
        return self

    async def connect(self):
        loop = asyncio.get_running_loop()
        factory = lambda: UpstreamConnection(self.table, 0)  # noqa: E731
        if self.native:
            await _reactor.create_connection(loop, factory, "127.0.0.1", self.origin_port)
        else:
            await loop.create_connection(factory, "127.0.0.1", self.origin_port)

    def lost(self, _index):
        if not self.table_closed:
            task = asyncio.get_running_loop().create_task(self.connect())
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    table_closed = False

    async def __aexit__(self, *exc):
        self.table_closed = True
        if self.tasks:
            await asyncio.wait(list(self.tasks), timeout=5)
        self.table.close()
        self.server.close()
        await self.origin.__aexit__(None, None, None)
        await wait_for(lambda: self.table.connections() == 0)


def native_kind(kind: str) -> bool:
    return kind.startswith("native-")


# The reactor's transports with the table's splice on: the tunnel goes
# kernel to kernel, and must behave as the copying one does.
SPLICE = "native-splice"


def loop_of(kind: str) -> str:
    return "native-asyncio" if kind == SPLICE else kind


def splice_of(kind: str) -> dict[str, bool]:
    return {"splice": True} if kind == SPLICE else {}


def spliced_tunnels(table) -> int:
    return table.counters()["tunnels_spliced"]


@pytest.mark.parametrize("kind", [*LOOPS, SPLICE])
def test_websocket_session(kind):
    async def main():
        async with WsProxy(native_kind(kind), **splice_of(kind)) as proxy:
            async with connect(proxy.url, max_size=None) as ws:
                await ws.send("héllo")
                assert await ws.recv() == "héllo"
                await ws.send(b"\x00\x01\xff")
                assert await ws.recv() == b"\x00\x01\xff"
                big = hashlib.sha256(b"x").digest() * (1 << 19)  # 16 MiB
                await ws.send(big)
                assert await ws.recv() == big
                pong = await ws.ping(b"p")
                await asyncio.wait_for(pong, 5)
            # The close handshake went through: a clean close both ways.
            assert ws.close_code == 1000
            assert ws.protocol.close_rcvd is not None and ws.protocol.close_rcvd.code == 1000
            assert await wait_for(lambda: proxy.table.counters()["tunnels_closed"] == 1)
            assert proxy.table.stats()["inflight"] == 0
            assert spliced_tunnels(proxy.table) == (kind == SPLICE)

    run(main, loop=loop_of(kind), limit=60)


@pytest.mark.parametrize("kind", ["asyncio", "native-uvloop"])
def test_many_sessions_beside_ordinary_requests(kind):
    sessions = 200

    async def session(url, i):
        async with connect(url) as ws:
            for j in range(5):
                text = f"{i}:{j}"
                await ws.send(text)
                assert await ws.recv() == text
                await ws.send(text.encode())
                assert await ws.recv() == text.encode()
        return i

    async def plain(port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /plain HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = await reader.read()
        writer.close()
        return data

    async def main():
        async with WsProxy(native_kind(kind), conns=sessions + 20) as proxy:
            results = await asyncio.wait_for(
                asyncio.gather(
                    *(session(proxy.url, i) for i in range(sessions)),
                    *(plain(proxy.port) for _ in range(50)),
                ),
                30,
            )
            assert sorted(results[:sessions]) == list(range(sessions))
            for answer in results[sessions:]:
                assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b"ok")
            counters = proxy.table.counters()
            assert counters["tunnels_opened"] == sessions
            assert await wait_for(lambda: proxy.table.counters()["tunnels_closed"] == sessions)

    run(main, loop=kind, limit=60)


# ---- raw tunnels: flow control, faults, time-outs -------------------------------


class RawOrigin:
    """Answers every request head with a 101 and hands the connection to `script`."""

    def __init__(self, script):
        self.script = script
        self.done: list[asyncio.Task] = []

    async def handle(self, reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(SWITCHING)
        await writer.drain()
        await self.script(reader, writer)

    async def start(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]


async def raw_proxy(origin: RawOrigin, native: bool, conns: int = 1, **table_kw):
    loop = asyncio.get_running_loop()
    await origin.start()
    lost: list[int] = []
    table = UpstreamTable(
        [b"127.0.0.1:%d" % origin.port],
        b"1.1 edge",
        b"http",
        loop=loop,
        **loop_clock(loop),
        on_lost=lost.append,
        upgrade=True,
        **table_kw,
    )
    for _ in range(conns):
        factory = lambda: UpstreamConnection(table, 0)  # noqa: E731
        if native:
            await _reactor.create_connection(loop, factory, "127.0.0.1", origin.port)
        else:
            await loop.create_connection(factory, "127.0.0.1", origin.port)
    factory = lambda: EdgeProtocol(table)  # noqa: E731
    if native:
        server = _reactor.create_server(loop, factory, "127.0.0.1", 0)
    else:
        server = await loop.create_server(factory, "127.0.0.1", 0)
    return table, Listener(server, origin), lost


class Listener:
    """The proxy's listener with the origin behind it, closed together."""

    def __init__(self, server, origin: RawOrigin):
        self.server = server
        self.origin = origin
        self.sockets = server.sockets

    def close(self) -> None:
        self.server.close()
        self.origin.server.close()


async def shut(table, listener: Listener) -> None:
    table.close()
    listener.close()
    await wait_for(lambda: table.connections() == 0)
    await listener.origin.server.wait_closed()


async def raw_client(server):
    reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
    writer.write(HANDSHAKE)
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 ")
    return reader, writer


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


@pytest.mark.parametrize("kind", [*LOOPS, SPLICE])
def test_stalled_reader_holds_the_origin_back(kind):
    total = 64 << 20
    chunk = bytes(range(256)) * 256  # 64 KiB
    expected = hashlib.sha256(chunk * (total // len(chunk))).hexdigest()

    async def push(_reader, writer):
        for _ in range(total // len(chunk)):
            writer.write(chunk)
            await writer.drain()
        writer.close()

    async def main():
        origin = RawOrigin(push)
        table, server, _ = await raw_proxy(origin, native_kind(kind), **splice_of(kind))
        reader, writer = await raw_client(server)
        before = rss()
        await asyncio.sleep(1.0)  # the client reads nothing meanwhile
        grown = rss() - before
        # The socket buffers and the transports' high-water marks hold what
        # is in flight; far from the 64 MiB pushed.
        assert grown < 24 << 20, grown
        digest = hashlib.sha256()
        received = 0
        while data := await reader.read(1 << 20):
            digest.update(data)
            received += len(data)
        assert received == total and digest.hexdigest() == expected
        writer.close()
        assert await wait_for(lambda: table.counters()["tunnels_closed"] == 1)
        assert spliced_tunnels(table) == (kind == SPLICE)
        await shut(table, server)

    run(main, loop=loop_of(kind), limit=60)


FAULTS = ["client closes", "client resets", "origin closes", "origin resets"]


@pytest.mark.parametrize("kind", ["asyncio", "native-asyncio", SPLICE])
@pytest.mark.parametrize("fault", FAULTS)
def test_fault_mid_tunnel(kind, fault):
    seen: dict[str, object] = {}

    async def origin_side(reader, writer):
        writer.write(b"from origin")
        await writer.drain()
        seen["up"] = await reader.readexactly(9)
        if fault == "origin closes":
            writer.close()
        elif fault == "origin resets":
            writer.transport.abort()
        else:
            seen["eof"] = await reader.read()  # what is left, then the end
            writer.close()

    async def main():
        table, server, lost = await raw_proxy(
            RawOrigin(origin_side), native_kind(kind), **splice_of(kind)
        )
        reader, writer = await raw_client(server)
        assert await reader.readexactly(11) == b"from origin"
        writer.write(b"to origin")
        await writer.drain()
        if fault == "client closes":
            writer.close()
        elif fault == "client resets":
            await wait_for(lambda: "up" in seen)
            writer.transport.abort()
        else:
            # The origin's end reaches the client (an end of stream passed on
            # with write_eof, or a reset); the tunnel ends with the client's.
            try:
                assert await asyncio.wait_for(reader.read(), 5) == b""
            except ConnectionResetError:
                pass
            writer.close()
        assert await wait_for(lambda: table.counters()["tunnels_closed"] == 1)
        assert await wait_for(lambda: lost == [0])  # replaced, never pooled again
        assert seen["up"] == b"to origin"
        if fault.startswith("client"):
            assert await wait_for(lambda: "eof" in seen) and seen["eof"] == b""
        stats = table.stats()
        assert (stats["inflight"], stats["connections"]) == (0, 0)
        assert spliced_tunnels(table) == (kind == SPLICE)
        writer.close()
        await shut(table, server)

    run(main, loop=loop_of(kind), limit=30)


@pytest.mark.parametrize("kind", ["asyncio", "native-asyncio", SPLICE])
def test_client_half_close_keeps_the_way_back_open(kind):
    async def origin_side(reader, writer):
        assert await reader.read() == b"question"  # then the client's end of stream
        writer.write(b"answer")
        writer.close()

    async def main():
        table, server, _ = await raw_proxy(
            RawOrigin(origin_side), native_kind(kind), **splice_of(kind)
        )
        reader, writer = await raw_client(server)
        writer.write(b"question")
        writer.write_eof()
        assert await asyncio.wait_for(reader.read(), 5) == b"answer"
        assert await wait_for(lambda: table.counters()["tunnels_closed"] == 1)
        assert spliced_tunnels(table) == (kind == SPLICE)
        writer.close()
        await shut(table, server)

    run(main, loop=loop_of(kind), limit=30)


# The time-out is the table's (on the driven loop's clock, the asyncio
# transport); closing the tunnel is each transport's.
@pytest.mark.parametrize("kind", ["driven", "native-asyncio", SPLICE])
def test_silent_tunnel_times_out_and_close_ends_tunnels(kind):
    async def idle(reader, writer):
        await reader.read()
        writer.close()

    async def main():
        table, server, _ = await raw_proxy(
            RawOrigin(idle), native_kind(kind), conns=3, tunnel_timeout=0.3, **splice_of(kind)
        )
        reader, writer = await raw_client(server)
        writer.write(b"x")  # activity, then silence
        assert await asyncio.wait_for(reader.read(), 5) == b""
        assert table.counters()["tunnels_closed"] == 1
        # Two more tunnels, open when the table closes.
        others = [await raw_client(server) for _ in range(2)]
        assert table.counters()["tunnels_opened"] == 3
        table.close()
        for other_reader, other_writer in others:
            assert await asyncio.wait_for(other_reader.read(), 5) == b""
            other_writer.close()
        assert await wait_for(lambda: table.counters()["tunnels_closed"] == 3)
        assert spliced_tunnels(table) == (3 if kind == SPLICE else 0)
        writer.close()
        await shut(table, server)

    run(main, loop=loop_of(kind), limit=30)


def test_drain_counts_a_tunnel_until_it_ends():
    async def idle(reader, writer):
        await reader.read()
        writer.close()

    async def main():
        table, server, _ = await raw_proxy(RawOrigin(idle), False)
        reader, writer = await raw_client(server)
        assert table.drain(0.0) == 1
        await asyncio.sleep(0.3)
        assert table.drain(0.0) == 1  # not an idle keep-alive client: it stays
        writer.close()
        assert await wait_for(lambda: table.drain(0.0) == 0)
        await shut(table, server)

    run(main, loop="driven", limit=30)
