"""The reactor's TLS server transport: the transport contract of
test_reactor_transport.py over TLS, plus what only TLS has (the handshake
before connection_made, close_notify both ways, truncation seen as an error,
renegotiation refused, plain HTTP on the TLS port), inside the default loop
and inside uvloop.

The client is the stdlib's TLS (rig.tls.TlsPeer) driven step by step in the
same loop, so the only TLS server in the test is the reactor's."""

from __future__ import annotations

import asyncio
import socket
import ssl
import struct
import subprocess

import pytest
import uvloop

from pellix._native import _reactor
from rig.loopback import wait_for
from rig.tls import TlsPeer, self_signed
from test_reactor_transport import BufferedRecorder, Recorder

KINDS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
PAYLOAD = bytes(range(256)) * 4096  # 1 MiB
BIG = bytes(range(251)) * (10 * 2**20 // 251)  # 10 MB, a period that no record length matches


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


@pytest.fixture(params=[False, True], ids=["user-space", "ktls"])
def ktls(request):
    """With kTLS asked for, the transport behaves the same whether the kernel
    takes the records or refuses them (then OpenSSL keeps them)."""
    return request.param


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed(tmp_path_factory.mktemp("tls"))


def client_context(cert, *, version=None) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=str(cert))
    context.set_alpn_protocols(["http/1.1"])
    if version is not None:
        context.minimum_version = context.maximum_version = version
    return context


class Rig:
    """A TLS server of the reactor with one accepted connection, and its client.
    `ktls` asks the server's context for kTLS."""

    def __init__(
        self, cert, key, protocol=Recorder, *, handshake=True, context=None, ktls=False, **kw
    ):
        self.cert, self.key, self.ktls = cert, key, ktls
        self.protocol_type, self.kw = protocol, kw
        self.handshake = handshake
        self.context = context or client_context(cert)
        self.handled: list[dict] = []
        self.logged: list[tuple[str, str]] = []

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: self.handled.append(context))
        self.protocol = self.protocol_type(**self.kw)
        self.tls = _reactor.TlsContext(self.cert, self.key, ktls=self.ktls)
        self.server = _reactor.create_server(
            loop,
            lambda: self.protocol,
            "127.0.0.1",
            0,
            tls=self.tls,
            tls_log=lambda *event: self.logged.append(event),
        )
        self.sock = socket.socket()
        self.sock.setblocking(False)
        await loop.sock_connect(self.sock, self.server.sockets[0].getsockname())
        self.peer = TlsPeer(self.sock, self.context)
        if self.handshake:
            await self.peer.handshake()
            assert await wait_for(lambda: self.protocol.transport is not None)
            self.transport = self.protocol.transport
        return self

    async def __aexit__(self, *exc):
        if self.handshake and not self.protocol.lost.done():
            self.transport.abort()
        self.sock.close()
        self.server.close()
        await asyncio.wait_for(self.server.wait_closed(), 5)

    async def lost(self):
        return await asyncio.wait_for(asyncio.shield(self.protocol.lost), 5)

    def counts(self) -> dict[str, int]:
        return {k: v for k, v in self.server.tls_counts.items() if v}


def run(kind, main):
    with asyncio.Runner(loop_factory=KINDS[kind]) as runner:
        return runner.run(asyncio.wait_for(main(), 60))


# ---- the contract over TLS -----------------------------------------------------


