"""The transport contract, case by case, held by asyncio's own socket
transport and by the reactor's SocketTransport alike: every case runs on
asyncio's transport (the reference) and on the reactor inside the default
loop and inside uvloop, with the same expected outcome.

The transport under test is the server side of a loopback connection; its
peer is a plain socket the test drives byte by byte (it may stop reading,
half-close or reset)."""

from __future__ import annotations

import asyncio
import socket
import struct

import pytest
import uvloop

from pellix._native import _reactor
from rig.loopback import wait_for

KINDS = {
    "asyncio": asyncio.new_event_loop,
    "native-asyncio": asyncio.new_event_loop,
    "native-uvloop": uvloop.new_event_loop,
}


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


class Recorder(asyncio.Protocol):
    """Records every callback; `fail` names a callback that raises."""

    def __init__(self, *, keep_open=False, fail=None):
        self.events: list = []
        self.transport = None
        self.keep_open = keep_open
        self.fail = fail
        self.lost = asyncio.get_running_loop().create_future()

    def _maybe_fail(self, name):
        if self.fail == name:
            raise ValueError(name)

    def connection_made(self, transport):
        self.transport = transport
        self.events.append("made")

    def data_received(self, data):
        self.events.append(("data", bytes(data)))
        self._maybe_fail("data_received")

    def eof_received(self):
        self.events.append("eof")
        self._maybe_fail("eof_received")
        return self.keep_open

    def pause_writing(self):
        self.events.append("pause_writing")
        self._maybe_fail("pause_writing")

    def resume_writing(self):
        self.events.append("resume_writing")

    def connection_lost(self, exc):
        self.events.append(("lost", type(exc) if exc is not None else None))
        if not self.lost.done():
            self.lost.set_result(exc)

    @property
    def received(self) -> bytes:
        return b"".join(e[1] for e in self.events if isinstance(e, tuple) and e[0] == "data")

    def count(self, name) -> int:
        return sum(1 for e in self.events if e == name or (isinstance(e, tuple) and e[0] == name))


