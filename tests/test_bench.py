"""The benchmark's own parts: the plain asyncio proxy (the floor) and the report."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import plain_proxy  # noqa: E402
import report  # noqa: E402

CHUNKED_BODY = b"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nx-trailer: t\r\n\r\n"


class Origin:
    """A loopback origin with one framing per path; records heads and connections."""

    def __init__(self) -> None:
        self.connections = 0
        self.heads: list[bytes] = []
        self.bodies: list[bytes] = []

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except asyncio.IncompleteReadError:
                    return
                self.heads.append(head)
                _, headers = await plain_proxy.read_head(_Feed(head))
                body = b""
                if plain_proxy.header(headers, "transfer-encoding"):
                    while len(body) < len(CHUNKED_BODY):
                        body += await reader.read(65536)
                self.bodies.append(body)
                path = head.split(b" ")[1]
                if path == b"/cl":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde")
                elif path == b"/chunked":
                    writer.write(
                        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKED_BODY
                    )
                elif path == b"/close":
                    writer.write(b"HTTP/1.1 200 OK\r\n\r\nuntil close")
                    await writer.drain()
                    writer.close()
                    return
                elif path == b"/echo":
                    writer.write(
                        b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
                    )
                await writer.drain()
        finally:
            writer.close()


def _Feed(data: bytes) -> asyncio.StreamReader:
    reader = asyncio.StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    return reader


async def _exchange(request: bytes, origin_up: bool = True) -> tuple[bytes, Origin]:
    origin = Origin()
    origin_server = await asyncio.start_server(origin.handle, "127.0.0.1", 0)
    origin_port = origin_server.sockets[0].getsockname()[1]
    if not origin_up:
        origin_server.close()
        await origin_server.wait_closed()
    proxy = plain_proxy.Proxy("127.0.0.1", origin_port)
    proxy_server = await asyncio.start_server(proxy.handle, "127.0.0.1", 0)
    try:
        reader, writer = await asyncio.open_connection(*proxy_server.sockets[0].getsockname()[:2])
        writer.write(request)
        await writer.drain()
        response = await asyncio.wait_for(reader.read(-1), 5)
        writer.close()
        await writer.wait_closed()
        return response, origin
    finally:
        proxy.close()
        proxy_server.close()
        origin_server.close()
        await proxy_server.wait_closed()
        await origin_server.wait_closed()


GET = b"GET %s HTTP/1.1\r\nHost: t\r\nConnection: %s\r\n\r\n"


@pytest.mark.parametrize(
    ("request_bytes", "expected", "origin_connections"),
    [
        # two requests on one client connection reuse one pooled origin connection
        (GET % (b"/cl", b"keep-alive") + GET % (b"/cl", b"close"), [b"abcde", b"abcde"], 1),
        (GET % (b"/chunked", b"close"), [b"transfer-encoding: chunked", CHUNKED_BODY], 1),
        (GET % (b"/close", b"keep-alive"), [b"Connection: close", b"until close"], 1),
        (
            b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            + CHUNKED_BODY,
            [CHUNKED_BODY],
            1,
        ),
    ],
    ids=["keep-alive-reuse", "chunked-response", "until-close-response", "chunked-request"],
)
def test_plain_proxy_relays_each_framing(request_bytes, expected, origin_connections):
    response, origin = asyncio.run(_exchange(request_bytes))
    assert response.startswith(b"HTTP/1.1 200 OK\r\n")
    for part in expected:
        assert part.lower() in response.lower()
    assert response.count(b"HTTP/1.1 200") == len(origin.heads)
    assert origin.connections == origin_connections
    for head in origin.heads:
        assert b"\r\nVia: 1.1 plain\r\n" in head and b"\r\nX-Forwarded-For: 127.0.0.1\r\n" in head
        assert b"Connection:" not in head
    if b"POST" in request_bytes:
        assert origin.bodies == [CHUNKED_BODY]


def test_plain_proxy_answers_502_when_the_origin_is_down():
    response, _ = asyncio.run(_exchange(GET % (b"/cl", b"close"), origin_up=False))
    assert response.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")


def _results(**rps):
    points = [
        {"name": "small-c64", "path": "/small", "connections": 64},
        {"name": "100m-c1", "path": "/100m", "connections": 1},
    ]

    def entry(value):
        if value is None:
            return {"status": "unavailable", "points": {}}
        point = {
            "rps": value,
            "mib_per_s": value / 100,
            "bytes": 1 << 30,
            "requests": 1000,
            "latency_us": {"p50": 100, "p99": 1000},
            "cpu_s_per_10k": 0.2,
            "cpu_us_per_req": 20.0,
            "cpu_s_per_gib": 1.0,
            "other_cpu_cores": 0.0,
        }
        return {
            "status": "ok",
            "points": {"small-c64": point, "100m-c1": dict(point)},
            "peak_rss_kib": 20480,
        }

    return {"points": points, "proxies": {name: entry(v) for name, v in rps.items()}}


def test_report_ratios_and_targets():
    results = _results(
        **{
            "pellix-uvloop": 60_000,
            "pellix-asyncio": None,
            "nginx": 50_000,
            "plain": 30_000,
            "direct": 100_000,
        }
    )
    text = report.tables(results)
    uvloop_row = next(
        row for row in text.splitlines() if row.startswith("pellix-uvloop") and "60000" in row
    )
    assert "1.20x" in uvloop_row and "0.60x" in uvloop_row  # x nginx, x direct
    assert any(
        row.startswith("pellix-asyncio") and "unavailable" in row for row in text.splitlines()
    )
    rows = {label: (measured, met) for label, measured, met in report.targets(results)}
    assert rows["pellix-uvloop >= 1.0x nginx req/s"] == ("1.20x", "yes")
    assert rows["pellix-uvloop >= 2.5x plain req/s"] == ("2.00x", "NO")
    assert rows["pellix-uvloop /100m >= 0.9x direct"] == ("0.60x", "NO")
    assert rows["pellix-uvloop proxy CPU <= 30 us/request"] == ("20.0 us", "yes")
    assert not any(label.startswith("pellix-asyncio") for label in rows)


# ---- bench/kernel_cost.py: the burst client and the strace summary --------------------


def test_burst_client_counts_every_answer_and_failure():
    import kernel_cost

    async def main():
        answered = 0

        async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            nonlocal answered
            await reader.readuntil(b"\r\n\r\n")
            answered += 1
            if answered % 5 == 0:  # every fifth: refused
                writer.write(b"HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n")
            elif answered % 7 == 0:  # every seventh: closed unanswered
                pass
            else:
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            await writer.drain()
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        try:
            port = server.sockets[0].getsockname()[1]
            return await kernel_cost.burst_client(port, 70, timeout=10)
        finally:
            server.close()
            await server.wait_closed()

    r = asyncio.run(main())
    refused, unanswered = 70 // 5, len([n for n in range(1, 71) if n % 5 and n % 7 == 0])
    assert (r["requests"], r["ok"], r["non_2xx"]) == (70, 70 - refused - unanswered, 70 - r["ok"])
    assert r["statuses"] == {"200": r["ok"], "503": refused}
    assert r["failures"] == {"IncompleteReadError": unanswered}


STRACE_SUMMARY = """\
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 40.00    0.004000           2      2000           recvfrom
 30.00    0.003000           3      1000       500 accept4
 30.00    0.003000           1      3000           epoll_wait
------ ----------- ----------- --------- --------- ----------------
100.00    0.010000           1      6000       500 total
"""


def test_strace_summary_is_read_with_and_without_errors():
    import kernel_cost

    assert kernel_cost.parse_strace(STRACE_SUMMARY) == {
        "recvfrom": 2000,
        "accept4": 1000,
        "epoll_wait": 3000,
        "total": 6000,
    }
