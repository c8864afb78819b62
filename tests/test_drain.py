"""Letting clients go: the send time-out for a client that takes nothing of its
response, and the table's drain, which closes every client after its response
and keep-alive clients after a grace, on real loopback sockets (on the driven
loop, whose virtual clock the table reads: no time-out or grace is waited
for) and on a stand-in loop whose clock the test moves."""

from __future__ import annotations

import asyncio
import socket

import pytest

from pellix._native._edge import EdgeProtocol
from rig.driven import FakeLoop as RecordingLoop, FakeTransport, make_table
from rig.exchange import OK_HEAD, Proxy, echo_target, echoed, request
from rig.loopback import (
    DRIVEN,
    TIMEOUT,
    Reply,
    run_on_each_loop as run,  # noqa: F401  (a fixture)
)

LOOP_KINDS = DRIVEN

BIG = 8 * 1024 * 1024


def big_reply(_request: bytes) -> Reply:
    return Reply((OK_HEAD + b"Content-Length: %d\r\n\r\n" % BIG, b"x" * BIG))


def raw_client(port: int) -> socket.socket:
    """A blocking socket with a small receive buffer, so the proxy's writes
    back up quickly when it does not read."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


async def read_until_cut(sock: socket.socket) -> tuple[int, bool]:
    """Reads everything; the byte count and whether the end was a reset."""
    loop = asyncio.get_running_loop()
    sock.setblocking(False)
    total = 0
    try:
        while chunk := await asyncio.wait_for(loop.sock_recv(sock, 1 << 20), TIMEOUT):
            total += len(chunk)
    except ConnectionResetError:
        return total, True
    return total, False


# ---- send time-out -----------------------------------------------------------


async def non_reader_is_cut() -> None:
    async with Proxy(big_reply, send_timeout=0.5) as proxy:
        sock = raw_client(proxy.port)
        sock.sendall(request(target="/big"))
        started = asyncio.get_running_loop().time()
        # The origin connection is held while the client reads nothing, and
        # dropped when the time-out cuts the client off.
        async with asyncio.timeout(TIMEOUT):
            while proxy.stats()["connections"]:
                await asyncio.sleep(0.01)
        elapsed = asyncio.get_running_loop().time() - started
        assert 0.45 <= elapsed < 2.0, elapsed
        assert proxy.lost == [0]  # the host is told, so its pool opens another
        stats = await proxy.settled()
        assert stats["healthy"] == 1  # no failure held against the origin
        received, reset = await read_until_cut(sock)
        assert reset and received < BIG
        sock.close()
        # A replacement connection serves the next client as usual.
        await proxy.connect_origin()
        proxy.origin.respond = echo_target
        client = await proxy.client()
        client.send(request(target="/next"))
        assert await client.read(len(echoed(b"/next"))) == echoed(b"/next")


def test_send_timeout_cuts_a_client_that_reads_nothing(run):
    run(non_reader_is_cut)


class BlockedTransport(FakeTransport):
    """A transport whose unsent bytes the test sets."""

    def __init__(self) -> None:
        super().__init__()
        self.pending = 100_000

    def get_write_buffer_size(self) -> int:
        return self.pending

    def abort(self) -> None:
        self._record("abort")


def blocked_client(send_timeout: float):
    """A client on a stand-in loop whose clock (the table's) the test moves."""
    loop = RecordingLoop()
    table = make_table(loop=loop, clock=loop.time, send_timeout=send_timeout)
    client, transport = EdgeProtocol(table), BlockedTransport()
    client.connection_made(transport)
    return client, transport, loop


def sweep(loop: RecordingLoop) -> None:
    loop.armed[-1].callback()


def test_send_timeout_runs_from_the_last_progress():
    client, transport, loop = blocked_client(0.2)
    client.pause_writing()
    # Blocked three times as long as the time-out, but draining all along.
    for _ in range(6):
        loop.now += 0.1
        transport.pending -= 1000
        sweep(loop)
    assert "abort" not in transport.calls
    loop.now += 0.25
    sweep(loop)
    assert transport.calls[-1] == "abort"


def test_send_timeout_stops_with_resume_and_reaches_a_closing_client():
    client, transport, loop = blocked_client(0.2)
    client.pause_writing()
    loop.now += 0.25
    client.resume_writing()
    sweep(loop)
    assert transport.calls == []
    # An error answer closes the client; a close waits for the unsent bytes,
    # so a client that takes none of them is aborted all the same.
    client.data_received(b"NOT HTTP\r\n\r\n")
    assert transport.calls == ["close"]
    client.pause_writing()
    loop.now += 0.25
    sweep(loop)
    assert transport.calls == ["close", "abort"]


# ---- drain -------------------------------------------------------------------


CLOSE_LINE = b"connection: close\r\n"


def closed_echo(target: bytes) -> bytes:
    return OK_HEAD + b"content-length: %d\r\n" % len(target) + CLOSE_LINE + b"\r\n" + target


async def drain_answers_then_closes() -> None:
    release = asyncio.Event()

    def respond(req: bytes) -> Reply:
        reply = echo_target(req)
        if b"/held" in req:
            reply.hold = release
        return reply

    async with Proxy(respond, origin_conns=2) as proxy:
        idle, late, held = await proxy.client(), await proxy.client(), await proxy.client()
        for c in (idle, late):
            c.send(request(target="/before"))
            assert await c.read(len(echoed(b"/before"))) == echoed(b"/before")
        held.send(request(target="/held"))
        async with asyncio.timeout(TIMEOUT):
            while proxy.stats()["inflight"] != 1:
                await asyncio.sleep(0.005)

        assert proxy.table.drain(grace=0.6) == 3
        drained_at = asyncio.get_running_loop().time()
        # A response whose head goes out after the drain says close, then closes.
        release.set()
        assert await held.read_to_eof() == closed_echo(b"/held")
        # A keep-alive client whose next request comes within the grace is
        # answered, not reset.
        await asyncio.sleep(0.3)
        late.send(request(target="/late"))
        assert await late.read_to_eof() == closed_echo(b"/late")
        # One that stays idle is closed once the grace has passed.
        assert await idle.read_to_eof() == b""
        assert 0.55 <= asyncio.get_running_loop().time() - drained_at < 2.0
        async with asyncio.timeout(TIMEOUT):
            while proxy.table.drain(grace=0.6):
                await asyncio.sleep(0.01)
        # The origin connections stay for the host to close.
        assert (await proxy.settled())["connections"] == 2


def test_drain_answers_every_request_then_closes_the_clients(run):
    run(drain_answers_then_closes)


def test_drain_arguments_and_a_table_without_connections():
    table = make_table()  # no loop: drain() itself sweeps
    assert table.drain() == 0
    assert table.drain(grace=0) == 0
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="grace must be a finite number of seconds"):
            table.drain(grace=bad)
    with pytest.raises(TypeError):
        table.drain("1")
    table.close()
    assert table.drain() == 0
