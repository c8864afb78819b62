"""HTTPS toward the origins (`--upstream-tls`): nginx as the origin, its
certificates made by the test under a CA of its own given as --upstream-ca.
A verified origin serves; one whose certificate holds another name, or is
signed by nobody the proxy trusts, fails the connect, is counted and logged
once, and the clients get 502 with proxy-status error tls_certificate_error.
An origin that asks for a client certificate gets --upstream-cert. Every
case with either io and both loops; with --io native the origin
connections are the reactor's own TLS clients."""

from __future__ import annotations

import asyncio
import logging
import ssl
from typing import NamedTuple

import pytest

from pellix.edge import Config, EdgeServer, health, metrics, origin_tls, pools
from pellix.edge.config import ConfigError, Route
from pellix.edge.demo import GREETING, start_origin
from pellix.edge.server import loop_factory
from rig.processes import (
    NGINX,
    NGINX_PROCESS,
    NGINX_TEMP_PATHS,
    Process,
    free_port,
    nginx_available,
    wait_listening,
)
from rig.tls import issue, make_ca, self_signed

HELLO = b"hello over tls\n"

NGINX_TLS_CONF = (
    NGINX_PROCESS
    + """http {{
    log_format reuse "$server_port $ssl_protocol $ssl_session_reused $ssl_client_verify";
    access_log {tmp}/access.log reuse;
"""
    + NGINX_TEMP_PATHS
    + """    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:origin:1m;
{servers}
}}
"""
)

SERVER = """
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        {extra}
        location / {{ return 200 "hello over tls\\n"; }}
    }}
"""


class Origins(NamedTuple):
    ca: str
    good: int  # a certificate for 127.0.0.1 and localhost, under the CA
    named: int  # a certificate for origin.test only, under the CA
    wrong_name: int  # under the CA, for another name
    untrusted: int  # self-signed
    mutual: int  # asks for a client certificate under the CA
    closing: dict[str, int]  # by TLS version: closes after every response
    client_cert: str
    client_key: str
    log: str


@pytest.fixture(scope="module")
def origins(tmp_path_factory):
    if not nginx_available():
        pytest.skip("nginx is not installed at /usr/sbin/nginx")
    tmp = tmp_path_factory.mktemp("nginx-tls")
    ca = make_ca(tmp)
    good = issue(ca, tmp, "good", "DNS:localhost,IP:127.0.0.1")
    named = issue(ca, tmp, "named", "DNS:origin.test")
    wrong = issue(ca, tmp, "wrong", "DNS:wrong.example")
    untrusted_dir = tmp / "untrusted"
    untrusted_dir.mkdir()
    untrusted = self_signed(untrusted_dir)
    client = issue(ca, tmp, "client", "DNS:pellix-edge")
    ports = [free_port() for _ in range(7)]
    mutual = f"ssl_verify_client on; ssl_client_certificate {ca[0]};"
    closing = {v: f"keepalive_timeout 0; ssl_protocols {v};" for v in ("TLSv1.2", "TLSv1.3")}
    servers = "".join(
        SERVER.format(port=port, cert=cert, key=key, extra=extra)
        for port, (cert, key), extra in zip(
            ports,
            (good, named, wrong, untrusted, good, good, good),
            ("", "", "", "", mutual, *closing.values()),
            strict=True,
        )
    )
    conf = tmp / "nginx.conf"
    conf.write_text(NGINX_TLS_CONF.format(tmp=tmp, servers=servers))
    process = Process(
        [NGINX, "-c", str(conf), "-p", str(tmp), "-e", str(tmp / "nginx-error.log")],
        tmp / "nginx.log",
    )
    try:
        for port in ports:
            wait_listening(port, proc=process.proc)
        yield Origins(
            str(ca[0]),
            *ports[:5],
            dict(zip(closing, ports[5:], strict=True)),
            str(client[0]),
            str(client[1]),
            str(tmp / "access.log"),
        )
    finally:
        process.stop()


