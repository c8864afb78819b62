"""What an upgrade may become and what a tunnel may hold: the table's
`upgrade_protocols` (the protocols a request keeps in its Upgrade field,
HTTP2-Settings, the 101's protocol), a route's `upgrade` switch, and
`max_tunnels` (tunnels leave their pool and have a limit of their own) with
`tunnel_close_grace` (a tunnel whose client ended its side is closed).

Exact bytes are driven by hand over recording transports, each request whole
and byte by byte; the tunnels beside ordinary requests run over real sockets
with the host's pools on each loop."""

from __future__ import annotations

import asyncio

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.datastructures import Headers
from websockets.http11 import Response

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from pellix.edge.config import Address
from pellix.edge.pools import OriginPools, open_native_tcp, open_tcp
from rig.clock import loop_clock
from rig.driven import HalfClosing, Rig, feed, path  # noqa: F401  (path is a fixture)
from rig.loopback import error_bytes, run, wait_for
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

LIMIT_REACHED = error_bytes(503, "connection_limit_reached", proxy=b"pellix")


def split_feed(protocol, data: bytes, path: str, split: str) -> None:
    """Hands `data` over whole or one byte at a time."""
    if split == "whole":
        feed(protocol, data, path)
        return
    for i in range(len(data)):
        feed(protocol, data[i : i + 1], path)


SPLITS = ["whole", "bytes"]


def request(upgrade: bytes, *, connection: bytes = b"Upgrade", extra: bytes = b"") -> bytes:
    return (
        b"GET /chat HTTP/1.1\r\nHost: a\r\nConnection: " + connection + b"\r\n"
        b"Upgrade: " + upgrade + b"\r\n" + extra + b"\r\n"
    )


def sent(*lines: bytes, upgrade: bytes | None = None) -> bytes:
    return forwarded(b"GET /chat HTTP/1.1", *lines, upgrade=upgrade).replace(b"edge.test", b"a")


SETTINGS = b"HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"
SETTINGS_SENT = b"http2-settings: AAMAAABkAARAAAAAAAIAAAAA"

# (upgrade_protocols, request, the head the origin receives). Only listed
# protocols stay in Upgrade, in the client's order and spelling; a request
# offering none of them goes out as an ordinary request. HTTP2-Settings
# passes only with h2c listed (and, as any field, only when Connection does
# not name it).
PROTOCOL_CASES = {
    "listed": (["websocket"], request(b"websocket"), sent(upgrade=b"websocket")),
    "listed, other case and version": (
        ["WebSocket"],
        request(b"websocket/13"),
        sent(upgrade=b"websocket/13"),
    ),
    "unlisted": (["websocket"], request(b"h2c"), sent()),
    "unlisted h2c with settings": (
        ["websocket"],
        request(b"h2c", connection=b"Upgrade", extra=SETTINGS),
        sent(),
    ),
    "settings on a plain request": (
        ["websocket"],
        b"GET /chat HTTP/1.1\r\nHost: a\r\n" + SETTINGS + b"\r\n",
        sent(),
    ),
    "only the listed ones kept": (
        ["websocket", "foo"],
        request(b"h2c, foo/2 ,, websocket"),
        sent(upgrade=b"foo/2, websocket"),
    ),
    "h2c listed": (["h2c"], request(b"h2c", extra=SETTINGS), sent(SETTINGS_SENT, upgrade=b"h2c")),
    "h2c listed, settings named by connection": (
        ["h2c"],
        request(b"h2c", connection=b"Upgrade, HTTP2-Settings", extra=SETTINGS),
        sent(upgrade=b"h2c"),
    ),
    "none listed": ([], request(b"websocket"), sent()),
    "not listed: without the list, as before": (
        None,
        request(b"h2c", extra=SETTINGS),
        sent(SETTINGS_SENT, upgrade=b"h2c"),
    ),
}


@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("case", PROTOCOL_CASES)
def test_upgrade_protocols_forwarded(case, split, path):
    protocols, given, expected = PROTOCOL_CASES[case]
    rig = Rig(upgrade=True, upgrade_protocols=protocols)
    client, _ = rig.client()
    split_feed(client, given, path, split)
    assert rig.origin_bytes() == expected


