"""HTTP/2 to clients through the real host in front of the demo origin: curl
with prior knowledge on an h2c listener, and curl over TLS choosing h2 by
ALPN (or http/1.1 on the same listener), on both io modes and both loops.
Each stream is one access record with protocol HTTP/2.0."""

from __future__ import annotations

import asyncio
import json
import os
import shutil

import pytest

from pellix.edge import Config, EdgeServer
from pellix.edge.demo import GREETING, start_origin
from pellix.edge.metrics import render_metrics
from pellix.edge.server import loop_factory
from rig.tls import self_signed

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")

LOOPS = pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
IO = pytest.mark.parametrize("io", ["native", "loop"])


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed(tmp_path_factory.mktemp("tls"))


def serve(loop_name, clients, *, listen, log, keep=None, **settings):
    """Runs `clients(port)` against the host in front of the demo origin;
    returns what it returned and the access records written."""

    async def main():
        origin = await start_origin()
        config = Config(
            upstreams=(f"127.0.0.1:{origin.sockets[0].getsockname()[1]}",),
            listen=(listen,),
            pool=2,
            access_log=log,
            access_log_format="json",
            **settings,
        )
        try:
            async with EdgeServer(config) as server:
                if keep is not None:
                    keep.append(server)
                return await clients(server.addresses[0].port)
        finally:
            origin.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        result = runner.run(asyncio.wait_for(main(), 120))
    return result, [json.loads(line) for line in log.read_text().splitlines()]


async def curl(*argv: str) -> str:
    proc = await asyncio.create_subprocess_exec(
        "curl",
        "-sS",
        "--max-time",
        "20",
        *argv,
        stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT,
    )
    out, _ = await asyncio.wait_for(proc.communicate(), 30)
    assert proc.returncode == 0, out[-800:]
    return out.decode("latin-1")


# (curl arguments after the URL's base, what the output ends with, method, status)
EXCHANGES = [
    (["{base}/"], GREETING.decode() + "200 2", "GET", 200),
    (["-d", "name=value", "{base}/echo"], "name=value200 2", "POST", 200),
    (
        ["-H", "transfer-encoding: chunked", "-d", "chunked body", "{base}/echo"],
        "chunked body200 2",
        "POST",
        200,
    ),
    (["-I", "{base}/"], "200 2", "HEAD", 200),
    (["{base}/status/404"], "404 2", "GET", 404),
]


def run_exchanges(base: str, extra: list[str]):
    async def clients(port):
        outs = []
        for args, _end, _method, _status in EXCHANGES:
            argv = [a.format(base=base.format(port=port)) for a in args]
            outs.append(await curl(*extra, "-w", "%{http_code} %{http_version}", *argv))
        return outs

    return clients


def check(outs, records):
    for out, (_args, end, _method, _status) in zip(outs, EXCHANGES, strict=True):
        assert out.endswith(end), out
    assert [(r["method"], r["status"], r["protocol"]) for r in records] == [
        (method, status, "HTTP/2.0") for _a, _e, method, status in EXCHANGES
    ]


@LOOPS
@IO
def test_curl_prior_knowledge_on_an_h2c_listener(loop_name, io, tmp_path):
    exchanges = run_exchanges("http://127.0.0.1:{port}", ["--http2-prior-knowledge"])

    async def clients(port):
        outs = await exchanges(port)
        return outs, serving[0].stats()["h2"], render_metrics(serving[0].stats())

    serving: list = []
    (outs, h2, metrics), records = serve(
        loop_name,
        clients,
        listen="127.0.0.1:0,h2c",
        log=tmp_path / "access.log",
        io=io,
        keep=serving,
    )
    check(outs, records)
    # One connection a curl, counted as it begins; its streams when it ends
    # (the last one may not have yet).
    assert h2["connections"] == len(EXCHANGES)
    assert h2["streams"] >= len(EXCHANGES) - 1
    assert h2["floods"] == h2["protocol_errors"] == 0
    assert "pellix_edge_h2_connections_total" in metrics


@LOOPS
@IO
def test_curl_chooses_h2_by_alpn_and_http11_still_served(loop_name, io, certificate, tmp_path):
    cert, key = certificate
    base = "https://localhost:{port}"
    h2 = run_exchanges(base, ["--http2", "--cacert", str(cert)])

    async def clients(port):
        outs = await h2(port)
        http1 = await curl(
            "--http1.1",
            "--cacert",
            str(cert),
            "-w",
            " %{http_version}",
            f"https://localhost:{port}/",
        )
        return outs, http1

    (outs, http1), records = serve(
        loop_name,
        clients,
        listen="127.0.0.1:0",
        log=tmp_path / "access.log",
        io=io,
        tls_cert=cert,
        tls_key=key,
        http2=True,
    )
    check(outs, records[:-1])
    assert http1 == GREETING.decode() + " 1.1"
    assert records[-1]["protocol"] == "HTTP/1.1"


@IO
def test_without_http2_tls_offers_http11_only(io, certificate, tmp_path):
    cert, key = certificate

    async def clients(port):
        return await curl(
            "--http2", "--cacert", str(cert), "-w", " %{http_version}", f"https://localhost:{port}/"
        )

    out, records = serve(
        "asyncio",
        clients,
        listen="127.0.0.1:0",
        log=tmp_path / "access.log",
        io=io,
        tls_cert=cert,
        tls_key=key,
    )
    assert out == GREETING.decode() + " 1.1"
    assert records[0]["protocol"] == "HTTP/1.1"


@IO
def test_a_large_upload_through_a_small_window(io, tmp_path):
    body = os.urandom(700_000)
    upload = tmp_path / "upload.bin"
    upload.write_bytes(body)
    echoed = tmp_path / "echoed.bin"

    async def clients(port):
        return await curl(
            "--http2-prior-knowledge",
            "--data-binary",
            f"@{upload}",
            "-o",
            str(echoed),
            "-w",
            "%{http_code} %{http_version}",
            f"http://127.0.0.1:{port}/echo",
        )

    out, records = serve(
        "asyncio",
        clients,
        listen="127.0.0.1:0,h2c",
        log=tmp_path / "access.log",
        io=io,
        h2_window=16384,
        max_body=1 << 20,
    )
    assert out == "200 2"
    assert echoed.read_bytes() == body
    assert records[0]["received"] == len(body)