class BufferedRecorder(Recorder, asyncio.BufferedProtocol):
    """The same, reading through get_buffer/buffer_updated (small buffer)."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.buf = bytearray(7)

    def get_buffer(self, sizehint):
        self._maybe_fail("get_buffer")
        return self.buf

    def buffer_updated(self, nbytes):
        self.events.append(("data", bytes(self.buf[:nbytes])))
        self._maybe_fail("buffer_updated")


class Rig:
    """A server of `kind` with one accepted connection, and its raw peer."""

    def __init__(self, kind, protocol=Recorder, small=False, **kw):
        self.kind, self.protocol_type, self.small, self.kw = kind, protocol, small, kw
        self.handled: list[dict] = []

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: self.handled.append(context))
        self.protocol = self.protocol_type(**self.kw)
        factory = lambda: self.protocol  # noqa: E731
        if self.kind.startswith("native"):
            self.server = _reactor.create_server(loop, factory, "127.0.0.1", 0)
        else:
            self.server = await loop.create_server(factory, "127.0.0.1", 0)
        self.peer = socket.socket()
        if self.small:
            self.peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.peer.setblocking(False)
        await loop.sock_connect(self.peer, self.server.sockets[0].getsockname())
        assert await wait_for(lambda: self.protocol.transport is not None)
        self.transport = self.protocol.transport
        if self.small:
            sock = self.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        return self

    async def __aexit__(self, *exc):
        if not self.protocol.lost.done():
            # (asyncio's own transport fails an abort() after a close that
            # flushed a backlog, so only a live transport is aborted.)
            self.transport.abort()
        self.peer.close()
        self.server.close()
        await asyncio.wait_for(self.server.wait_closed(), 5)

    async def send(self, data: bytes):
        await asyncio.get_running_loop().sock_sendall(self.peer, data)

    async def read(self, n: int) -> bytes:
        got = bytearray()
        loop = asyncio.get_running_loop()
        async with asyncio.timeout(5):
            while len(got) < n:
                chunk = await loop.sock_recv(self.peer, 65536)
                if not chunk:
                    break
                got += chunk
        return bytes(got)

    async def read_to_eof(self) -> bytes:
        got = bytearray()
        loop = asyncio.get_running_loop()
        async with asyncio.timeout(5):
            while chunk := await loop.sock_recv(self.peer, 65536):
                got += chunk
        return bytes(got)

    async def lost(self):
        return await asyncio.wait_for(asyncio.shield(self.protocol.lost), 5)


def run(kind, main):
    with asyncio.Runner(loop_factory=KINDS[kind]) as runner:
        return runner.run(asyncio.wait_for(main(), 30))


PAYLOAD = bytes(range(256)) * 4096  # 1 MiB, not taken at once by small buffers


# ---- reading -----------------------------------------------------------------


@pytest.mark.parametrize("protocol", [Recorder, BufferedRecorder], ids=["data", "buffered"])
def test_bytes_arrive_in_order_and_eof_closes(kind, protocol):
    async def main():
        async with Rig(kind, protocol) as rig:
            await rig.send(b"hello, transport contract")
            assert await wait_for(lambda: rig.protocol.received == b"hello, transport contract")
            rig.peer.shutdown(socket.SHUT_WR)
            assert await rig.lost() is None
            assert rig.protocol.events[0] == "made"
            assert rig.protocol.events[-2:] == ["eof", ("lost", None)]
            assert rig.transport.is_closing()
            assert await rig.read_to_eof() == b""
            assert rig.handled == []

    run(kind, main)


def test_pause_reading_holds_data_until_resumed(kind):
    async def main():
        async with Rig(kind) as rig:
            assert rig.transport.is_reading()
            rig.transport.pause_reading()
            rig.transport.pause_reading()
            assert not rig.transport.is_reading()
            await rig.send(b"held")
            await asyncio.sleep(0.05)
            assert rig.protocol.received == b""
            rig.transport.resume_reading()
            assert rig.transport.is_reading()
            assert await wait_for(lambda: rig.protocol.received == b"held")

    run(kind, main)


@pytest.mark.parametrize("keep_open", [False, True], ids=["closes", "keeps-open"])
def test_half_close_rule(kind, keep_open):
    async def main():
        async with Rig(kind, keep_open=keep_open) as rig:
            rig.peer.shutdown(socket.SHUT_WR)
            assert await wait_for(lambda: "eof" in rig.protocol.events)
            if keep_open:
                # The other direction still works; close() ends it.
                rig.transport.write(b"after eof")
                assert await rig.read(9) == b"after eof"
                assert not rig.transport.is_closing()
                rig.transport.close()
            assert await rig.lost() is None
            assert await rig.read_to_eof() == b""
            assert rig.protocol.count("lost") == 1

    run(kind, main)


def test_reset_by_peer_is_lost_with_the_error(kind):
    async def main():
        async with Rig(kind) as rig:
            rig.peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            rig.peer.close()
            exc = await rig.lost()
            assert isinstance(exc, ConnectionResetError)
            assert rig.handled == []  # an OSError is no protocol fault
            rig.peer = socket.socket()

    run(kind, main)


def test_close_while_reading_paused(kind):
    async def main():
        async with Rig(kind) as rig:
            rig.transport.pause_reading()
            await rig.send(b"never delivered")
            await asyncio.sleep(0.02)
            rig.transport.close()
            rig.transport.resume_reading()  # no effect once closing
            assert await rig.lost() is None
            assert rig.protocol.received == b""
            assert rig.protocol.events == ["made", ("lost", None)]

    run(kind, main)


# ---- writing -----------------------------------------------------------------


def test_backlog_under_a_non_reading_peer_pauses_and_resumes_at_the_marks(kind):
    async def main():
        async with Rig(kind, small=True) as rig:
            t = rig.transport
            assert t.get_write_buffer_limits() == (16384, 65536)
            t.write(PAYLOAD)
            queued = t.get_write_buffer_size()
            assert 65536 < queued < len(PAYLOAD)  # the kernel took some, the rest waits
            assert rig.protocol.events == ["made", "pause_writing"]
            t.write(b"tail")  # queued behind, in order
            assert t.get_write_buffer_size() == queued + 4
            got = await rig.read(len(PAYLOAD) + 4)
            assert got == PAYLOAD + b"tail"
            assert await wait_for(lambda: "resume_writing" in rig.protocol.events)
            assert t.get_write_buffer_size() == 0
            assert rig.protocol.count("pause_writing") == rig.protocol.count("resume_writing") == 1

    run(kind, main)


@pytest.mark.parametrize(
    "args, limits",
    [
        ({}, (16384, 65536)),
        ({"high": 100}, (25, 100)),
        ({"low": 10}, (10, 40)),
        ({"high": 8, "low": 8}, (8, 8)),
        ({"high": 0}, (0, 0)),
    ],
)
def test_write_buffer_limits(kind, args, limits):
    async def main():
        async with Rig(kind) as rig:
            rig.transport.set_write_buffer_limits(**args)
            assert rig.transport.get_write_buffer_limits() == limits
            with pytest.raises(ValueError):
                rig.transport.set_write_buffer_limits(high=1, low=2)
            with pytest.raises(ValueError):
                rig.transport.set_write_buffer_limits(high=-1)

    run(kind, main)


def test_lowering_the_high_mark_under_a_backlog_pauses_at_once(kind):
    async def main():
        async with Rig(kind, small=True) as rig:
            rig.transport.set_write_buffer_limits(high=len(PAYLOAD) * 2)
            rig.transport.write(PAYLOAD)
            assert rig.transport.get_write_buffer_size() > 0
            assert "pause_writing" not in rig.protocol.events
            rig.transport.set_write_buffer_limits(high=10)
            assert rig.protocol.events[-1] == "pause_writing"

    run(kind, main)


def test_close_flushes_then_loses(kind):
    async def main():
        async with Rig(kind, small=True) as rig:
            rig.transport.write(PAYLOAD)
            assert rig.transport.get_write_buffer_size() > 0
            rig.transport.close()
            assert rig.transport.is_closing()
            rig.transport.write(b"!")  # still queued behind: asyncio sends it too
            await asyncio.sleep(0.02)
            assert not rig.protocol.lost.done()  # the backlog is still being sent
            assert await rig.read_to_eof() == PAYLOAD + b"!"
            assert await rig.lost() is None

    run(kind, main)


def test_abort_during_a_write_backlog(kind):
    async def main():
        async with Rig(kind, small=True) as rig:
            rig.transport.write(PAYLOAD)
            assert rig.transport.get_write_buffer_size() > 0
            rig.transport.abort()
            assert rig.transport.is_closing()
            assert rig.transport.get_write_buffer_size() == 0
            rig.transport.write(b"dropped")  # silently dropped
            assert await rig.lost() is None
            got = await rig.read_to_eof()
            assert len(got) < len(PAYLOAD)

    run(kind, main)


def test_write_eof_sends_then_shuts_the_sending_side(kind):
    async def main():
        async with Rig(kind) as rig:
            t = rig.transport
            assert t.can_write_eof()
            t.writelines([b"one ", bytearray(b"two "), memoryview(b"three")])
            t.write_eof()
            assert await rig.read_to_eof() == b"one two three"
            with pytest.raises(RuntimeError):
                t.write(b"late")
            with pytest.raises(RuntimeError):
                t.writelines([b"late"])
            # Reading still works after our EOF.
            await rig.send(b"reply")
            assert await wait_for(lambda: rig.protocol.received == b"reply")

    run(kind, main)


def test_write_takes_only_bytes_like(kind):
    async def main():
        async with Rig(kind) as rig:
            for bad in ("text", 1, None):
                with pytest.raises(TypeError):
                    rig.transport.write(bad)
            rig.transport.write(b"")
            rig.transport.write(memoryview(b"xy")[1:])
            assert await rig.read(1) == b"y"

    run(kind, main)


def test_connection_lost_exactly_once(kind):
    async def main():
        async with Rig(kind) as rig:
            rig.transport.close()
            rig.transport.abort()
            rig.transport.close()
            rig.peer.shutdown(socket.SHUT_WR)
            assert await rig.lost() is None
            await asyncio.sleep(0.02)
            assert rig.protocol.count("lost") == 1
            rig.transport.write(b"after the end")  # dropped, no error

    run(kind, main)


# ---- callbacks that raise --------------------------------------------------------


@pytest.mark.parametrize(
    "protocol, fail",
    [
        (Recorder, "data_received"),
        (BufferedRecorder, "get_buffer"),
        (BufferedRecorder, "buffer_updated"),
        (Recorder, "eof_received"),
    ],
    ids=["data_received", "get_buffer", "buffer_updated", "eof_received"],
)
def test_raising_callback_goes_to_the_handler_and_closes(kind, protocol, fail):
    async def main():
        async with Rig(kind, protocol, fail=fail) as rig:
            await rig.send(b"x")
            if fail == "eof_received":
                rig.peer.shutdown(socket.SHUT_WR)
            exc = await rig.lost()
            assert isinstance(exc, ValueError) and exc.args == (fail,)
            assert len(rig.handled) == 1
            context = rig.handled[0]
            assert context["exception"] is exc
            assert context["transport"] is rig.transport
            assert context["protocol"] is rig.protocol
            assert fail in context["message"]
            try:
                assert await rig.read_to_eof() == b""
            except ConnectionResetError:
                # Closed with the byte unread (get_buffer failed before it
                # was read): the kernel resets instead.
                assert fail == "get_buffer"

    run(kind, main)


def test_raising_pause_writing_goes_to_the_handler_and_the_transport_stays(kind):
    async def main():
        async with Rig(kind, small=True, fail="pause_writing") as rig:
            rig.transport.write(PAYLOAD)
            assert len(rig.handled) == 1
            assert rig.handled[0]["message"] == "protocol.pause_writing() failed"
            assert not rig.transport.is_closing()
            assert await rig.read(len(PAYLOAD)) == PAYLOAD

    run(kind, main)


# ---- extra info ------------------------------------------------------------------


def test_extra_info(kind):
    async def main():
        async with Rig(kind) as rig:
            t = rig.transport
            assert t.get_extra_info("peername") == rig.peer.getsockname()
            assert t.get_extra_info("sockname") == rig.peer.getpeername()
            sock = t.get_extra_info("socket")
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
            assert sock.family == socket.AF_INET
            assert t.get_extra_info("nothing", 42) == 42
            assert t.get_protocol() is rig.protocol

    run(kind, main)