def test_settings_dropped_from_a_chunked_request(path):
    rig = Rig(upgrade=True, upgrade_protocols=["websocket"])
    client, _ = rig.client()
    feed(
        client,
        b"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
        + SETTINGS
        + b"\r\n2\r\nhi\r\n0\r\n\r\n",
        path,
    )
    assert b"http2-settings" not in rig.origin_bytes()
    assert rig.origin_bytes().endswith(b"\r\n\r\nhi")


# (upgrade_protocols, the client's Upgrade, the 101's Upgrade, tunnelled)
ANSWER_CASES = {
    "as asked": (["websocket"], b"websocket", b"websocket", True),
    "as asked, other case": (["websocket"], b"websocket", b"WebSocket", True),
    "another listed protocol, not asked for": (["websocket", "h2c"], b"websocket", b"h2c", False),
    "an unlisted protocol": (["websocket"], b"websocket", b"h2c", False),
    "one asked, one not": (["websocket"], b"websocket", b"websocket, h2c", False),
    "without the list, anything": (None, b"websocket", b"h2c", True),
}


@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("case", ANSWER_CASES)
def test_101_must_switch_to_a_protocol_asked_for(case, split, path):
    protocols, offered, answered, tunnelled = ANSWER_CASES[case]
    rig = Rig(upgrade=True, upgrade_protocols=protocols)
    client, client_t = rig.client()
    feed(client, request(offered), path)
    conn, origin_t = rig.origins[0]
    split_feed(
        conn, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + answered + b"\r\n\r\n", path, split
    )
    if tunnelled:
        assert client_t.data.startswith(b"HTTP/1.1 101 ")
        assert rig.table.counters()["tunnels_opened"] == 1
    else:
        assert client_t.data == BAD_GATEWAY
        assert origin_t.closed and rig.table.counters()["tunnels_opened"] == 0


@pytest.mark.parametrize(
    "bad, error",
    [
        ("websocket", TypeError),
        ([b"web socket"], ValueError),
        (["websocket/13"], ValueError),
        ([1], TypeError),
        (["é"], ValueError),
        ([f"p{i}" for i in range(33)], ValueError),
    ],
)
def test_upgrade_protocols_refused(bad, error):
    with pytest.raises(error):
        Rig(upgrade=True, upgrade_protocols=bad)


@pytest.mark.parametrize("target, kept", [(b"/chat", False), (b"/other", True)])
def test_route_without_upgrade(target, kept, path):
    routes = [{"path": b"/chat", "entries": [0], "upgrade": False}, {"entries": [0]}]
    rig = Rig(upgrade=True, routes=routes)
    client, _ = rig.client()
    feed(client, HANDSHAKE.replace(b"/chat?x=1", target), path)
    line = b"GET " + target + b" HTTP/1.1"
    assert rig.origin_bytes() == forwarded(line, *WS_FIELDS, upgrade=b"websocket" if kept else None)


def test_route_upgrade_must_be_a_bool():
    with pytest.raises(TypeError, match="upgrade must be a bool"):
        Rig(upgrade=True, routes=[{"entries": [0], "upgrade": 1}])


# ---- max_tunnels: tunnels leave the pool and have a limit of their own --------


def send(rig, client, data: bytes, path: str):
    """Feeds a request; the origin connection it went to (or None)."""
    before = [len(t.data) for _, t in rig.origins]
    feed(client, data, path)
    grown = [o for o, n in zip(rig.origins, before, strict=True) if len(o[1].data) > n]
    return grown[0] if grown else None


def tunnel(rig, path):
    client, client_t = rig.client()
    conn, origin_t = send(rig, client, HANDSHAKE, path)
    feed(conn, SWITCHING, path)
    assert client_t.data == SWITCHING_RELAYED
    return client, client_t, conn, origin_t