async def get(port: int, path: str = "/") -> bytes:
    """One request with connection: close; the whole answer, read to the end."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {path} HTTP/1.1\r\nhost: origin\r\nconnection: close\r\n\r\n".encode())
    answer = await reader.read()
    writer.close()
    await writer.wait_closed()
    return answer


def origin_transports(server) -> set[tuple[str, str | None]]:
    """(transport type, TLS version) of each open origin connection."""
    return {
        (type(entry.transport).__name__, entry.transport.get_extra_info("ssl_version"))
        for pool in server.pools.pools
        for entry in pool.open
    }


def run(loop_name, config, clients):
    """The clients' result and the stats. With --io native every origin
    connection left open is the reactor's TLS client."""

    async def main():
        async with EdgeServer(config) as server:
            result = await clients(server.addresses[0].port)
            transports = origin_transports(server)
            if config.io == "native":
                assert all(kind == "SocketTransport" for kind, _ in transports), transports
                assert all(version in ("TLSv1.2", "TLSv1.3") for _, version in transports)
            else:
                assert not any(kind == "SocketTransport" for kind, _ in transports), transports
            return result, server.stats()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        return runner.run(asyncio.wait_for(main(), 120))


MODES = pytest.mark.parametrize(
    "io,loop_name",
    [("native", "asyncio"), ("native", "uvloop"), ("loop", "asyncio"), ("loop", "uvloop")],
)


def settings(origins, port, **more):
    given = {"pool": 2, "upstream_tls": True, "upstream_ca": origins.ca, **more}
    return Config(
        upstreams=(f"{given.pop('host', '127.0.0.1')}:{port}",), listen=("127.0.0.1:0",), **given
    )


# Origins the proxy verifies: (origin, settings beyond the CA).
SERVED = {
    "IP address in the certificate": ("good", {}),
    "host name in the certificate": ("good", {"host": "localhost"}),
    "server_name names the certificate's host": ("named", {"upstream_server_name": "origin.test"}),
}


@MODES
@pytest.mark.parametrize("case", SERVED)
def test_verified_origin_serves(origins, io, loop_name, case):
    which, more = SERVED[case]
    config = settings(origins, getattr(origins, which), io=io, **more)

    async def clients(port):
        return [await get(port) for _ in range(3)]

    answers, stats = run(loop_name, config, clients)
    for answer in answers:
        assert answer.startswith(b"HTTP/1.1 200 "), answer
        assert answer.endswith(HELLO)
    assert stats["origins"][0]["tls_certificate_failures"] == 0
    assert stats["origins"][0]["open"] == 2  # both kept, each checked by run()


# Origins whose certificate is refused: (origin, settings, OpenSSL's reason).
REFUSED = {
    "another name": ("wrong_name", {}, "IP address mismatch"),
    "another host name": ("wrong_name", {"host": "localhost"}, "Hostname mismatch"),
    "server_name not in it": ("good", {"upstream_server_name": "other.test"}, "Hostname mismatch"),
    "untrusted": ("untrusted", {}, "self-signed certificate"),
}


@MODES
@pytest.mark.parametrize("case", REFUSED)
def test_refused_certificate_is_502_tls_certificate_error(
    origins, io, loop_name, case, caplog, monkeypatch
):
    which, more, reason = REFUSED[case]
    config = settings(origins, getattr(origins, which), io=io, **more)
    # The line is said once a second at most: a period longer than the test
    # leaves exactly one, whatever the machine's speed.
    monkeypatch.setattr(pools, "TLS_LOG_PERIOD", 3600.0)
    caplog.set_level(logging.INFO, logger="pellix.edge")

    async def clients(port):
        return [await get(port) for _ in range(3)]

    answers, stats = run(loop_name, config, clients)
    for answer in answers:
        assert answer.startswith(b"HTTP/1.1 502 "), answer
        assert b"proxy-status: pellix-edge;error=tls_certificate_error" in answer, answer
    lines = [r.getMessage() for r in caplog.records if "certificate" in r.getMessage()]
    assert len(lines) == 1, lines
    assert reason in lines[0] and "tls_certificate_error" in lines[0], lines
    refused = stats["origins"][0]["tls_certificate_failures"]
    assert refused >= 1
    scrape = metrics.render_metrics(stats)
    origin = config.upstreams[0].authority
    assert (
        f'pellix_edge_origin_tls_certificate_failures_total{{origin="{origin}"}} {refused}\n'
        in scrape
    )
    assert (
        'pellix_edge_proxy_errors_total{status="502",error="tls_certificate_error"} 3\n' in scrape
    )


