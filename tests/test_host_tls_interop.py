"""Real TLS clients against pellix-edge's native TLS (`--io native`), on both
loops: curl and openssl s_client with TLS 1.2 and 1.3 (ALPN http/1.1, session
resumption seen as "Reused", a stapled OCSP response), and Python's ssl
client resuming a session. The TLS events the proxy counted are in its stats."""

from __future__ import annotations

import asyncio
import logging
import shutil
import socket
import ssl
import subprocess

import pytest

from pellix.edge import Config, EdgeServer
from pellix.edge.demo import GREETING, start_origin
from pellix.edge.server import loop_factory
from rig.framing import final_response_end, frame
from rig.tls import self_signed

REQUEST = b"GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed(tmp_path_factory.mktemp("tls"))


def serve(loop_name, certificate, clients, **settings):
    """Runs `clients(port)` (a coroutine function) against a native TLS proxy;
    returns what it returned and the proxy's TLS counters."""
    cert, key = certificate

    async def main():
        origin = await start_origin()
        config = Config(
            upstreams=(f"127.0.0.1:{origin.sockets[0].getsockname()[1]}",),
            listen=("127.0.0.1:0",),
            tls_cert=cert,
            tls_key=key,
            pool=2,
            io="native",
            **settings,
        )
        try:
            async with EdgeServer(config) as server:
                result = await clients(server.addresses[0].port)
                return result, server.stats()["tls"]
        finally:
            origin.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        return runner.run(asyncio.wait_for(main(), 120))


async def command(*argv: str, stdin: bytes = b"") -> bytes:
    proc = await asyncio.create_subprocess_exec(
        *argv,
        stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT,
    )
    out, _ = await asyncio.wait_for(proc.communicate(stdin), 30)
    assert proc.returncode == 0, out[-800:]
    return out


LOOPS = pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])


def _kernel_lists_ktls() -> bool:
    with open("/proc/sys/net/ipv4/tcp_available_ulp") as available:
        return "tls" in available.read().split()


@LOOPS
@pytest.mark.parametrize("version", ["1.2", "1.3"])
@pytest.mark.parametrize("ktls", [False, True], ids=["user-space", "ktls"])
def test_curl(loop_name, certificate, version, ktls, caplog):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    caplog.set_level(logging.INFO, logger="pellix.edge")
    cert = str(certificate[0])

    async def clients(port):
        return await command(
            "curl",
            "-sS",
            "-v",
            "--max-time",
            "10",
            "--cacert",
            cert,
            f"--tlsv{version}",
            "--tls-max",
            version,
            f"https://localhost:{port}/",
            f"https://localhost:{port}/",  # the second on the same connection
        )

    out, counts = serve(loop_name, certificate, clients, tls_ktls=ktls)
    assert out.count(GREETING) == 2
    assert f"SSL connection using TLSv{version}".encode() in out
    assert b"ALPN: server accepted http/1.1" in out
    assert counts["handshakes"] == 1  # one connection for both requests
    assert counts["handshake_failures"] == counts["no_close_notify"] == 0
    # Where the kernel has no tls module, kTLS falls back: said once at start.
    if not ktls or not _kernel_lists_ktls():
        assert counts["ktls"] == 0
    noted = "--tls-ktls: the kernel does not list its tls module" in caplog.text
    assert noted == (ktls and not _kernel_lists_ktls())


@LOOPS
@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_openssl_s_client_resumes(loop_name, certificate, version, tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert = str(certificate[0])
    flag = "-tls1_2" if version == "1.2" else "-tls1_3"
    session = str(tmp_path / "session.pem")

    async def clients(port):
        base = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", flag, "-CAfile", cert]
        base += ["-servername", "localhost", "-alpn", "http/1.1", "-ign_eof"]
        # The response says close: s_client reads to the proxy's end, the
        # TLS 1.3 ticket included, then a second connection offers it.
        first = await command(*base, "-sess_out", session, stdin=REQUEST)
        second = await command(*base, "-sess_in", session, stdin=REQUEST)
        return first, second

    (first, second), counts = serve(loop_name, certificate, clients)
    for out in (first, second):
        assert GREETING in out
        assert b"ALPN protocol: http/1.1" in out
        assert b"Verify return code: 0 (ok)" in out
    assert f"New, TLSv{version}".encode() in first
    assert f"Reused, TLSv{version}".encode() in second
    assert (counts["handshakes"], counts["resumed"]) == (2, 1)


@LOOPS
def test_python_ssl_resumes_and_sends_sni(loop_name, certificate):
    cert = str(certificate[0])

    def one(port, context, session=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            tls.sendall(REQUEST)
            data = b""
            while final_response_end(data) is None:
                chunk = tls.recv(65536)
                assert chunk, data
                data += chunk
            response = frame(data, 0)
            assert (response.status, response.body) == (200, GREETING)
            assert tls.recv(65536) == b""  # the proxy's close_notify after connection: close
            return tls.session, tls.session_reused, tls.selected_alpn_protocol()

    async def clients(port):
        context = ssl.create_default_context(cafile=cert)
        context.set_alpn_protocols(["http/1.1"])
        session, reused, alpn = await asyncio.to_thread(one, port, context)
        assert (reused, alpn) == (False, "http/1.1")
        _, reused, _ = await asyncio.to_thread(one, port, context, session)
        return reused

    reused, counts = serve(loop_name, certificate, clients)
    assert reused is True
    assert (counts["handshakes"], counts["resumed"]) == (2, 1)


@pytest.fixture(scope="module")
def stapled(tmp_path_factory):
    """A certificate of a test CA and a good OCSP response for it, as
    `openssl ocsp` makes them: (cert, key, ca, response)."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    where = tmp_path_factory.mktemp("ocsp")

    def run(*argv):
        subprocess.run(["openssl", *argv], cwd=where, check=True, capture_output=True, timeout=60)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-days", "2", "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=ca")
    run("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
    (where / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run(
        "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-days", "1",
        "-CAcreateserial", "-out", "leaf.pem", "-extfile", "ext.cnf",
    )  # fmt: skip
    serial = subprocess.run(
        ["openssl", "x509", "-in", "leaf.pem", "-noout", "-serial"],
        cwd=where, check=True, capture_output=True, text=True,
    ).stdout.strip().split("=")[1]  # fmt: skip
    (where / "index.txt").write_text(f"V\t991231235959Z\t\t{serial}\tunknown\t/CN=localhost\n")
    run("ocsp", "-issuer", "ca.pem", "-cert", "leaf.pem", "-reqout", "req.der", "-no_nonce")
    run(
        "ocsp", "-index", "index.txt", "-rsigner", "ca.pem", "-rkey", "ca.key", "-CA", "ca.pem",
        "-reqin", "req.der", "-respout", "resp.der", "-ndays", "1",
    )  # fmt: skip
    return where / "leaf.pem", where / "leaf.key", where / "ca.pem", where / "resp.der"


@LOOPS
@pytest.mark.parametrize(
    "staple, shown",
    [(True, b"OCSP Response Status: successful"), (False, b"OCSP response: no response sent")],
    ids=["stapled", "none"],
)
def test_openssl_s_client_sees_the_stapled_ocsp_response(loop_name, stapled, staple, shown):
    cert, key, ca, response = stapled

    async def clients(port):
        argv = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", str(ca)]
        argv += ["-servername", "localhost", "-ign_eof", "-status"]
        return await command(*argv, stdin=REQUEST)

    settings = {"tls_ocsp": response} if staple else {}
    out, _ = serve(loop_name, (cert, key), clients, **settings)
    assert shown in out
    assert b"Verify return code: 0 (ok)" in out
    assert GREETING in out
