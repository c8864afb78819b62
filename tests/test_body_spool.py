"""Request bodies larger than the table's `body_buffer` go to an unlinked
temporary file in `body_temp_dir` as they arrive and are sent to the origin
from it; `body_memory` then bounds only what is held in memory. Real
sockets on loopback; every loop kind where the origin transport is what is
exercised (the reactor's sends from the file, the loops' transports take
pieces read from it)."""

from __future__ import annotations

import asyncio
import hashlib
import os

import pytest

from pellix._native._edge import UpstreamTable
from rig.driven import TimerlessLoop
from rig.loopback import (
    LOOPS,
    Origin,
    OriginConn,
    Proxy,
    Reply,
    error_bytes,
    run,
    scripted,
    wait_for,
)

KIB = 1 << 10
MIB = 1 << 20
THRESHOLD = 64 * KIB


# Sending a spooled body is the transport's (sendfile on the reactor's).
LOOP_KINDS = LOOPS


def temp_fds(directory: str) -> list[str]:
    """This process's descriptors open on a file of `directory`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(directory + "/"):
            found.append(target)
    return found


def body_of(i: int, size: int) -> bytes:
    return (b"%08d" % i + bytes(range(256)) * (size // 256 + 1))[:size]


def request_with(
    body: bytes, *, chunked: bool, method: bytes = b"POST", target: bytes = b"/up"
) -> bytes:
    if not chunked:
        return (
            b"%s %s HTTP/1.1\r\nhost: a\r\ncontent-length: %d\r\n\r\n" % (method, target, len(body))
            + body
        )
    # chunks of 10,000 bytes, so that the threshold falls inside one
    chunks = b"".join(
        b"%x\r\n" % len(body[i : i + 10000]) + body[i : i + 10000] + b"\r\n"
        for i in range(0, len(body), 10000)
    )
    return (
        b"%s %s HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n" % (method, target)
        + chunks
        + b"0\r\n\r\n"
    )


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"body_buffer": 0}, ValueError, "body_buffer must be a positive number of bytes, or None"),
        (
            {"body_buffer": -1},
            ValueError,
            "body_buffer must be a positive number of bytes, or None",
        ),
        ({"body_buffer": "1"}, TypeError, None),
        (
            {"body_buffer": 10, "body_temp_dir": ""},
            ValueError,
            "body_temp_dir must be a non-empty path",
        ),
        ({"on_spool_error": 5}, TypeError, "on_spool_error must be callable or None"),
    ],
)
def test_bad_settings(kwargs, error, message):
    with pytest.raises(error) as info:
        UpstreamTable([b"a"], b"1.1 v", b"http", loop=TimerlessLoop(), **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_off_by_default():
    counters = UpstreamTable([b"a"], b"1.1 v", b"http").counters()
    assert counters["bodies_spooled"] == 0
    assert counters["body_spool_failures"] == 0


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
@pytest.mark.parametrize("size", [THRESHOLD - 1, THRESHOLD, THRESHOLD + 1, 3 * MIB])
def test_bodies_arrive_intact(loop_kind, tmp_path, size, chunked):
    """Bodies around the threshold and a large one reach the origin byte for
    byte; those above it went through a file that had no name while it was
    open and is closed once the exchange ends."""
    directory = str(tmp_path)
    bodies = [body_of(i, size) for i in range(3)]
    held = asyncio.Event()

    async def main():
        # The second request is held at the origin: its file is open meanwhile.
        replies = [Reply((b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",)) for _ in bodies]
        replies[1] = Reply((b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",), hold=held)
        async with Proxy(
            scripted(*replies), max_body=8 * MIB, body_buffer=THRESHOLD, body_temp_dir=directory
        ) as proxy:
            c = await proxy.client()
            for i, body in enumerate(bodies):
                c.send(request_with(body, chunked=chunked, target=b"/up/%d" % i))
                if i == 1:
                    assert await wait_for(lambda: len(proxy.origin.requests) == 2)
                    assert os.listdir(directory) == []
                    assert len(temp_fds(directory)) == (1 if size > THRESHOLD else 0)
                    held.set()
                (response,) = await c.read_responses(1)
                assert response.status == 200
                assert temp_fds(directory) == []
            got = [(r.target, hashlib.sha256(r.body).hexdigest()) for r in proxy.origin.requests]
            assert got == [
                (b"/up/%d" % i, hashlib.sha256(b).hexdigest()) for i, b in enumerate(bodies)
            ]
            assert all(r.field(b"content-length") == [b"%d" % size] for r in proxy.origin.requests)
            assert proxy.table.counters()["bodies_spooled"] == (3 if size > THRESHOLD else 0)

    run(main, loop=loop_kind)


SLOW_START = 100 * KIB  # past the threshold: a chunked upload has its file too


def slow_upload(i: int, size: int = 8 * MIB) -> bytes:
    """The whole request of upload i (Content-Length or chunked); it stalls
    after SLOW_START bytes."""
    return request_with(body_of(i, size), chunked=i % 2 == 1, target=b"/slow/%d" % i)


@pytest.mark.parametrize("spool", [True, False], ids=["spooled", "in-memory"])
def test_small_bodies_pass_forty_slow_uploads(loop_kind, tmp_path, spool):
    """Forty 8 MiB uploads (Content-Length and chunked) have begun and stall
    under a body budget of a few MiB. With spooling each holds only its window,
    so a 5-byte POST and a 4 MiB POST are answered at once; held in memory,
    the first upload takes the whole budget and the 5-byte POST waits."""
    directory = str(tmp_path)

    async def main():
        spool_kw = {"body_buffer": THRESHOLD, "body_temp_dir": directory} if spool else {}
        async with Proxy(
            origin_conns=2, max_body=8 * MIB, body_memory=4 * MIB, body_timeout=60.0, **spool_kw
        ) as proxy:
            table = proxy.table
            uploads = []
            for i in range(40):
                c = await proxy.client()
                c.send(slow_upload(i)[:SLOW_START])
                uploads.append(c)
            waits = 0 if spool else 39
            assert await wait_for(lambda: table.counters()["body_memory_waits"] == waits)
            small = await proxy.client()
            small.send(request_with(b"hello", chunked=False, target=b"/small"))
            if not spool:  # it waits for memory behind the others
                assert await wait_for(lambda: table.counters()["body_memory_waits"] == 40)
                return
            (response,) = await small.read_responses(1)
            assert response.status == 200
            big_body = body_of(99, 4 * MIB)
            big = await proxy.client()
            big.send(request_with(big_body, chunked=False, target=b"/big"))
            (response,) = await big.read_responses(1)
            assert response.status == 200
            assert table.counters()["body_memory_waits"] == 0
            # Each upload has its file, and nothing in the directory has a name.
            assert await wait_for(lambda: len(temp_fds(directory)) == 40)
            assert os.listdir(directory) == []
            # Two uploads finish and arrive intact; the other clients leave.
            for i in (0, 1):
                uploads[i].send(slow_upload(i)[SLOW_START:])
                (response,) = await uploads[i].read_responses(1, timeout=30.0)
                assert response.status == 200
            for c in uploads[2:]:
                c.writer.transport.abort()
            assert await wait_for(lambda: temp_fds(directory) == [])
            got = {r.target: hashlib.sha256(r.body).hexdigest() for r in proxy.origin.requests}
            assert got == {
                b"/small": hashlib.sha256(b"hello").hexdigest(),
                b"/big": hashlib.sha256(big_body).hexdigest(),
                b"/slow/0": hashlib.sha256(body_of(0, 8 * MIB)).hexdigest(),
                b"/slow/1": hashlib.sha256(body_of(1, 8 * MIB)).hexdigest(),
            }
            assert await wait_for(lambda: table.counters()["body_memory_held"] == 0)

    run(main, loop=loop_kind)


@pytest.mark.parametrize("where", ["missing", "a-file"])
@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_unusable_temp_dir_answers_503(tmp_path, where, chunked):
    """A temp dir that cannot take the file: each body above the threshold
    gets 503 body_spool_unavailable and its connection ends cleanly; the host
    hears of it once; bodies below the threshold go on as usual."""
    directory = tmp_path / "gone"
    if where == "a-file":
        directory.write_bytes(b"")
    told = []

    async def main():
        # The answer comes before the body is read whole: the close lingers
        # (as the host's does), so the client reads the 503, then the end.
        async with Proxy(
            body_buffer=THRESHOLD,
            body_temp_dir=str(directory),
            on_spool_error=told.append,
            linger=30.0,
        ) as proxy:
            for _ in range(3):
                c = await proxy.client()
                c.send(request_with(body_of(0, THRESHOLD + 1), chunked=chunked))
                assert await c.read(len(error_bytes(503, "body_spool_unavailable"))) == error_bytes(
                    503, "body_spool_unavailable"
                )
                c.writer.write_eof()
                assert await c.read_all() == b""
            c = await proxy.client()
            c.send(request_with(b"small", chunked=chunked))
            (response,) = await c.read_responses(1)
            assert response.status == 200
            assert [r.body for r in proxy.origin.requests] == [b"small"]
            assert proxy.table.counters()["body_spool_failures"] == 3
            assert proxy.table.metrics()["proxy_errors"]["503 body_spool_unavailable"] == 3

    run(main, loop="asyncio")
    assert len(told) == 1


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_retry_resends_the_file(loop_kind, tmp_path, chunked):
    """An idempotent request whose pooled connection is closed by the origin
    before any answer goes again on another connection, its body read from
    the file again from its start."""
    body = body_of(7, 300 * KIB)
    lost = Reply((), close=True)
    ok = Reply((b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",))

    async def main():
        async with Proxy(
            scripted(lost, ok),
            origin_conns=2,
            retry_idempotent=True,
            body_buffer=THRESHOLD,
            body_temp_dir=str(tmp_path),
        ) as proxy:
            c = await proxy.client()
            c.send(request_with(body, chunked=chunked, method=b"PUT"))
            (response,) = await c.read_responses(1)
            assert response.status == 200
            assert [hashlib.sha256(r.body).digest() for r in proxy.origin.requests] == [
                hashlib.sha256(body).digest()
            ] * 2
            assert temp_fds(str(tmp_path)) == []

    run(main, loop=loop_kind)


def test_host_flags_and_one_log_line(tmp_path):
    """pellix-edge with --body-buffer and a --body-temp-dir that does not
    exist: bodies above the threshold get 503 body_spool_unavailable, smaller
    ones pass, and the log says so once."""
    from rig.processes import free_port, request, start_edge, start_origin

    origin_port = free_port()
    origin = start_origin(origin_port, tmp_path)
    missing = tmp_path / "missing"
    port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{port}",
            "--body-buffer",
            "1K",
            "--body-temp-dir",
            str(missing),
            "--access-log",
            "off",
        ],
        tmp_path,
        port=port,
    )
    try:
        for _ in range(3):
            status, headers, _ = request(port, "POST", "/", body=b"x" * 1025)
            assert (status, headers["proxy-status"]) == (
                503,
                "pellix-edge;error=body_spool_unavailable",
            )
        assert request(port, "POST", "/", body=b"x" * 1024)[0] == 200
        lines = [line for line in edge.output().splitlines() if "--body-buffer" in line]
        assert len(lines) == 1 and str(missing) in lines[0], edge.output()
    finally:
        edge.stop()
        origin.stop()


class AnswerAtHead(Origin):
    """An origin that answers each connection's first request as soon as its
    head is in and reads nothing more."""

    async def _serve(self, reader, writer):
        conn = OriginConn(writer)
        self.conns.append(conn)
        try:
            conn.received += await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            await reader.read(1)  # the proxy closes (or the test ends)
            await asyncio.Event().wait()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            conn.ended.set()


def test_answer_before_the_body_went_out_is_not_reused(loop_kind, tmp_path):
    """An origin that answers before it has read the whole body would read
    the rest as its next request: the answer is relayed, the connection is
    closed instead of reused, and the body's file goes with the exchange."""

    async def main():
        proxy = Proxy(max_body=8 * MIB, body_buffer=THRESHOLD, body_temp_dir=str(tmp_path))
        proxy.origin = AnswerAtHead()
        async with proxy:
            c = await proxy.client()
            c.send(request_with(body_of(0, 8 * MIB), chunked=False))
            (response,) = await c.read_responses(1)
            assert (response.status, response.body) == (200, b"ok")
            assert await wait_for(lambda: proxy.lost == [0])
            assert temp_fds(str(tmp_path)) == []

    run(main, loop=loop_kind)