@pytest.mark.parametrize("protocol", [Recorder, BufferedRecorder], ids=["data", "buffered"])
def test_plaintext_in_order_and_close_notify_both_ways(kind, certificate, protocol, ktls):
    async def main():
        async with Rig(*certificate, protocol, ktls=ktls) as rig:
            assert rig.protocol.events == ["made"]  # made once the handshake is done
            await rig.peer.send(b"hello, tls contract")
            assert await wait_for(lambda: rig.protocol.received == b"hello, tls contract")
            rig.transport.write(b"answer")
            assert await rig.peer.read_exactly(6) == b"answer"
            await rig.peer.close_notify()
            # The client's close_notify is the end of its stream; the server's
            # own close_notify answers it, then the connection is lost cleanly.
            assert await rig.lost() is None
            assert await rig.peer.read_to_close_notify() == b""
            assert rig.protocol.events[-2:] == ["eof", ("lost", None)]
            assert rig.tls.ktls is ktls
            counts = rig.counts()
            if counts.pop("ktls", 0):
                assert ktls and rig.tls.kernel_lists_ktls
            assert counts == {"handshakes": 1}
            assert rig.handled == [] and rig.logged == []

    run(kind, main)


def test_close_sends_what_is_queued_then_close_notify(kind, certificate):
    async def main():
        async with Rig(*certificate) as rig:
            rig.transport.write(PAYLOAD)
            rig.transport.close()
            assert rig.transport.is_closing()
            assert await rig.peer.read_to_close_notify() == PAYLOAD
            assert not rig.protocol.lost.done()  # the server awaits the client's close_notify
            await rig.peer.close_notify()
            assert await rig.lost() is None
            assert rig.protocol.count("lost") == 1

    run(kind, main)


@pytest.mark.parametrize("client_end", ["close_notify", "no close_notify"])
def test_write_eof_is_close_notify_and_reading_goes_on(kind, certificate, client_end):
    async def main():
        async with Rig(*certificate, keep_open=True) as rig:
            assert rig.transport.can_write_eof()
            rig.transport.write(b"last")
            rig.transport.write_eof()
            with pytest.raises(RuntimeError):
                rig.transport.write(b"after eof")
            assert await rig.peer.read_to_close_notify() == b"last"
            await rig.peer.send(b"still heard")  # TLS 1.3: only the server's side ended
            assert await wait_for(lambda: rig.protocol.received == b"still heard")
            if client_end == "close_notify":
                await rig.peer.close_notify()
            else:
                # After the server's close_notify a client that just closes
                # ends a stream that was whole: no truncation.
                rig.sock.shutdown(socket.SHUT_WR)
            assert await rig.lost() is None
            assert rig.protocol.events[-2:] == ["eof", ("lost", None)]
            assert rig.counts() == {"handshakes": 1}
            assert rig.logged == []

    run(kind, main)


def test_pause_reading_holds_plaintext_until_resumed(kind, certificate, ktls):
    async def main():
        async with Rig(*certificate, ktls=ktls) as rig:
            rig.transport.pause_reading()
            assert not rig.transport.is_reading()
            await rig.peer.send(b"held")
            await rig.peer.send(b" back")
            # Driven to the point where the records are in the server's socket:
            # a written reply proves the server ran after them.
            rig.transport.write(b"x")
            assert await rig.peer.read_exactly(1) == b"x"
            assert rig.protocol.received == b""
            rig.transport.resume_reading()
            assert await wait_for(lambda: rig.protocol.received == b"held back")

    run(kind, main)


def test_a_client_that_reads_nothing_pauses_the_protocol_at_the_marks(kind, certificate):
    async def main():
        async with Rig(*certificate) as rig:
            t = rig.transport
            assert t.get_write_buffer_limits() == (16384, 65536)
            for _ in range(16):
                t.write(PAYLOAD)
            assert rig.protocol.count("pause_writing") == 1
            assert t.get_write_buffer_size() > 65536
            got = await rig.peer.read_exactly(16 * len(PAYLOAD))
            assert got == PAYLOAD * 16
            assert await wait_for(lambda: rig.protocol.count("resume_writing") == 1)
            assert t.get_write_buffer_size() == 0
            # A backlog again, then abort: no close_notify, lost at once.
            for _ in range(16):
                t.write(PAYLOAD)
            t.abort()
            assert await rig.lost() is None
            assert rig.protocol.count("lost") == 1

    run(kind, main)


