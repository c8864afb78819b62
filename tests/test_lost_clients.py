"""Clients that leave in the middle of a response, and responses that end
early, on real loopback sockets and both loops: an abandoned download gives
its origin connection back to the pool (dropped and replaced), a long stream
reaches HTTP/1.1 and HTTP/1.0 clients whole, and a stream cut off after its
head reaches every client as an error, never as a complete body."""

from __future__ import annotations

import asyncio
import http.client
import socket
import time

import pytest

from rig import loopback
from rig.loopback import (
    OK_RESPONSE,
    Forwarded,
    Proxy,
    run,
    run_on_each_loop,  # noqa: F401  (a fixture)
    wait_for,
)

# Clients and origins that leave mid-response meet each transport's close
# and reset handling: every loop kind (rig.loopback.LOOPS).
LOOP_KINDS = loopback.LOOPS


GET = b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n"
BIG = 32 << 20


async def stream_big(writer: asyncio.StreamWriter) -> None:
    """A response far larger than what socket buffers and transports hold."""
    piece = b"x" * (1 << 20)
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
    for _ in range(BIG // len(piece)):
        writer.write(piece)
        await writer.drain()


def big_or_ok(request: Forwarded):
    return [stream_big] if request.target == b"/big" else [OK_RESPONSE]


# ---- abandoned downloads -------------------------------------------------------


async def abandoned_downloads(rounds: int) -> None:
    async with Proxy(big_or_ok, origin_conns=4, replace_lost=True) as proxy:
        for round_ in range(rounds):
            leavers = [await proxy.client() for _ in range(8)]
            for c in leavers:
                c.send(GET)
            # Four are bound and stalled behind clients that read nothing,
            # four wait for a connection.
            await proxy.settled(inflight=4, waiting=4)
            await asyncio.sleep(0.2)
            for c in leavers:
                c.close()  # unread bytes: the kernel answers with a reset
            # Every connection a leaver held is dropped and replaced, and
            # nothing stays busy. (Between a drop and its replacement an
            # entry without any connection answers 502, as for any loss.)
            stats = await proxy.settled(connections=4)
            assert (stats["inflight"], stats["waiting"], stats["connections"]) == (0, 0, 4)
            started = time.monotonic()
            ordinary = await proxy.client()
            ordinary.send(b"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n")
            responses = await ordinary.read_responses(1, timeout=3.0)
            assert [r.body for r in responses] == [b"ok"], (round_, responses)
            assert time.monotonic() - started < 1.0
            ordinary.close()
        counters = proxy.table.counters()
        # Each round the four bound leavers dropped their connections; the
        # four queued ones may have been handed a replacement before they
        # were found gone.
        assert 4 * rounds <= counters["clients_lost_while_bound"] <= 8 * rounds
        assert len(proxy.lost) == counters["clients_lost_while_bound"]
        assert proxy.table.stats()["healthy"] == 1  # no failure held against the origin
        assert proxy.origin.errors == []


def test_abandoned_downloads_do_not_hold_the_pool(loop_kind):
    run(abandoned_downloads, 3, loop=loop_kind, limit=60)


# ---- long streams and cut-off streams -------------------------------------------

CHUNKS = 10_000
STREAM_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
STREAM = STREAM_HEAD + b"a\r\n0123456789\r\n" * CHUNKS + b"0\r\n\r\n"
CUT = STREAM_HEAD + b"a\r\n0123456789\r\n" * (CHUNKS // 2)


def stream_script(request: Forwarded):
    if request.target == b"/cut":
        return [CUT, 0.05, "close"]
    return [STREAM]


def read_http11(port: int, target: str) -> bytes | str:
    """The body as http.client reads it, or the name of the error it raised."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    response = None
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.read()
    except (http.client.HTTPException, OSError) as exc:
        return type(exc).__name__
    finally:
        if response is not None:
            response.close()
        conn.close()


def read_http10(port: int, target: str) -> bytes | str:
    """The body an HTTP/1.0 client reads up to the close, or "reset"."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET " + target.encode() + b" HTTP/1.0\r\nHost: a\r\n\r\n")
        got = bytearray()
        try:
            while data := sock.recv(65536):
                got += data
        except ConnectionResetError:
            return "reset"
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"connection: close" in head
    return body


WHOLE = b"0123456789" * CHUNKS
ERRORS = ("IncompleteRead", "ConnectionResetError", "RemoteDisconnected", "reset")


async def streams(limit: object) -> None:
    kw = {} if limit == "default" else {"response_chunk_limit": limit}
    async with Proxy(stream_script, origin_conns=2, replace_lost=True, **kw) as proxy:
        for read in (read_http11, read_http10):
            got = await asyncio.to_thread(read, proxy.port, "/stream")
            if limit == "default":
                assert got in ERRORS, f"{read.__name__}: {got!r:.80}"  # cut off after 4096
            else:
                assert got == WHOLE, f"{read.__name__}: {len(got)} bytes"
            cut = await asyncio.to_thread(read, proxy.port, "/cut")
            assert cut in ERRORS, f"{read.__name__}: {cut!r:.80}"
        await proxy.settled()
        aborted = proxy.table.counters()["responses_aborted"]
        assert aborted == (4 if limit == "default" else 2)


@pytest.mark.parametrize("limit", ["default", None, 10_000])
def test_long_streams_whole_and_cut_off_streams_errors(loop_kind, limit):
    run(streams, limit, loop=loop_kind, limit=60)


def test_response_chunk_limit_argument():
    from pellix._native._edge import UpstreamTable

    for bad, error in (
        (0, ValueError),
        (-1, ValueError),
        (1.5, TypeError),
        (True, TypeError),
        ("4096", TypeError),
    ):
        with pytest.raises(error, match="response_chunk_limit"):
            UpstreamTable([b"a"], b"1.1 v", b"http", response_chunk_limit=bad)
    with pytest.raises(TypeError):  # keyword-only
        UpstreamTable(
            [b"a"],
            b"1.1 v",
            b"http",
            "ewma",
            3,
            5.0,
            60.0,
            1,
            None,
            1,
            1.0,
            None,
            None,
            None,
            None,
            None,
            None,
            False,
            False,
            10,
        )
    table = UpstreamTable([b"a"], b"1.1 v", b"http", response_chunk_limit=None)
    assert list(table.stats()) == [
        "upstreams",
        "healthy",
        "inflight",
        "requests",
        "connections",
        "waiting",
    ]
    counters = table.counters()
    assert (counters["clients_lost_while_bound"], counters["responses_aborted"]) == (0, 0)


# ---- an origin that answers before the request was written ----------------------


async def early_answer() -> None:
    """The origin answers after the head of a large upload, reading none of
    its body: the connection is not reused (the rest of the body would be
    read as the next request), and it is aborted rather than left to flush."""
    loop = asyncio.get_running_loop()
    served = []

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        served.append(writer)
        head = await reader.readuntil(b"\r\n\r\n")
        if head.startswith(b"POST"):
            writer.write(b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n")
            await asyncio.sleep(5)  # reads nothing more
        else:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            await reader.read()

    origin = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = origin.sockets[0].getsockname()[1]
    from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable

    lost: list[int] = []
    table = UpstreamTable(
        [b"o"], b"1.1 edge", b"http", max_body=64 << 20, on_lost=lost.append, loop=loop
    )
    await loop.create_connection(lambda: UpstreamConnection(table, 0), "127.0.0.1", port)
    server = await loop.create_server(lambda: EdgeProtocol(table), "127.0.0.1", 0)
    try:
        reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname()[:2])
        body = b"x" * (32 << 20)
        writer.write(
            b"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        )
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        assert head.startswith(b"HTTP/1.1 413 ")
        assert await wait_for(lambda: lost == [0], 5.0), table.stats()
        assert table.stats()["connections"] == 0
        writer.transport.abort()
    finally:
        table.close()
        server.close()
        origin.close()
        for w in served:
            w.transport.abort()
        await wait_for(lambda: table.connections() == 0, 5.0)
        await asyncio.sleep(0.05)  # let the transports finish closing


def test_early_answer_is_never_reused(loop_kind):
    run(early_answer, loop=loop_kind, limit=60)


# ---- whose doing a lost origin connection is ----------------------------------------
# The host's pool reads closed_by_proxy: the proxy's own reasons for ending a
# connection must not make a healthy origin look like one that drops them.

UPGRADE = b"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"
SWITCHED = b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"


async def client_leaves_download(proxy: Proxy) -> None:
    client = await proxy.client()
    client.send(GET)
    await proxy.settled(inflight=1)
    await asyncio.sleep(0.2)  # stalled behind a client that reads nothing
    client.close()


async def idles_out(proxy: Proxy) -> None:
    pass  # upstream_idle_timeout does it


async def origin_never_answers(proxy: Proxy) -> None:
    (await proxy.client()).send(b"GET /silent HTTP/1.1\r\nHost: a\r\n\r\n")


async def held_out(proxy: Proxy) -> None:
    proxy.table.hold(0, True)


async def tunnel_ends(proxy: Proxy) -> None:
    client = await proxy.client()
    client.send(UPGRADE)
    await client.read_responses(1)
    client.close()


async def origin_closes_idle(proxy: Proxy) -> None:
    proxy.origin.conns[0].writer.close()


async def origin_sends_unasked(proxy: Proxy) -> None:
    proxy.origin.conns[0].writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def scripted_origin(request: Forwarded):
    if request.target == b"/big":
        return [stream_big]
    if request.target == b"/silent":
        return [60.0]
    if request.target == b"/ws":
        return [SWITCHED, 0.1, "close"]
    return {
        b"/ok": [OK_RESPONSE],
        b"/closing": [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"],
        b"/broken": [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"],
    }[request.target]


def asks(target: bytes):
    async def act(proxy: Proxy) -> None:
        client = await proxy.client()
        client.send(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
        await client.read_responses(1)

    act.__name__ = "asks " + target.decode()
    return act


origin_answers = asks(b"/ok")


ENDINGS = [
    # (what happens, table settings, the proxy's doing)
    (client_leaves_download, {}, 1),
    (idles_out, {"upstream_idle_timeout": 0.2}, 1),
    (origin_never_answers, {"response_timeout": 0.2}, 1),
    (held_out, {}, 1),
    (tunnel_ends, {"upgrade": True}, 1),
    (origin_closes_idle, {}, 0),
    (origin_sends_unasked, {}, 0),
    (asks(b"/closing"), {}, 0),
    (asks(b"/broken"), {}, 0),
]


@pytest.mark.parametrize(
    ("act", "settings", "by_proxy"), ENDINGS, ids=[e[0].__name__ for e in ENDINGS]
)
def test_a_lost_origin_connection_says_whose_doing_it_was(
    run_on_each_loop, act, settings, by_proxy
):
    async def main():
        async with Proxy(scripted_origin, keep_upstreams=True, **settings) as proxy:
            await origin_answers(proxy)  # a connection that has served: a fair case
            await act(proxy)
            await wait_for(lambda: proxy.lost == [0], 5.0)
            assert proxy.upstreams[0].closed_by_proxy == by_proxy

    run_on_each_loop(main)
