"""The reactor's TLS client: create_connection(ssl=TlsClientContext) over
loopback against a TLS server of the loop's own ssl transport (the stdlib's
OpenSSL binding, independent of the reactor's), inside the default loop and
inside uvloop. What it shows: the handshake before connection_made, the
origin's certificate verified (name, address, issuer, dates) with OpenSSL's
reason in the connect's exception, a client certificate for an origin that
asks, the session resumed by the next connection to the same origin (TLS
1.2 and 1.3), plaintext both ways byte for byte, the origin's close_notify
as the end of the stream and its absence as a cut-off, and the handshake's
deadline and cancellation closing the socket."""

from __future__ import annotations

import asyncio
import socket
import ssl
import threading

import pytest
import uvloop

from pellix._native import _reactor
from rig.clock import DrivenLoop
from rig.loopback import open_descriptors, wait_for
from rig.processes import free_port
from rig.tls import issue, issue_expired, make_ca, self_signed
from test_reactor_transport import Recorder

KINDS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
BIG = bytes(range(251)) * (10 * 2**20 // 251)  # 10 MB, a period that no record length matches
VERSIONS = {"TLSv1.2": ssl.TLSVersion.TLSv1_2, "TLSv1.3": ssl.TLSVersion.TLSv1_3}


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Certificates: a CA of the test's, the origin's under it (localhost and
    127.0.0.1), an expired one, a self-signed one, another CA, a client's."""
    tmp = tmp_path_factory.mktemp("tls-client")
    ca = make_ca(tmp)
    other = make_ca(tmp, "other-ca")
    stranger = tmp / "stranger"
    stranger.mkdir()
    return {
        "ca": str(ca[0]),
        "other_ca": str(other[0]),
        "good": issue(ca, tmp, "good", "DNS:localhost,IP:127.0.0.1"),
        "expired": issue_expired(ca, tmp, "expired", "DNS:localhost,IP:127.0.0.1"),
        "self_signed": self_signed(stranger),
        "client": issue(ca, tmp, "pellix-client", "DNS:pellix-client"),
    }


def run(kind, main):
    with asyncio.Runner(loop_factory=KINDS[kind]) as runner:
        return runner.run(asyncio.wait_for(main(), 60))


class OriginSide(asyncio.Protocol):
    """One connection the origin accepted: what it got, echoed if asked."""

    def __init__(self, origin: Origin):
        self.origin = origin
        self.received = bytearray()
        self.transport: asyncio.Transport | None = None
        self.lost = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport
        self.origin.accepted.append(self)

    def data_received(self, data):
        self.received += data
        if self.origin.echo:
            self.transport.write(data)

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        if not self.lost.done():
            self.lost.set_result(exc)

    def session_reused(self) -> bool:
        return self.transport.get_extra_info("ssl_object").session_reused

    def peer_name(self):
        cert = self.transport.get_extra_info("peercert")
        return None if cert is None else dict(x[0] for x in cert["subject"])["commonName"]


class Origin:
    """A TLS server of the loop's own transports on 127.0.0.1."""

    def __init__(self, pki, cert="good", *, version=None, client_ca=None, echo=True):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*pki[cert])
        context.set_alpn_protocols(["http/1.1"])
        if version is not None:
            context.minimum_version = context.maximum_version = VERSIONS[version]
        if client_ca is not None:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(client_ca)
        self.names: list[str | None] = []  # the SNI name of each handshake
        context.sni_callback = lambda _obj, name, _ctx: self.names.append(name)
        self.context = context
        self.echo = echo
        self.accepted: list[OriginSide] = []

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        self.server = await loop.create_server(
            lambda: OriginSide(self), "127.0.0.1", 0, ssl=self.context
        )
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        for side in self.accepted:
            if side.transport is not None:
                side.transport.abort()
        self.server.close()
        await self.server.wait_closed()


def client_context(pki, ca="ca", **more):
    return _reactor.TlsClientContext(ca=pki[ca] if ca else None, **more)


async def connect(port, context, protocol=None, **tls):
    protocol = protocol or Recorder()
    transport, _ = await _reactor.create_connection(
        asyncio.get_running_loop(), lambda: protocol, "127.0.0.1", port, ssl=context, **tls
    )
    return transport, protocol


async def close(transport, protocol):
    transport.close()
    return await asyncio.wait_for(asyncio.shield(protocol.lost), 5)


# ---- the handshake ------------------------------------------------------------