_RUN_WITH_SMALL_FILES = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
from pellix.edge.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_a_file_that_cannot_grow_answers_503(tmp_path):
    """Files limited to 100,000 bytes (as a disk that fills): a body that
    fits is spooled and forwarded whole, a larger one gets 503
    body_spool_unavailable after part of it was written, logged once; the
    proxy goes on serving."""
    import sys

    from rig.processes import Process, free_port, request, start_origin, wait_listening

    origin_port, port = free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    edge = Process(
        [
            sys.executable,
            "-c",
            _RUN_WITH_SMALL_FILES,
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{port}",
            "--body-buffer",
            "1K",
            "--body-temp-dir",
            str(tmp_path),
            "--access-log",
            "off",
        ],
        tmp_path / "edge.log",
    )
    try:
        wait_listening(port, proc=edge.proc)
        assert request(port, "POST", "/", body=b"x" * 90_000)[0] == 200
        for _ in range(2):
            status, headers, _ = request(port, "POST", "/", body=b"x" * 200_000)
            assert (status, headers["proxy-status"]) == (
                503,
                "pellix-edge;error=body_spool_unavailable",
            )
        assert request(port, "POST", "/", body=b"x" * 90_000)[0] == 200
        lines = [line for line in edge.output().splitlines() if "--body-buffer" in line]
        assert len(lines) == 1 and "File too large" in lines[0], edge.output()
    finally:
        edge.stop()
        origin.stop()


class NarrowOrigin(Origin):
    """An origin whose connections take 4 KiB at a time: the proxy's sends
    fill the socket, the transport pauses the body and resumes it."""

    async def start(self, *, sock=None):
        import socket

        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        await super().start(sock=sock)


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_narrow_origin_gets_the_body_intact(loop_kind, tmp_path, chunked):
    body = body_of(3, 8 * MIB)

    async def main():
        proxy = Proxy(max_body=8 * MIB, body_buffer=THRESHOLD, body_temp_dir=str(tmp_path))
        proxy.origin = NarrowOrigin()
        async with proxy:
            c = await proxy.client()
            for i in range(2):  # the connection serves the next body as well
                c.send(request_with(body, chunked=chunked, target=b"/n/%d" % i))
                (response,) = await c.read_responses(1, timeout=30.0)
                assert response.status == 200
            assert [hashlib.sha256(r.body).digest() for r in proxy.origin.requests] == [
                hashlib.sha256(body).digest()
            ] * 2
            assert proxy.origin.connections == 1
            assert temp_fds(str(tmp_path)) == []

    run(main, loop=loop_kind)