@MODES
@pytest.mark.parametrize("with_cert", [True, False])
def test_origin_asking_for_a_client_certificate(origins, io, loop_name, with_cert):
    more = {"upstream_cert": origins.client_cert, "upstream_key": origins.client_key}
    # One origin connection: a second one could resume the first's session
    # (either io), and the request's line would then say "r".
    config = settings(origins, origins.mutual, io=io, pool=1, **(more if with_cert else {}))

    async def clients(port):
        return await get(port)

    answer, _ = run(loop_name, config, clients)
    if with_cert:
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(HELLO), answer
        with open(origins.log) as log:
            assert f"{origins.mutual} TLSv1.3 . SUCCESS" in log.read().splitlines()
    else:
        # nginx answers the request of a client without one with its 400.
        assert answer.startswith(b"HTTP/1.1 400 "), answer
        assert b"No required SSL certificate was sent" in answer


@MODES
@pytest.mark.parametrize("version", ["TLSv1.2", "TLSv1.3"])
def test_connections_of_an_origin_resume_its_session(origins, io, loop_name, version):
    # The origin closes after every response: each request needs a new
    # connection, and each after the first resumes the session of the one
    # before, as nginx's $ssl_session_reused ("r") says.
    port = origins.closing[version]
    config = settings(origins, port, io=io, pool=1, pool_max=1)
    requests = 4

    async def clients(port):
        return [await get(port) for _ in range(requests)]

    with open(origins.log) as log:
        log.seek(0, 2)  # the lines of this case only
        answers, _ = run(loop_name, config, clients)
        lines = [line.split() for line in log.read().splitlines()]
    assert all(a.startswith(b"HTTP/1.1 200 ") for a in answers), answers
    # The line of a request is written before its connection is closed, so
    # before the next connect: those of all but the last are there.
    seen = [reused for port_, protocol, reused, _ in lines if port_ == str(port)]
    assert {p for port_, p, _, _ in lines if port_ == str(port)} == {version}
    assert len(seen) >= requests - 1
    assert seen[0] == "." and set(seen[1:]) == {"r"}, seen


# Health probes with the origin connections' settings: (origin, settings,
# passed, what the probe says).
PROBES = {
    "verified": ("good", {}, True, "HTTP 200"),
    "server_name": ("named", {"upstream_server_name": "origin.test"}, True, "HTTP 200"),
    "another name": ("wrong_name", {}, False, "certificate verify failed: IP address mismatch"),
    "untrusted": ("untrusted", {}, False, "certificate verify failed: self-signed certificate"),
}


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
@pytest.mark.parametrize("case", PROBES)
def test_health_probes_use_the_origin_tls_settings(origins, loop_name, case):
    which, more, passed, what = PROBES[case]
    config = settings(origins, getattr(origins, which), **more)
    address = config.upstreams[0]

    async def main():
        return await health.probe(
            address,
            "/",
            10.0,
            context=origin_tls.client_context(config),
            server_name=origin_tls.verified_name(config, address),
        )

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        result = runner.run(main())
    assert result[0] is passed
    assert result[1].startswith(what), result


CONFIG_MISTAKES = {
    "ca without tls": ({"upstream_ca": "ca.pem"}, "upstream_ca needs upstream_tls"),
    "cert without key": (
        {"upstream_tls": True, "upstream_cert": "c.pem"},
        "needs both --upstream-cert and --upstream-key",
    ),
    "server name not a name": (
        {"upstream_tls": True, "upstream_server_name": "a b"},
        "upstream_server_name must be a DNS name",
    ),
}


@pytest.mark.parametrize("case", CONFIG_MISTAKES)
def test_config_mistakes(case):
    more, message = CONFIG_MISTAKES[case]
    with pytest.raises(ConfigError, match=message):
        Config(upstreams=("127.0.0.1:1",), **more)


@pytest.mark.parametrize("started", [False, True])
def test_a_connection_after_one_without_a_session_makes_a_full_handshake(started):
    # The connection before never finished its handshake (it failed, or is
    # still under way): it has no session to offer, and the next one is made.
    context = origin_tls.OriginContext(ssl.PROTOCOL_TLS_CLIENT)
    first = context.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="origin.test")
    if started:
        with pytest.raises(ssl.SSLWantReadError):
            first.do_handshake()
    second = context.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="origin.test")
    assert context.saved is None and second.session_reused is False