# (origin's certificate, the client's CA, server_hostname) -> None when it
# is served, else the verify message the connect fails with.
HANDSHAKES = {
    "name in the certificate": ("good", "ca", "localhost", None),
    "address in the certificate": ("good", "ca", "127.0.0.1", None),
    "the host when no server_hostname": ("good", "ca", None, None),
    "another name": (
        "good", "ca", "wrong.test",
        "Hostname mismatch, certificate is not valid for 'wrong.test'.",
    ),
    "another address": (
        "good", "ca", "127.0.0.2",
        "IP address mismatch, certificate is not valid for '127.0.0.2'.",
    ),
    "self-signed": ("self_signed", "ca", "localhost", "self-signed certificate"),
    "another CA's": ("good", "other_ca", "localhost", "unable to get local issuer certificate"),
    "the system store": ("good", None, "localhost", "unable to get local issuer certificate"),
    "expired": ("expired", "ca", "localhost", "certificate has expired"),
}  # fmt: skip


@pytest.mark.parametrize("case", HANDSHAKES)
def test_handshake_verifies_the_origin(kind, pki, case):
    cert, ca, name, refused = HANDSHAKES[case]
    tls = {} if name is None else {"server_hostname": name}

    async def main():
        handled = []
        asyncio.get_running_loop().set_exception_handler(lambda _l, c: handled.append(c))
        async with Origin(pki, cert) as origin:
            context = client_context(pki, ca)
            _reactor.get_reactor(asyncio.get_running_loop())  # its own descriptors first
            before = open_descriptors()
            if refused is not None:
                protocol = Recorder()
                with pytest.raises(ssl.SSLCertVerificationError) as caught:
                    await connect(origin.port, context, protocol, **tls)
                error = caught.value
                assert error.verify_message == refused
                assert error.reason == "CERTIFICATE_VERIFY_FAILED"
                assert f"certificate verify failed: {refused}" in str(error)
                assert protocol.events == []  # never made
                assert await wait_for(lambda: open_descriptors() == before)
                assert context.sessions == 0
            else:
                transport, protocol = await connect(origin.port, context, **tls)
                assert protocol.events == ["made"]
                assert type(transport).__name__ == "SocketTransport"
                assert transport.get_extra_info("alpn_protocol") == "http/1.1"
                assert transport.get_extra_info("ssl_version") == "TLSv1.3"
                assert transport.get_extra_info("server_hostname") == (name or "127.0.0.1")
                assert transport.get_extra_info("session_reused") is False
                # An address is verified as one and never sent by SNI.
                assert origin.names == [name if name == "localhost" else None]
                transport.write(b"ping")
                assert await wait_for(lambda: protocol.received == b"ping")
                assert await close(transport, protocol) is None
        assert handled == []

    run(kind, main)


# (origin's version, client certificate sent) -> how it ends: "served", or
# the origin's refusal seen at the connect (TLS 1.2, where the origin asks
# within the handshake) or as the first read's error (TLS 1.3, where the
# client's handshake is done before the origin has judged its certificate).
CLIENT_CERTIFICATES = {
    "TLSv1.3 sent": ("TLSv1.3", True, "served"),
    "TLSv1.2 sent": ("TLSv1.2", True, "served"),
    "TLSv1.3 missing": ("TLSv1.3", False, "lost"),
    "TLSv1.2 missing": ("TLSv1.2", False, "connect"),
}


@pytest.mark.parametrize("case", CLIENT_CERTIFICATES)
def test_client_certificate_for_an_origin_that_asks(kind, pki, case):
    version, sent, outcome = CLIENT_CERTIFICATES[case]
    more = {"cert": pki["client"][0], "key": pki["client"][1]} if sent else {}

    async def main():
        async with Origin(pki, version=version, client_ca=pki["ca"]) as origin:
            context = client_context(pki, **more)
            if outcome == "connect":
                with pytest.raises(ssl.SSLError) as caught:
                    await connect(origin.port, context, server_hostname="localhost")
                assert not isinstance(caught.value, ssl.SSLCertVerificationError)
                return
            transport, protocol = await connect(origin.port, context, server_hostname="localhost")
            if outcome == "lost":
                lost = await asyncio.wait_for(asyncio.shield(protocol.lost), 5)
                # The loop's TLS server drops the connection without its
                # alert: the stream is cut, an SSLError (SSLEOFError).
                assert isinstance(lost, ssl.SSLError), lost
                assert origin.accepted == []  # the origin never served it
                return
            transport.write(b"who am I")
            assert await wait_for(lambda: protocol.received == b"who am I")
            assert origin.accepted[0].peer_name() == "pellix-client"
            await close(transport, protocol)

    run(kind, main)


