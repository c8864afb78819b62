"""Lingering close: after an answer of its own that ends the connection, the
proxy half-closes, reads and discards what the client still sends, and closes
when the client does, after `linger_pause` quiet seconds, or after `linger`
seconds in all. Real sockets on loopback, both loops; the bounds of the
lingering on the driven loop, whose virtual clock the table reads."""

from __future__ import annotations

import asyncio
import http.client
import math
import socket
import time

import pytest

from pellix._native._edge import UpstreamTable
from rig.driven import TimerlessLoop
from rig.loopback import CLOSE, OK_RESPONSE, Proxy, error_bytes, run, wait_for

# The proxy's lingering reads and closes on the loops' own transports.
LOOP_KINDS = ("asyncio", "uvloop")
MIB = 1 << 20


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"linger": 0}, ValueError, "time-outs must be positive numbers of seconds, or None"),
        (
            {"linger": math.inf},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            {"linger": 5.0, "linger_pause": -1.0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        ({"linger": "5"}, TypeError, None),
        ({"linger_pause": 1.0}, ValueError, "linger_pause needs linger"),
        ({"linger": 1.0, "loop": None}, ValueError, "linger needs a loop"),
    ],
)
def test_bad_settings(kwargs, error, message):
    kwargs = {"loop": TimerlessLoop()} | kwargs
    with pytest.raises(error) as info:
        UpstreamTable([b"a"], b"1.1 v", b"http", **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_off_by_default_and_counted_apart():
    table = UpstreamTable([b"a"], b"1.1 v", b"http")
    assert table.counters()["lingering_closes"] == 0
    assert list(table.stats()) == [
        "upstreams",
        "healthy",
        "inflight",
        "requests",
        "connections",
        "waiting",
    ]


def post(port: int, size: int) -> tuple[int, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", "/upload", body=b"x" * size)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


async def refused_upload() -> None:
    async with Proxy(max_body=MIB, linger=30.0, linger_pause=5.0) as proxy:
        # http.client sends all 20 MB before it reads: the 413 went out long before.
        assert await asyncio.to_thread(post, proxy.port, 20 * MIB) == (413, b"")
        assert proxy.table.counters()["lingering_closes"] == 1
        assert proxy.origin.requests == []
        # The connection is usable again for others at once.
        assert await asyncio.to_thread(post, proxy.port, 10) == (200, b"ok")


def test_http_client_gets_the_413_of_a_large_upload(loop_kind):
    run(refused_upload, loop=loop_kind, limit=30)


OVERSIZED_HEAD = b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n"


def refused_socket(port: int) -> socket.socket:
    """A client whose upload was refused: the 413 read, then the proxy's FIN."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(OVERSIZED_HEAD + b"x" * 65536)
    got = b""
    while chunk := sock.recv(4096):
        got += chunk
    assert got == error_bytes(413)  # and the end of the stream: half-closed
    return sock


def seconds_until_reset(sock: socket.socket, interval: float | None) -> float:
    """Sends one byte every `interval` seconds (or once, after the proxy has
    had time to give up when None) until the proxy's reset shows."""
    start = time.monotonic()
    while time.monotonic() - start < 5:
        try:
            sock.send(b"x")
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - start
        time.sleep(0.05 if interval is None else interval)
    raise AssertionError("the proxy never closed")


async def refused_stream(port: int) -> asyncio.StreamWriter:
    """refused_socket on the running loop: the 413 read, then the proxy's FIN."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(OVERSIZED_HEAD + b"x" * 65536)
    assert await reader.read() == error_bytes(413)  # and the end of the stream
    return writer


async def loop_seconds_until_reset(writer: asyncio.StreamWriter, interval: float) -> float:
    """seconds_until_reset on the running loop's clock: one byte every
    `interval` seconds until a send meets the proxy's reset."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    while loop.time() - start < 5:
        try:
            writer.write(b"x")
            await writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            return loop.time() - start
        await asyncio.sleep(interval)
    raise AssertionError("the proxy never closed")


async def bounded(pause: float, total: float, interval: float, low: float, high: float) -> None:
    # On the driven loop: the client's pauses and the proxy's lingering
    # run on one virtual clock, the bytes and the reset on real sockets.
    async with Proxy(max_body=MIB, linger=total, linger_pause=pause) as proxy:
        writer = await refused_stream(proxy.port)
        elapsed = await loop_seconds_until_reset(writer, interval)
        writer.close()
        assert low <= elapsed <= high, elapsed
        assert proxy.table.counters()["lingering_closes"] == 1


@pytest.mark.parametrize(
    ("pause", "total", "interval", "low", "high"),
    [
        # Bytes every 50 ms never let the pause run out: the total ends it.
        pytest.param(0.3, 0.8, 0.05, 0.6, 2.0, id="total-bounds-a-trickle"),
        # Quiet for longer than the pause: closed after the pause.
        pytest.param(0.3, 30.0, 0.6, 0.3, 2.0, id="pause-bounds-silence"),
    ],
)
def test_lingering_is_bounded(pause, total, interval, low, high):
    run(bounded, pause, total, interval, low, high, loop="driven", limit=30)


async def origin_failure() -> None:
    async with Proxy(
        lambda request: [CLOSE], replace_lost=True, linger=30.0, linger_pause=5.0
    ) as proxy:
        first = await proxy.client()
        first.send(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        got = await first.reader.readexactly(len(error_bytes(502, "connection_terminated")))
        assert got == error_bytes(502, "connection_terminated")
        assert await first.reader.read() == b""  # half-closed
        # Lingering: the client may go on sending; none of it reaches an origin and
        # the client holds no origin connection meanwhile.
        first.send(b"GET /more HTTP/1.1\r\nHost: a\r\n\r\n" * 100)
        await proxy.settled(connections=1)
        assert proxy.stats()["inflight"] == 0
        assert proxy.table.counters()["lingering_closes"] == 1
        assert [r.target for r in proxy.origin.requests] == [b"/"]


def test_lingering_client_holds_no_origin_connection(loop_kind):
    run(origin_failure, loop=loop_kind, limit=30)


async def table_closed_while_lingering() -> None:
    async with Proxy(max_body=MIB, linger=30.0) as proxy:
        sock = await asyncio.to_thread(refused_socket, proxy.port)
        proxy.table.close()
        # The proxy closed: the next bytes meet a reset.
        assert await asyncio.to_thread(seconds_until_reset, sock, None) < 2.0
        sock.close()
        assert await wait_for(lambda: proxy.table.counters()["lingering_closes"] == 1)


def test_table_close_ends_lingering(loop_kind):
    run(table_closed_while_lingering, loop=loop_kind, limit=30)


CLOSING_GET = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


async def unread_only(native: bool, behind: bytes, lingers: int) -> None:
    async with Proxy(linger=30.0, linger_unread_only=True, native=native) as proxy:
        client = await proxy.client()
        client.send(CLOSING_GET + behind)
        got, how = await client.read_to_end()
        assert (got, how) == (
            b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok",
            "eof",
        )
        assert proxy.table.counters()["lingering_closes"] == lingers


@pytest.mark.parametrize(
    ("native", "behind", "lingers"),
    [
        # One whole request and nothing behind it: closed at once, no timer.
        pytest.param(True, b"", 0, id="reactor-nothing-behind"),
        # A request pipelined behind the closing one would turn a close into a reset.
        pytest.param(
            True, b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n", 1, id="reactor-request-behind"
        ),
        # The loop's transport cannot tell what its socket holds: it lingers.
        pytest.param(False, b"", 1, id="loop-transport"),
    ],
)
def test_unread_only_lingers_where_a_reset_can_happen(native, behind, lingers):
    run(unread_only, native, behind, lingers, loop="asyncio", limit=30)


async def unread_in_the_socket() -> None:
    release = asyncio.Event()
    async with Proxy(
        lambda request: [release, OK_RESPONSE], linger=30.0, linger_unread_only=True, native=True
    ) as proxy:
        client = await proxy.client()
        client.send(CLOSING_GET)
        assert await wait_for(lambda: len(proxy.origin.requests) == 1)
        # Sent while the closing request is out: the reactor sees it arrive
        # but reads nothing while the client's reading is paused.
        client.send(b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n")
        release.set()
        got, how = await client.read_to_end()
        assert how == "eof" and got.startswith(b"HTTP/1.1 200 OK\r\n")
        assert proxy.table.counters()["lingering_closes"] == 1


def test_unread_only_lingers_for_input_unread_in_the_socket():
    run(unread_in_the_socket, loop="asyncio", limit=30)