def plain_request(rig, path):
    client, client_t = rig.client()
    conn, _ = send(rig, client, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", path)
    feed(conn, OK, path)
    return client_t.data


def test_a_tunnel_leaves_its_pool(path):
    lost: list[int] = []
    rig = Rig(origins=2, upgrade=True, max_tunnels=5, on_lost=lost.append)
    client, client_t, conn, origin_t = tunnel(rig, path)
    # Reported at its 101, no longer counted: the pool replaces it.
    assert lost == [0] and conn.left_pool == 1
    stats = rig.table.stats()
    assert (stats["connections"], stats["inflight"]) == (1, 0)
    # The pooled connection left serves ordinary requests meanwhile.
    assert plain_request(rig, path) == OK
    # Its end is not reported or counted a second time.
    client.connection_lost(None)
    conn.connection_lost(None)
    assert lost == [0] and rig.table.stats()["connections"] == 1
    assert rig.table.counters()["tunnels_closed"] == 1


def test_without_max_tunnels_a_tunnel_keeps_its_slot(path):
    lost: list[int] = []
    rig = Rig(upgrade=True, on_lost=lost.append)
    client, client_t, conn, origin_t = tunnel(rig, path)
    assert lost == [] and conn.left_pool == 0
    assert rig.table.stats()["inflight"] == 1


@pytest.mark.parametrize("split", SPLITS)
def test_upgrade_beyond_the_limit_is_503(split, path):
    rig = Rig(origins=3, upgrade=True, max_tunnels=1)
    first = tunnel(rig, path)
    client, client_t = rig.client()
    split_feed(client, HANDSHAKE, path, split)
    assert client_t.data == LIMIT_REACHED and client_t.closed
    assert rig.table.counters()["tunnels_refused"] == 1
    # An ordinary request still goes through.
    assert plain_request(rig, path) == OK
    # Once the tunnel ends there is room again.
    first[0].connection_lost(None)
    first[2].connection_lost(None)
    tunnel(rig, path)
    assert rig.table.counters()["tunnels_opened"] == 2


def test_upgrades_let_through_together_are_held_to_the_limit_at_the_101(path):
    rig = Rig(origins=2, upgrade=True, max_tunnels=1)
    clients = [rig.client() for _ in range(2)]
    origins = [send(rig, client, HANDSHAKE, path) for client, _ in clients]
    for conn, _ in origins:
        feed(conn, SWITCHING, path)
    assert clients[0][1].data == SWITCHING_RELAYED
    assert clients[1][1].data == LIMIT_REACHED
    assert origins[1][1].closed and not origins[0][1].closed
    counters = rig.table.counters()
    assert (counters["tunnels_opened"], counters["tunnels_refused"]) == (1, 1)


@pytest.mark.parametrize(
    "bad, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError)]
)
def test_max_tunnels_refused(bad, error):
    with pytest.raises(error):
        Rig(upgrade=True, max_tunnels=bad)


def test_close_grace_needs_a_loop():
    with pytest.raises(ValueError, match="needs a loop"):
        Rig(upgrade=True, tunnel_close_grace=1.0)


def test_client_end_without_grace_leaves_the_way_back_open(path):
    # The described behaviour: the end passes on, the tunnel stays for the origin.
    rig = Rig(upgrade=True, origins=0)
    origin_t = HalfClosing(("10.9.9.9", 80))
    conn = UpstreamConnection(rig.table, 0)
    conn.connection_made(origin_t)
    client_t = HalfClosing(("10.1.2.3", 5555))
    client = EdgeProtocol(rig.table)
    client.connection_made(client_t)
    feed(client, HANDSHAKE, path)
    feed(conn, SWITCHING, path)
    assert client.eof_received() is True
    assert origin_t.calls[-1] == "write_eof" and not origin_t.closed
    assert origin_t.data.endswith(FORWARDED_TAIL)


# ---- real sockets: tunnels beside ordinary requests, with the host's pools ------


class HalfOpenOrigin:
    """Answers an upgrade request with a 101 and then keeps its side open
    whatever the client does (it reads to the end and holds the socket); any
    other request gets a keep-alive 200."""

    def __init__(self):
        self.held: list[asyncio.StreamWriter] = []
        self.ended = 0
        self.released = asyncio.Event()

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if b"upgrade: websocket" not in head.lower():
                    writer.write(OK)
                    continue
                writer.write(SWITCHING)
                self.held.append(writer)
                await reader.read()  # the client's end, passed on
                self.ended += 1
                await self.released.wait()  # its own half stays open
                return
        except (asyncio.IncompleteReadError, ConnectionError):
            return
        finally:
            writer.close()

    async def start(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def close(self):
        self.released.set()
        self.server.close()


def plain_ws_origin(connection, request):
    if "upgrade" not in request.headers.get("connection", "").lower():
        return Response(200, "OK", Headers({"content-length": "2"}), b"ok")
    return None


async def idle_ws(ws):
    await ws.wait_closed()


async def pooled_proxy(origin_port: int, native: bool, **table_kw):
    """A table with the host's pools (2 connections, at most 4, quickly
    given up waiting for) and a listener."""
    loop = asyncio.get_running_loop()
    pools = OriginPools(
        (Address("127.0.0.1", origin_port),),
        2,
        loop=loop,
        maximum=4,
        connector=open_native_tcp if native else open_tcp,
    )
    table = UpstreamTable(
        [b"127.0.0.1:%d" % origin_port],
        b"1.1 edge",
        b"http",
        loop=loop,
        **loop_clock(loop),
        on_lost=pools.on_lost,
        on_wait=pools.on_wait,
        upgrade=True,
        queue_timeout=3.0,
        **table_kw,
    )
    pools.attach(table)
    await pools.fill()
    factory = lambda: EdgeProtocol(table)  # noqa: E731
    if native:
        from pellix._native import _reactor

        server = _reactor.create_server(loop, factory, "127.0.0.1", 0)
    else:
        server = await loop.create_server(factory, "127.0.0.1", 0)
    return table, pools, server


async def plain_get(port: int) -> bytes:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /plain HTTP/1.1\r\nHost: a\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    body = await reader.readexactly(2) if b"content-length: 2" in head else b""
    writer.close()
    return head + body


async def abandon(port: int) -> None:
    """An upgrade, then the client's end of stream and nothing more."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(HANDSHAKE)
    assert (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101 ")
    writer.close()
    await writer.wait_closed()


@pytest.mark.parametrize("count", [200])
@pytest.mark.parametrize("kind", ["asyncio", "native-uvloop"])
@pytest.mark.parametrize("tunnels", ["idle websocket", "abandoned"])
def test_tunnels_leave_ordinary_requests_served(tunnels, kind, count):
    native = kind.startswith("native-")

    async def main():
        if tunnels == "idle websocket":
            origin = await serve(idle_ws, "127.0.0.1", 0, process_request=plain_ws_origin)
            origin_port = origin.sockets[0].getsockname()[1]
        else:
            half_open = HalfOpenOrigin()
            origin_port = await half_open.start()
        table, pools, server = await pooled_proxy(
            origin_port, native, max_tunnels=count + 10, tunnel_close_grace=0.2
        )
        port = server.sockets[0].getsockname()[1]
        opened: list = []
        if tunnels == "idle websocket":
            # A few handshakes at a time: the listener's backlog is not what is tested.
            gate = asyncio.Semaphore(16)

            async def one():
                async with gate:
                    return await connect(f"ws://127.0.0.1:{port}/")

            opened = await asyncio.gather(*(one() for _ in range(count)))
        else:
            for _ in range(count):
                await abandon(port)
        assert table.counters()["tunnels_opened"] == count
        # More tunnels than the pools may ever hold, and none of their places taken.
        assert pools.open_connections() <= 4
        assert (await plain_get(port)).startswith(b"HTTP/1.1 200 OK\r\n")
        if tunnels == "abandoned":
            # Closed on both sides after the grace: the origin's half too.
            assert await wait_for(lambda: table.counters()["tunnels_closed"] == count)
            assert half_open.ended == count
        await asyncio.gather(*(ws.close() for ws in opened))
        assert await wait_for(lambda: table.counters()["tunnels_closed"] == count)
        await pools.close()
        table.close()
        server.close()
        if tunnels == "idle websocket":
            origin.close()
        else:
            await half_open.close()
        await wait_for(lambda: table.connections() == 0)

    run(main, loop=kind, limit=60)


# The grace is the table's (on the driven loop's clock, the asyncio
# transport); the half-close is each transport's.
@pytest.mark.parametrize("kind", ["driven", "native-uvloop"])
def test_client_end_closes_the_tunnel_after_the_grace(kind):
    native = kind.startswith("native-")

    async def main():
        origin = HalfOpenOrigin()
        origin_port = await origin.start()
        table, pools, server = await pooled_proxy(
            origin_port, native, max_tunnels=10, tunnel_close_grace=0.2
        )
        port = server.sockets[0].getsockname()[1]
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(HANDSHAKE)
        await reader.readuntil(b"\r\n\r\n")
        writer.write_eof()  # the client's half ends; it still reads
        assert await wait_for(lambda: origin.ended == 1)
        origin.held[0].write(b"late answer")  # within the grace: still delivered
        assert await reader.readexactly(11) == b"late answer"
        assert await asyncio.wait_for(reader.read(), 5) == b""  # then closed
        assert table.counters()["tunnels_closed"] == 1
        writer.close()
        await pools.close()
        table.close()
        server.close()
        await origin.close()
        await wait_for(lambda: table.connections() == 0)

    run(main, loop=kind, limit=30)


# ---- the host's settings -------------------------------------------------------


def test_host_settings_reach_the_table():
    from pellix.edge import cli
    from pellix.edge.config import Config, table_arguments

    def parsed(*argv: str) -> Config:
        return cli.build_config(
            cli.build_parser().parse_args(["--upstream", "127.0.0.1:9000", *argv])
        )

    arguments = table_arguments(parsed())
    assert (
        arguments["upgrade_protocols"],
        arguments["max_tunnels"],
        arguments["tunnel_close_grace"],
    ) == (("websocket",), 10000, 5.0)
    arguments = table_arguments(
        parsed(
            "--upgrade-protocols",
            "WebSocket, h2c",
            "--max-tunnels",
            "7",
            "--tunnel-close-grace",
            "0",
        )
    )
    assert (
        arguments["upgrade_protocols"],
        arguments["max_tunnels"],
        arguments["tunnel_close_grace"],
    ) == (("websocket", "h2c"), 7, None)
    assert table_arguments(parsed("--upgrade-protocols", "none"))["upgrade_protocols"] == ()
    # Every value the host takes, the table takes.
    loop = asyncio.new_event_loop()
    try:
        UpstreamTable(
            [b"a:1"],
            b"1.1 edge",
            b"http",
            loop=loop,
            **{
                k: table_arguments(parsed())[k]
                for k in ("upgrade_protocols", "max_tunnels", "tunnel_close_grace")
            },
        ).close()
    finally:
        loop.close()


@pytest.mark.parametrize(
    "value, problem",
    [
        (["web socket"], "not a protocol name"),
        (["websocket/13"], "not a protocol name"),
        ([b"websocket"], "list of protocol names"),
        (5, "list of protocol names"),
    ],
)
def test_host_refuses_bad_protocols(value, problem):
    from pellix.edge.config import Config, ConfigError

    with pytest.raises(ConfigError, match=problem):
        Config(upgrade_protocols=value)


def test_host_route_upgrade_switch():
    from pellix.edge.config import Address as A, Config, ConfigError, Route, table_arguments

    up = (A("127.0.0.1", 9000),)
    config = Config(
        upstreams=up,
        routes=[{"path": "/ws", "upstreams": up, "upgrade": False}, Route(upstreams=up)],
    )
    assert [r["upgrade"] for r in table_arguments(config)["routes"]] == [False, True]
    with pytest.raises(ConfigError, match="upgrade must be true or false"):
        Config(upstreams=up, routes=[{"upstreams": up, "upgrade": "no"}])