@pytest.mark.parametrize("via", ["write", "writelines"])
def test_ten_megabytes_both_ways_byte_identical(kind, certificate, via, ktls):
    class Echo(BufferedRecorder):
        def buffer_updated(self, nbytes):
            data = bytes(self.buf[:nbytes])
            if via == "write":
                self.transport.write(data)
            else:
                self.transport.writelines([data[:3], data[3:]])

        def __init__(self, **kw):
            super().__init__(**kw)
            self.buf = bytearray(65536)

    async def main():
        async with Rig(*certificate, Echo, ktls=ktls) as rig:
            sending = asyncio.ensure_future(rig.peer.send(BIG))
            echoed = await rig.peer.read_exactly(len(BIG))
            await sending
            assert echoed == BIG

    run(kind, main)


# ---- what only TLS has -----------------------------------------------------------


@pytest.mark.parametrize(
    "end, error, counted",
    [
        ("no close_notify", ssl.SSLEOFError, "no_close_notify"),
        ("reset", ConnectionResetError, "no_close_notify"),
    ],
)
def test_a_client_that_drops_without_close_notify_is_an_error_counted(
    kind, certificate, end, error, counted
):
    async def main():
        async with Rig(*certificate) as rig:
            await rig.peer.send(b"partial")
            assert await wait_for(lambda: rig.protocol.received == b"partial")
            # Everything the server sent (the TLS 1.3 ticket too) is read first:
            # unread bytes would turn the client's close into a reset.
            rig.transport.write(b"x")
            assert await rig.peer.read_exactly(1) == b"x"
            if end == "reset":
                rig.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            rig.sock.close()
            assert isinstance(await rig.lost(), error)
            assert "eof" not in rig.protocol.events
            assert rig.counts() == {"handshakes": 1, counted: 1}
            assert [event for event, _ in rig.logged] == [counted]
            assert rig.handled == []  # no traceback, no handler call
            rig.sock = socket.socket()

    run(kind, main)


@pytest.mark.parametrize(
    "send, answer, counted",
    [
        (b"GET / HTTP/1.1\r\nhost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n", "plain_http"),
        (b"\x16\x03\x01\x00\x05hello", b"", "handshake_failures"),  # a broken ClientHello
        (bytes(range(1, 200)), b"", "handshake_failures"),
        (b"", b"", None),  # connected and left: a port probe is no failure
    ],
    ids=["plain-http", "broken-hello", "random", "probe"],
)
def test_what_is_not_a_handshake_ends_before_the_protocol(kind, certificate, send, answer, counted):
    async def main():
        async with Rig(*certificate, handshake=False) as rig:
            loop = asyncio.get_running_loop()
            if send:
                await loop.sock_sendall(rig.sock, send)
            else:
                rig.sock.shutdown(socket.SHUT_WR)
            got = b""
            while chunk := await loop.sock_recv(rig.sock, 65536):
                got += chunk
            assert got.startswith(answer)
            if answer:
                assert got.endswith(b"\r\n\r\nThe plain HTTP request was sent to HTTPS port\n")
            elif got:
                assert got[0] == 0x15  # an alert record, never a response
            if send:
                # After the 400 the server reads until the client's end (as a
                # lingering close does), so that the answer is not lost to a reset.
                rig.sock.shutdown(socket.SHUT_WR)
            assert await wait_for(lambda: rig.server.active_count == 0)
            assert rig.protocol.events == []  # connection_made never came
            assert rig.counts() == ({counted: 1} if counted else {})
            assert rig.handled == []

    run(kind, main)


def test_a_client_that_refuses_the_certificate_is_a_handshake_failure(kind, certificate):
    async def main():
        strict = ssl.create_default_context()  # the system store: the self-signed one fails
        async with Rig(*certificate, handshake=False, context=strict) as rig:
            with pytest.raises(ssl.SSLCertVerificationError):
                await rig.peer.handshake()
            rig.sock.close()
            assert await wait_for(lambda: rig.server.active_count == 0)
            assert rig.counts() == {"handshake_failures": 1}
            assert rig.logged and rig.logged[0][0] == "handshake_failures"
            rig.sock = socket.socket()

    run(kind, main)