class CuttingOrigin(asyncio.Protocol):
    """Answers a request with a head promising 100 bytes and 10 of them in
    one record, then drops the connection without close_notify."""

    def connection_made(self, transport):
        self.transport = transport
        self.seen = b""

    def data_received(self, data):
        self.seen += data
        if b"\r\n\r\n" in self.seen:
            self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n" + b"x" * 10)
            self.transport.abort()


@pytest.fixture(scope="module")
def cutting_pki(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("cutting-origin")
    ca = make_ca(tmp)
    return str(ca[0]), issue(ca, tmp, "origin", "IP:127.0.0.1")


@MODES
def test_origin_dropping_tls_mid_body_cuts_the_client_off(cutting_pki, io, loop_name):
    # The stream's end without close_notify is no end of the body: the
    # client gets what came and then the end of its connection, never a
    # response that looks whole.
    ca, (cert, key) = cutting_pki

    async def main():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        loop = asyncio.get_running_loop()
        origin = await loop.create_server(CuttingOrigin, "127.0.0.1", 0, ssl=context)
        port = origin.sockets[0].getsockname()[1]
        config = Config(
            upstreams=(f"127.0.0.1:{port}",),
            listen=("127.0.0.1:0",),
            pool=1,
            upstream_tls=True,
            upstream_ca=ca,
            io=io,
        )
        try:
            async with EdgeServer(config) as server:
                return await get_to_the_end(server.addresses[0].port)
        finally:
            origin.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        answer, reset = runner.run(asyncio.wait_for(main(), 60))
    # The proxy ends the client's connection with a reset, which may take
    # bytes the client had not read yet with it: what came is a prefix of
    # the head and the 10 bytes, never the 100 the head promised.
    whole = b"HTTP/1.1 200 "
    assert answer[: len(whole)] == whole[: len(answer)], answer
    head, _, body = answer.partition(b"\r\n\r\n")
    assert body == b"x" * len(body) and len(body) <= 10, answer
    assert reset or body == b"x" * 10, answer


async def get_to_the_end(port: int) -> tuple[bytes, bool]:
    """One request; what came until the end or the reset, and whether it
    was a reset."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET / HTTP/1.1\r\nhost: origin\r\n\r\n")
    got = b""
    try:
        while chunk := await reader.read(65536):
            got += chunk
    except ConnectionResetError:
        return got, True
    finally:
        writer.close()
    return got, False


def tls_version(transport) -> str | None:
    """The TLS version of a transport of either io, None on plain TCP."""
    cipher = transport.get_extra_info("cipher")
    return None if cipher is None else cipher[1]


@MODES
def test_https_and_plain_origins_in_one_upstream_list(origins, io, loop_name):
    """Without --upstream-tls, an origin written https:// is reached over TLS
    (verified as every TLS origin is) and the others over plain TCP, each by
    its own route; a route may name the TLS origin by its HOST:PORT."""

    async def main():
        plain = await start_origin()
        plain_port = plain.sockets[0].getsockname()[1]
        config = Config(
            upstreams=(f"https://127.0.0.1:{origins.good}", f"127.0.0.1:{plain_port}"),
            routes=[
                Route(path="/tls", upstreams=(f"127.0.0.1:{origins.good}",)),
                Route(path="/", upstreams=(f"127.0.0.1:{plain_port}",)),
            ],
            listen=("127.0.0.1:0",),
            upstream_ca=origins.ca,
            pool=1,
            io=io,
        )
        try:
            async with EdgeServer(config) as server:
                port = server.addresses[0].port
                answers = [await get(port, "/tls"), await get(port, "/")]
                by_origin = {
                    pool.address.written: {
                        (type(e.transport).__name__, tls_version(e.transport)) for e in pool.open
                    }
                    for pool in server.pools.pools
                }
                return answers, by_origin
        finally:
            plain.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        (over_tls, over_tcp), by_origin = runner.run(asyncio.wait_for(main(), 120))
    assert over_tls.startswith(b"HTTP/1.1 200 ") and over_tls.endswith(HELLO), over_tls
    assert over_tcp.startswith(b"HTTP/1.1 200 ") and over_tcp.endswith(GREETING), over_tcp
    tls_side, plain_side = by_origin.values()
    assert {version for _, version in tls_side} <= {"TLSv1.2", "TLSv1.3"} and tls_side
    assert {version for _, version in plain_side} == {None}
    native = {"SocketTransport"} if io == "native" else set()
    assert {kind for kind, _ in tls_side | plain_side} & {"SocketTransport"} == native