def test_an_origin_below_the_floor_fails_the_connect(kind, pki):
    # Not a certificate refused: an SSLError of its own kind with OpenSSL's
    # reason, and no connection made. The origin is the stdlib's blocking
    # TLS server in a thread, which sends its alert before it closes.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*pki["good"])
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    listener = socket.create_server(("127.0.0.1", 0))
    refused: list[BaseException] = []

    def serve_one():
        sock, _ = listener.accept()
        with sock:
            try:
                context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as exc:
                refused.append(exc)

    async def main():
        thread = threading.Thread(target=serve_one)
        thread.start()
        try:
            protocol = Recorder()
            floor = client_context(pki, min_version="TLSv1.3")
            with pytest.raises(ssl.SSLError) as caught:
                await connect(listener.getsockname()[1], floor, protocol)
        finally:
            await asyncio.to_thread(thread.join, 10)
        error = caught.value
        assert not isinstance(error, ssl.SSLCertVerificationError)
        assert error.reason == "tlsv1 alert protocol version", error
        assert str(error) == "tlsv1 alert protocol version"
        assert protocol.events == []
        assert len(refused) == 1  # the origin refused it too

    try:
        run(kind, main)
    finally:
        listener.close()


@pytest.mark.parametrize("version", list(VERSIONS))
def test_next_connection_to_an_origin_resumes_its_session(kind, pki, version):
    async def main():
        async with Origin(pki, version=version) as origin:
            context = client_context(pki)
            seen = []
            # The same origin twice, then by another name: that one is a
            # connection of its own and makes a full handshake.
            for name in ("localhost", "localhost", "127.0.0.1", "127.0.0.1"):
                transport, protocol = await connect(origin.port, context, server_hostname=name)
                # An exchange: TLS 1.3 tickets come after the handshake.
                transport.write(b"x")
                assert await wait_for(lambda p=protocol: p.received == b"x")
                seen.append(
                    (
                        transport.get_extra_info("ssl_version"),
                        transport.get_extra_info("session_reused"),
                        origin.accepted[-1].session_reused(),
                    )
                )
                await close(transport, protocol)
            assert seen == [
                (version, False, False),
                (version, True, True),
                (version, False, False),
                (version, True, True),
            ]
            assert context.sessions == 2

    run(kind, main)


# ---- plaintext both ways --------------------------------------------------------


class _Receiving:
    """Collects what comes until `want` bytes have."""

    def __init__(self, want: int):
        self.want = want
        self.got = bytearray()
        self.area = bytearray(65536)
        self.full = asyncio.get_running_loop().create_future()
        self.lost = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.got += data
        if len(self.got) >= self.want and not self.full.done():
            self.full.set_result(None)

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        if not self.lost.done():
            self.lost.set_result(exc)


class Sink(_Receiving, asyncio.BufferedProtocol):
    """Reads into a buffer of its own (get_buffer / buffer_updated)."""

    def get_buffer(self, sizehint):
        return self.area

    def buffer_updated(self, nbytes):
        self.data_received(self.area[:nbytes])


class PlainSink(_Receiving, asyncio.Protocol):
    """Gets bytes through data_received."""


@pytest.mark.parametrize("receive", ["data", "buffered"])
def test_ten_megabytes_both_ways_byte_identical(kind, pki, receive):
    async def main():
        async with Origin(pki) as origin:
            sink = (Sink if receive == "buffered" else PlainSink)(len(BIG))
            transport, _ = await connect(origin.port, client_context(pki), sink)
            transport.write(BIG)  # echoed back as it arrives
            await asyncio.wait_for(sink.full, 30)
            assert bytes(origin.accepted[0].received) == BIG
            assert bytes(sink.got) == BIG
            transport.close()
            assert await asyncio.wait_for(sink.lost, 5) is None

    run(kind, main)


# ---- the origin's end of the stream --------------------------------------------

# How the origin ends after sending a part -> what connection_lost gets:
# close_notify is the whole stream's end; without it the stream was cut.
ENDINGS = {
    "close_notify": ("close", None),
    "no close_notify": ("abort", ssl.SSLEOFError),
}