def test_errors_are_logged_at_most_once_a_second(kind, certificate):
    async def main():
        async with Rig(*certificate, handshake=False) as rig:
            loop = asyncio.get_running_loop()
            address = rig.server.sockets[0].getsockname()
            for _ in range(20):
                with socket.socket() as sock:
                    sock.setblocking(False)
                    await loop.sock_connect(sock, address)
                    await loop.sock_sendall(sock, b"GET / HTTP/1.1\r\n\r\n")
                    while await loop.sock_recv(sock, 65536):
                        pass
                    sock.shutdown(socket.SHUT_WR)
            rig.sock.close()
            assert await wait_for(lambda: rig.server.active_count == 0)
            assert rig.server.tls_counts["plain_http"] == 20
            assert len(rig.logged) == 1
            rig.sock = socket.socket()

    run(kind, main)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_extra_info_and_resumption(kind, certificate, version):
    async def main():
        context = client_context(certificate[0], version=version)
        async with Rig(*certificate, context=context) as rig:
            t = rig.transport
            assert t.get_extra_info("peername") == rig.sock.getsockname()
            assert t.get_extra_info("sockname") == rig.server.sockets[0].getsockname()
            assert t.get_extra_info("socket").fileno() >= 0
            assert t.get_extra_info("sslcontext") is rig.tls
            name, protocol, bits = t.get_extra_info("cipher")
            assert (name, protocol) == rig.peer.tls.cipher()[:2] and bits >= 128
            assert t.get_extra_info("ssl_version") == rig.peer.tls.version()
            assert t.get_extra_info("alpn_protocol") == "http/1.1"
            assert t.get_extra_info("server_hostname") == "localhost"
            assert t.get_extra_info("peercert") is None
            assert t.get_extra_info("session_reused") is False
            assert t.get_extra_info("no such name", "fallback") == "fallback"
            # TLS 1.3 sends its ticket after the handshake: read it with a reply.
            t.write(b"x")
            assert await rig.peer.read_exactly(1) == b"x"
            session = rig.peer.tls.session
            await rig.peer.close_notify()
            assert await rig.lost() is None
            # A second connection resumes the session by its ticket.
            second = Recorder()
            rig.protocol = second
            loop = asyncio.get_running_loop()
            with socket.socket() as sock:
                sock.setblocking(False)
                await loop.sock_connect(sock, rig.server.sockets[0].getsockname())
                peer = TlsPeer(sock, context, session=session)
                await peer.handshake()
                assert peer.tls.session_reused
                assert await wait_for(lambda: second.transport is not None)
                assert second.transport.get_extra_info("session_reused") is True
                second.transport.abort()
            assert rig.counts() == {"handshakes": 2, "resumed": 1}

    run(kind, main)


def test_renegotiation_is_refused(certificate):
    """openssl s_client's `R` asks a TLS 1.2 server to renegotiate; the
    server refuses it and the connection does not renegotiate."""
    cert, key = certificate

    async def main():
        rig = Rig(cert, key, handshake=False)
        async with rig:
            port = rig.server.sockets[0].getsockname()[1]
            proc = await asyncio.create_subprocess_exec(
                "openssl",
                "s_client",
                "-connect",
                f"127.0.0.1:{port}",
                "-tls1_2",
                "-CAfile",
                str(cert),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            assert await wait_for(lambda: rig.protocol.transport is not None)
            proc.stdin.write(b"R\n")
            await proc.stdin.drain()
            out = await asyncio.wait_for(proc.stdout.read(), 10)
            await proc.wait()
            assert b"RENEGOTIATING" in out
            assert b"no renegotiation" in out or b"no_renegotiation" in out, out[-600:]
            assert rig.server.tls_counts["handshakes"] == 1  # never a second one

    run("asyncio", main)
