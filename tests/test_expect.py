"""Expect: 100-continue answered at the proxy, other expectations refused;
on loopback sockets (asyncio and uvloop) and with curl through pellix.edge."""

from __future__ import annotations

import asyncio
import dataclasses
import os
import re
import shutil

import pytest

from pellix.edge import Config, EdgeServer
from pellix.edge.demo import start_origin
from pellix.edge.server import loop_factory
from rig.exchange import OK_HEAD, Proxy, echo_target, echoed, forwarded, proxy_error, request
from rig.loopback import ONE_LOOP, run_on_each_loop as run  # noqa: F401  (a fixture)

# The exchange, not the transport, is what these scenarios test: one loop kind.
LOOP_KINDS = ONE_LOOP


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
EXPECT = b"Expect: 100-continue\r\n"


def error(line: bytes) -> bytes:
    return line + b"\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"


def split(message: bytes, body: bytes) -> tuple[bytes, bytes]:
    return message[: len(message) - len(body)], body


CHUNKED_HEAD = (
    b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n"
)


@dataclasses.dataclass
class Case:
    id: str
    head: bytes
    body: bytes  # sent only after what the client gets first
    first: bytes  # what the client gets before it sends the body; b"": nothing
    rest: bytes  # what it gets after the body
    origin_gets: bytes | None
    table_kw: dict = dataclasses.field(default_factory=dict)


CASES = [
    Case(
        "length body",
        *split(request("POST", "/u", fields=EXPECT, body=b"hello"), b"hello"),
        CONTINUE,
        echoed(b"/u"),
        forwarded("POST", "/u", body=b"hello"),
    ),
    Case(
        "chunked body",
        CHUNKED_HEAD,
        b"5\r\nhello\r\n0\r\n\r\n",
        CONTINUE,
        echoed(b"/c"),
        forwarded("PUT", "/c", body=b"hello"),
    ),
    Case(
        "no body: nothing to ask for", request(fields=EXPECT), b"", b"", echoed(b"/"), forwarded()
    ),
    Case(
        "zero length: nothing to ask for",
        request("POST", fields=EXPECT + b"Content-Length: 0\r\n"),
        b"",
        b"",
        echoed(b"/"),
        forwarded("POST").replace(b"test\r\n", b"test\r\ncontent-length: 0\r\n", 1),
    ),
    Case(
        "HTTP/1.0 client is not asked",
        *split(request("POST", "/u", version="1.0", fields=EXPECT, body=b"hello"), b"hello"),
        b"",
        OK_HEAD + b"content-length: 2\r\nconnection: close\r\n\r\n/u",
        forwarded("POST", "/u", body=b"hello"),
    ),
    Case(
        "another expectation",
        request("POST", fields=b"Expect: something-else\r\n"),
        b"",
        error(b"HTTP/1.1 417 Expectation Failed"),
        b"",
        None,
    ),
    Case(
        "100-continue among others",
        request("POST", fields=b"Expect: 100-continue, x=1\r\n", body=b"a")[:-1],
        b"",
        error(b"HTTP/1.1 417 Expectation Failed"),
        b"",
        None,
    ),
    Case(
        "too large: refused, not asked",
        *split(request("POST", fields=EXPECT, body=b"hello"), b"hello"),
        error(b"HTTP/1.1 413 Content Too Large"),
        b"",
        None,
        {"max_body": 4},
    ),
    Case(
        "no origin: refused, not asked",
        *split(request("POST", fields=EXPECT, body=b"hello"), b"hello"),
        proxy_error("destination_unavailable"),
        b"",
        None,
        {"origin_conns": 0},
    ),
    Case(
        "off: forwarded, not answered",
        *split(request("POST", "/u", fields=EXPECT, body=b"hello"), b"hello"),
        b"",
        echoed(b"/u"),
        forwarded("POST", "/u", fields=b"expect: 100-continue\r\n", body=b"hello"),
        {"expect_continue": False},
    ),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_expectation(run, case):
    async def main() -> None:
        kw = {"expect_continue": True} | case.table_kw
        async with Proxy(echo_target, **kw) as proxy:
            client = await proxy.client()
            client.send(case.head)
            if case.first:
                assert await client.read(len(case.first)) == case.first
            elif case.body:
                assert await client.is_open()  # nothing, and no 100, before the body
            if case.origin_gets is None:  # refused
                assert await client.read_to_eof() == b""
                assert proxy.origin.requests == []
                return
            client.send(case.body)
            assert await client.read(len(case.rest)) == case.rest
            assert proxy.origin.requests == [case.origin_gets]

    run(main)


# ---- curl through pellix.edge -------------------------------------------------------

UPLOAD = bytes(range(256)) * (2 * 1024 * 1024 // 256)  # 2 MiB: curl sends Expect


async def curl_upload(expect_continue: bool, tmp_path) -> tuple[float, str]:
    origin = await start_origin()
    port = origin.sockets[0].getsockname()[1]
    config = Config(
        upstreams=(f"127.0.0.1:{port}",),
        listen=("127.0.0.1:0",),
        pool=2,
        expect_continue=expect_continue,
    )
    payload, received = tmp_path / "upload.bin", tmp_path / "received.bin"
    payload.write_bytes(UPLOAD)
    async with EdgeServer(config) as server:
        (address,) = server.addresses
        curl = await asyncio.create_subprocess_exec(
            "curl",
            "-sS",
            "-v",
            "--max-time",
            "20",
            "--data-binary",
            f"@{payload}",
            "-o",
            str(received),
            "-w",
            "%{time_total}",
            f"http://{address}/echo",
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
            # A sanitizer preloaded into this interpreter is not curl's to load.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
        )
        try:
            out, err = await asyncio.wait_for(curl.communicate(), 30)
        finally:
            if curl.returncode is None:
                curl.kill()
                await curl.wait()
    origin.close()
    await origin.wait_closed()
    assert curl.returncode == 0, err.decode()
    assert received.read_bytes() == UPLOAD
    trace = err.decode()
    assert re.search(r"^> Expect: 100-continue", trace, re.M | re.I)
    return float(out), trace


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_upload_through_the_host(tmp_path):
    with asyncio.Runner(loop_factory=loop_factory("auto")) as runner:
        answered, trace = runner.run(curl_upload(True, tmp_path))
        assert "< HTTP/1.1 100 Continue" in trace
        stalled, trace = runner.run(curl_upload(False, tmp_path))
        assert "< HTTP/1.1 100 Continue" not in trace
    # Without the proxy's answer curl waits its one second before sending.
    assert stalled >= 0.9, (answered, stalled)