@pytest.mark.parametrize("case", ENDINGS)
def test_origin_ending_the_stream(kind, pki, case):
    how, lost_with = ENDINGS[case]

    async def main():
        async with Origin(pki, echo=False) as origin:
            transport, protocol = await connect(origin.port, client_context(pki))
            assert await wait_for(lambda: origin.accepted)
            side = origin.accepted[0]
            side.transport.write(b"part of a body")
            assert await wait_for(lambda: protocol.received == b"part of a body")
            getattr(side.transport, how)()
            lost = await asyncio.wait_for(asyncio.shield(protocol.lost), 10)
            assert type(lost) is lost_with if lost_with else lost is None, lost
            assert protocol.count("lost") == 1
            if lost_with is None:
                assert protocol.events[-2:] == ["eof", ("lost", None)]
            else:
                assert "eof" not in protocol.events  # a cut is no end of the stream

    run(kind, main)


# ---- the handshake's deadline --------------------------------------------------


@pytest.mark.parametrize("ending", ["deadline", "cancelled"])
def test_a_handshake_that_never_ends_is_closed(ending):
    # A listener that never answers: the kernel accepts, nothing reads. The
    # deadline passes on the driven clock; a cancelled connect (the pools'
    # connect time-out) closes at once.
    async def main():
        loop = asyncio.get_running_loop()
        listener = socket.create_server(("127.0.0.1", 0))
        listener.setblocking(False)
        port = listener.getsockname()[1]
        context = _reactor.TlsClientContext()
        connecting = _reactor.create_connection(
            loop, Recorder, "127.0.0.1", port, ssl=context, ssl_handshake_timeout=30.0
        )
        accepted, _ = await loop.sock_accept(listener)
        hello = await loop.sock_recv(accepted, 65536)
        assert hello[:1] == b"\x16"  # the ClientHello's record
        if ending == "deadline":
            with pytest.raises(TimeoutError, match="longer than 30.0 seconds"):
                await connecting
        else:
            connecting.cancel()
        assert await loop.sock_recv(accepted, 65536) == b""  # closed by the reactor
        accepted.close()
        listener.close()

    with asyncio.Runner(loop_factory=DrivenLoop) as runner:
        runner.run(asyncio.wait_for(main(), 60))


def test_a_refused_connect_is_an_oserror_before_any_handshake(kind):
    async def main():
        _reactor.get_reactor(asyncio.get_running_loop())
        port = free_port()  # nothing listens there; its reservation holds a descriptor
        before = open_descriptors()
        protocol = Recorder()
        with pytest.raises(ConnectionRefusedError):
            await connect(port, _reactor.TlsClientContext(), protocol)
        assert protocol.events == []
        assert await wait_for(lambda: open_descriptors() == before)

    run(kind, main)


# ---- arguments -------------------------------------------------------------------

MISUSES = {
    "ssl of another kind": ({"ssl": object()}, TypeError, "TlsClientContext"),
    "server_hostname without ssl": ({"server_hostname": "a.test"}, ValueError, "with ssl"),
    "empty server_hostname": ({"ssl": True, "server_hostname": ""}, ValueError, "non-empty"),
    "server_hostname with a NUL": (
        {"ssl": True, "server_hostname": "origin.test\x00.evil"},
        ValueError,
        "NUL",
    ),
    "handshake time-out of 0": ({"ssl": True, "ssl_handshake_timeout": 0}, ValueError, "above 0"),
    "unknown keyword": ({"tls": None}, TypeError, "unexpected keyword"),
}


@pytest.mark.parametrize("case", MISUSES)
def test_connect_arguments_refused(case):
    given, error, message = MISUSES[case]

    async def main():
        kw = dict(given)
        if kw.get("ssl") is True:
            kw["ssl"] = _reactor.TlsClientContext()
        with pytest.raises(error, match=message):
            _reactor.create_connection(asyncio.get_running_loop(), Recorder, "127.0.0.1", 1, **kw)

    asyncio.run(main())


CONTEXT_MISTAKES = {
    "a certificate without its key": ({"cert": "good"}, "needs its key"),
    "a CA file that is not there": ({"ca": "/nonexistent/ca.pem"}, "/nonexistent/ca.pem"),
    "a key of another certificate": ({"cert": "good", "key": "client"}, "key values mismatch"),
    "a floor below TLS 1.2": ({"min_version": "TLSv1.1"}, "min_version"),
    "no cipher": ({"ciphers": "NOTHING"}, "no usable cipher"),
}


@pytest.mark.parametrize("case", CONTEXT_MISTAKES)
def test_client_context_mistakes(pki, case):
    given, message = CONTEXT_MISTAKES[case]
    kw = dict(given)
    if "cert" in kw:
        kw["cert"] = pki[kw["cert"]][0]
    if "key" in kw:
        kw["key"] = pki[kw["key"]][1]
    with pytest.raises(ValueError, match=message):
        _reactor.TlsClientContext(**kw)
