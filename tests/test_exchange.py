"""Whole exchanges through the native proxy, on real loopback sockets.

One event loop drives everything: a listening server of EdgeProtocol, origin
connections made with UpstreamConnection to a scripted origin (whose
bytes the test controls exactly), and raw clients.
"""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import gzip
import http.client
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from rig import loopback
from rig.exchange import (
    CHUNKED_HEAD,
    OK_HEAD,
    PROTOCOL_ERROR,
    QUIET,
    TERMINATED,
    Proxy,
    echo_target,
    echoed,
    forwarded,
    request,
)
from rig.loopback import (
    ONE_LOOP,
    TIMEOUT,
    VIA,
    Reply,
    run_on_each_loop as run,  # noqa: F401  (a fixture)
    scripted,
)
from rig.processes import free_port

# The exchange, not the transport, is what these scenarios test: one loop kind.
LOOP_KINDS = ONE_LOOP


def run_default(main, *args):
    return loopback.run(main, *args)


@dataclasses.dataclass
class Case:
    id: str
    request: bytes
    reply: Reply
    origin_gets: bytes
    client_gets: bytes
    client_closed: bool
    origin_closed: bool  # the origin connection ended (either side)
    requests: int  # responses completed for the entry
    healthy: int  # 0 once a failure was counted (eject_failures is 1)
    cut_off: bool = False  # the client connection ends with a reset


def ok_case(
    id, reply, client_gets, *, req=None, origin_gets=None, client_closed=False, origin_closed=False
):
    req = req if req is not None else request()
    return Case(
        id,
        req,
        reply,
        origin_gets if origin_gets is not None else forwarded(),
        client_gets,
        client_closed,
        origin_closed,
        1,
        1,
    )


def head_failure(id, *pieces):
    return Case(id, request(), Reply(pieces), forwarded(), PROTOCOL_ERROR, True, True, 0, 0)


# Chunked bodies at their limits, relayed whole; and one step past each,
# cut off after the part relayed so far.
SIZE_LINE_8192 = b"1;" + b"e" * 8188 + b"\r\n"
CHUNKS_4096 = b"1\r\na\r\n" * 4096
TRAILERS_128 = b"".join(b"X-T%d: v\r\n" % i for i in range(128))
LIMIT_BODIES = [
    ("chunk-size line of 8192 bytes", SIZE_LINE_8192 + b"a\r\n0\r\n\r\n"),
    ("4096 chunks", CHUNKS_4096 + b"0\r\n\r\n"),
    ("128 trailer lines", b"0\r\n" + TRAILERS_128 + b"\r\n"),
]
OVER_LIMIT_BODIES = [
    ("chunk-size line of 8193 bytes", b"1;e" + SIZE_LINE_8192[2:] + b"a\r\n0\r\n\r\n", b""),
    ("4097 chunks", CHUNKS_4096 + b"1\r\na\r\n0\r\n\r\n", CHUNKS_4096),
    ("129 trailer lines", b"0\r\n" + TRAILERS_128 + b"X-Last: v\r\n\r\n", b"0\r\n" + TRAILERS_128),
    (
        "trailer section above 65536 bytes",
        b"0\r\nX-Big: " + b"v" * 65520 + b"\r\n" + b"X-More: 1\r\n\r\n",
        b"0\r\nX-Big: " + b"v" * 65520 + b"\r\n",
    ),
    ("chunk size above the largest", b"800000000000000\r\nab", b""),
]

KEEP_ALIVE_10 = request(version="1.0", fields=b"Connection: keep-alive\r\n")

CASES = [
    ok_case(
        "length body in pieces",
        Reply((OK_HEAD + b"Content-Length: 5\r\n\r\n", b"he", b"llo")),
        OK_HEAD + b"content-length: 5\r\n\r\nhello",
    ),
    ok_case(
        "worked example: origin closes, client stays",
        Reply(
            (
                OK_HEAD + b"Content-Type: text/plain\r\nConnection: close, X-Trace\r\n"
                b"X-Trace: abc\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\n\r\nhello",
            )
        ),
        OK_HEAD + b"content-type: text/plain\r\ncontent-length: 5\r\n\r\nhello",
        origin_closed=True,
    ),
    ok_case(
        "worked example: body until close",
        Reply((OK_HEAD + b"Date: x\r\n\r\n", b"all of ", b"it"), close=True),
        OK_HEAD + b"date: x\r\nconnection: close\r\n\r\nall of it",
        client_closed=True,
        origin_closed=True,
    ),
    ok_case(
        "request body forwarded",
        Reply((b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",)),
        b"HTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n",
        req=request("POST", "/form?a=1", body=b"k=v&x=y"),
        origin_gets=forwarded("POST", "/form?a=1", body=b"k=v&x=y"),
    ),
    ok_case(
        "interim heads relayed",
        Reply(
            (
                b"HTTP/1.1 100 Continue\r\n\r\n",
                b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
                OK_HEAD + b"Content-Length: 2\r\n\r\nok",
            )
        ),
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </s.css>\r\n\r\n"
        + OK_HEAD
        + b"content-length: 2\r\n\r\nok",
    ),
    ok_case(
        "chunked relayed byte for byte",
        Reply(
            (
                CHUNKED_HEAD,
                b'5;name="v"\r\nhel',
                b"lo\r\n",
                b"0000A\r\n0123456789\r\n",
                b"0\r\nX-Checksum: 1\r\n\r\n",
            )
        ),
        OK_HEAD + b'transfer-encoding: chunked\r\n\r\n5;name="v"\r\nhello\r\n'
        b"0000A\r\n0123456789\r\n0\r\nX-Checksum: 1\r\n\r\n",
    ),
    ok_case(
        "HTTP/1.0 client gets chunk data alone, then close",
        Reply((CHUNKED_HEAD + b"3;e=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",)),
        OK_HEAD + b"connection: close\r\n\r\nabcde",
        req=KEEP_ALIVE_10,
        client_closed=True,
    ),
    ok_case(
        "HTTP/1.0 client gets no interim head",
        Reply((b"HTTP/1.1 100 Continue\r\n\r\n", OK_HEAD + b"Content-Length: 2\r\n\r\nok")),
        OK_HEAD + b"content-length: 2\r\n\r\nok",
        req=KEEP_ALIVE_10,
    ),
    ok_case(
        "204 without body",
        Reply((b"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",)),
        b"HTTP/1.1 204 No Content\r\nx-a: 1\r\n\r\n",
    ),
    ok_case(
        "304 keeps content-length, no body",
        Reply((b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",)),
        b"HTTP/1.1 304 Not Modified\r\ncontent-length: 10\r\n\r\n",
    ),
    ok_case(
        "HEAD keeps content-length, no body",
        Reply((OK_HEAD + b"Content-Length: 100\r\n\r\n",)),
        OK_HEAD + b"content-length: 100\r\n\r\n",
        req=request("HEAD"),
        origin_gets=forwarded("HEAD"),
    ),
    ok_case(
        "HEAD with chunked, no body",
        Reply((CHUNKED_HEAD,)),
        OK_HEAD + b"\r\n",
        req=request("HEAD"),
        origin_gets=forwarded("HEAD"),
    ),
    ok_case(
        "client asks to close",
        Reply((OK_HEAD + b"Content-Length: 2\r\n\r\nok",)),
        OK_HEAD + b"content-length: 2\r\nconnection: close\r\n\r\nok",
        req=request(fields=b"Connection: close\r\n"),
        client_closed=True,
    ),
    ok_case(
        "bytes beyond the response close the origin connection",
        Reply((OK_HEAD + b"Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\nstray",)),
        OK_HEAD + b"content-length: 2\r\n\r\nok",
        origin_closed=True,
    ),
    head_failure("status 101", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"),
    head_failure("no status code", b"garbage\r\n\r\n"),
    head_failure(
        "content-length with chunked",
        OK_HEAD + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
    ),
    head_failure("control byte in reason", b"HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n"),
    head_failure(
        "bare CR in a field line", OK_HEAD + b"X-A: 1\rX-B: 2\r\nContent-Length: 0\r\n\r\n"
    ),
    head_failure("head too long", OK_HEAD + b"X-Big: " + b"a" * 70000),
    Case(
        "interim head, then a malformed head",
        request(),
        Reply((b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 20x OK\r\n\r\n")),
        forwarded(),
        b"HTTP/1.1 100 Continue\r\n\r\n" + PROTOCOL_ERROR,
        True,
        True,
        0,
        0,
    ),
    Case(
        "body failure: bad chunk size",
        request(),
        Reply((CHUNKED_HEAD, b"zz\r\n")),
        forwarded(),
        OK_HEAD + b"transfer-encoding: chunked\r\n\r\n",
        True,
        True,
        0,
        1,
        True,
    ),
    Case(
        "body failure: chunk data without CR LF",
        request(),
        Reply((CHUNKED_HEAD, b"3\r\nabcXY")),
        forwarded(),
        OK_HEAD + b"transfer-encoding: chunked\r\n\r\n3\r\nabc",
        True,
        True,
        0,
        1,
        True,
    ),
    Case(
        "body failure: bare LF in trailers",
        request(),
        Reply((CHUNKED_HEAD, b"0\r\nX-T: 1\n\r\n")),
        forwarded(),
        OK_HEAD + b"transfer-encoding: chunked\r\n\r\n0\r\n",
        True,
        True,
        0,
        1,
        True,
    ),
    *(
        ok_case(
            f"body limit reached: {name}",
            Reply((CHUNKED_HEAD, body)),
            OK_HEAD + b"transfer-encoding: chunked\r\n\r\n" + body,
        )
        for name, body in LIMIT_BODIES
    ),
    *(
        Case(
            f"body limit passed: {name}",
            request(),
            Reply((CHUNKED_HEAD, body)),
            forwarded(),
            OK_HEAD + b"transfer-encoding: chunked\r\n\r\n" + relayed,
            True,
            True,
            0,
            1,
            True,
        )
        for name, body, relayed in OVER_LIMIT_BODIES
    ),
    Case(
        "origin lost before the head",
        request(),
        Reply((), close=True),
        forwarded(),
        TERMINATED,
        True,
        True,
        0,
        0,
    ),
    Case(
        "origin lost inside the head",
        request(),
        Reply((OK_HEAD + b"Conte",), close=True),
        forwarded(),
        TERMINATED,
        True,
        True,
        0,
        0,
    ),
    Case(
        "origin lost mid-body",
        request(),
        Reply((OK_HEAD + b"Content-Length: 10\r\n\r\nabc",), close=True),
        forwarded(),
        OK_HEAD + b"content-length: 10\r\n\r\nabc",
        True,
        True,
        0,
        0,
        True,
    ),
    Case(
        "origin lost mid-chunk",
        request(),
        Reply((CHUNKED_HEAD + b"5\r\nab",), close=True),
        forwarded(),
        OK_HEAD + b"transfer-encoding: chunked\r\n\r\n5\r\nab",
        True,
        True,
        0,
        0,
        True,
    ),
]


async def one_exchange(case: Case) -> None:
    async with Proxy(scripted(case.reply)) as proxy:
        client = await proxy.client()
        client.send(case.request)
        if case.cut_off:
            # The reset may overtake bytes still on their way: what arrives
            # is a prefix of what was relayed, then the error.
            got = await client.read_to_reset()
            assert case.client_gets.startswith(got)
        else:
            if case.client_closed:
                got = await client.read_to_eof()
            else:
                got = await client.read(len(case.client_gets))
            assert got == case.client_gets
        origin = proxy.origin.conns[0]
        if case.origin_closed:
            await asyncio.wait_for(origin.ended.wait(), TIMEOUT)
        if not case.client_closed:
            assert await client.is_open()
        assert origin.ended.is_set() == case.origin_closed
        assert bytes(origin.received) == case.origin_gets
        stats = await proxy.settled(
            requests=case.requests, healthy=case.healthy, connections=0 if case.origin_closed else 1
        )
        assert stats == {
            "upstreams": 1,
            "healthy": case.healthy,
            "inflight": 0,
            "requests": case.requests,
            "connections": 0 if case.origin_closed else 1,
            "waiting": 0,
        }
        assert proxy.lost == ([0] if case.origin_closed else [])
        assert len(proxy.origin.conns) == 1


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_exchange(run, case):
    run(one_exchange, case)


# ---- keep-alive, pipelining and hand-over -------------------------------------


async def keep_alive_and_pipelining() -> None:
    async with Proxy(echo_target) as proxy:
        client = await proxy.client()
        for i in range(20):
            client.send(request(target=f"/seq/{i}"))
            target = f"/seq/{i}".encode()
            assert await client.read(len(echoed(target))) == echoed(target)
        targets = [f"/pipe/{i}".encode() for i in range(20)]
        client.send(b"".join(request(target=t.decode()) for t in targets))
        expected = b"".join(echoed(t) for t in targets)
        assert await client.read(len(expected)) == expected
        assert await client.is_open()
        # One origin connection carried every request, one at a time, in order.
        assert len(proxy.origin.conns) == 1
        assert [r.split(b" ", 2)[1] for r in proxy.origin.requests] == [
            f"/seq/{i}".encode() for i in range(20)
        ] + targets
        stats = await proxy.settled(requests=40)
        assert stats["requests"] == 40 and stats["connections"] == 1


def test_keep_alive_and_pipelining(run):
    run(keep_alive_and_pipelining)


async def waiter_served_when_connection_frees() -> None:
    release = asyncio.Event()

    def respond(req: bytes) -> Reply:
        reply = echo_target(req)
        if b"/first" in req:
            reply.hold = release
        return reply

    async with Proxy(respond) as proxy:
        first, second = await proxy.client(), await proxy.client()
        first.send(request(target="/first"))
        await proxy.settled(inflight=1, waiting=0)
        second.send(request(target="/second"))
        stats = await proxy.settled(inflight=1, waiting=1)
        assert (stats["inflight"], stats["waiting"]) == (1, 1)
        assert len(proxy.origin.requests) == 1
        release.set()
        assert await first.read(len(echoed(b"/first"))) == echoed(b"/first")
        assert await second.read(len(echoed(b"/second"))) == echoed(b"/second")
        stats = await proxy.settled(requests=2)
        assert stats["requests"] == 2 and stats["connections"] == 1
        assert len(proxy.origin.conns) == 1


def test_waiter_served_when_connection_frees(run):
    run(waiter_served_when_connection_frees)


async def client_leaving_mid_response() -> None:
    rest = asyncio.Event()

    def respond(req: bytes) -> Reply:
        if b"/big" in req:
            return Reply((OK_HEAD + b"Content-Length: 6\r\n\r\nabc", rest, b"d", b"ef"))
        return echo_target(req)

    async with Proxy(respond) as proxy:
        leaver = await proxy.client()
        leaver.send(request(target="/big"))
        head = OK_HEAD + b"content-length: 6\r\n\r\nabc"
        assert await leaver.read(len(head)) == head
        leaver.reset()
        await asyncio.sleep(QUIET)
        rest.set()
        # The client is found gone at the next write: the rest of the
        # response has nobody to go to, so the connection is dropped (the
        # host replaces it through on_lost) and no failure is counted.
        await asyncio.wait_for(proxy.origin.conns[0].ended.wait(), TIMEOUT)
        stats = await proxy.settled(connections=0)
        assert (stats["requests"], stats["healthy"], stats["inflight"]) == (0, 1, 0)
        assert proxy.lost == [0]
        assert proxy.table.counters()["clients_lost_while_bound"] == 1
        await proxy.connect_origin()
        nxt = await proxy.client()
        nxt.send(request(target="/next"))
        assert await nxt.read(len(echoed(b"/next"))) == echoed(b"/next")
        assert len(proxy.origin.conns) == 2
        assert (await proxy.settled(requests=1))["requests"] == 1


def test_client_leaving_mid_response_drops_its_connection(run):
    run(client_leaving_mid_response)


async def client_gone_at_interim_head() -> None:
    interim, final = asyncio.Event(), asyncio.Event()

    def respond(req: bytes) -> Reply:
        if req.startswith(b"HEAD"):
            return Reply(
                (
                    b"HTTP/1.1 103 Early Hints\r\n\r\n",
                    final,
                    OK_HEAD + b"Content-Length: 1000\r\n\r\n",
                ),
                hold=interim,
            )
        return echo_target(req)

    async with Proxy(respond) as proxy:
        leaver = await proxy.client()
        leaver.send(request("HEAD", "/h"))
        await proxy.settled(inflight=1)
        # The client is found gone when the interim head is written to it:
        # its connection is dropped then, without waiting for the final head.
        leaver.reset()
        await asyncio.sleep(QUIET)
        interim.set()
        stats = await proxy.settled(connections=0)
        assert (stats["requests"], stats["healthy"], stats["inflight"]) == (0, 1, 0)
        assert proxy.lost == [0]
        final.set()
        await proxy.connect_origin()
        nxt = await proxy.client()
        nxt.send(request(target="/after"))
        assert await nxt.read(len(echoed(b"/after"))) == echoed(b"/after")


def test_client_gone_at_an_interim_head_drops_its_connection(run):
    run(client_gone_at_interim_head)


async def stray_bytes_not_handed_to_waiter() -> None:
    release = asyncio.Event()

    def respond(req: bytes) -> Reply:
        if b"/first" in req:
            stray = OK_HEAD + b"Content-Length: 5\r\n\r\nWRONG"
            return Reply((echoed(b"/first") + stray,), hold=release)
        return echo_target(req)

    async with Proxy(respond) as proxy:
        first, second = await proxy.client(), await proxy.client()
        first.send(request(target="/first"))
        await proxy.settled(inflight=1)
        second.send(request(target="/second"))
        await proxy.settled(inflight=1, waiting=1)
        release.set()
        assert await first.read(len(echoed(b"/first"))) == echoed(b"/first")
        # The connection carried bytes beyond its response: it is closed, not
        # handed to the waiting client, which waits for the next connection.
        await asyncio.wait_for(proxy.origin.conns[0].ended.wait(), TIMEOUT)
        stats = await proxy.settled(connections=0, waiting=1)
        assert (stats["connections"], stats["waiting"], stats["requests"]) == (0, 1, 1)
        await proxy.connect_origin()
        assert await second.read(len(echoed(b"/second"))) == echoed(b"/second")
        assert await first.is_open() and await second.is_open()


def test_stray_bytes_are_not_handed_to_a_waiting_client(run):
    run(stray_bytes_not_handed_to_waiter)


async def unsolicited_bytes_on_idle_connection() -> None:
    async with Proxy(echo_target, origin_conns=2) as proxy:
        client = await proxy.client()
        client.send(request(target="/a"))
        assert await client.read(len(echoed(b"/a"))) == echoed(b"/a")
        # The origin volunteers a 408 on the idle connection that served /a.
        # It answers no request: the connection is taken out of service
        # rather than the 408 reaching the next client.
        used = next(c for c in proxy.origin.conns if c.received)
        used.writer.write(b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n")
        await asyncio.wait_for(used.ended.wait(), TIMEOUT)
        assert used.proxy_closed
        stats = await proxy.settled(connections=1)
        assert stats["connections"] == 1 and stats["healthy"] == 1
        assert proxy.lost == [0]
        client.send(request(target="/b"))
        assert await client.read(len(echoed(b"/b"))) == echoed(b"/b")
        other = next(c for c in proxy.origin.conns if c is not used)
        assert other.received == forwarded(target="/b")


def test_unsolicited_bytes_on_idle_connection(run):
    run(unsolicited_bytes_on_idle_connection)


async def ejection_after_malformed_heads() -> None:
    async with Proxy(
        lambda req: Reply((b"HTTP/1.1 2 broken\r\n\r\n",)), origin_conns=3, eject_failures=3
    ) as proxy:
        for expected_healthy in (1, 1, 0):
            client = await proxy.client()
            client.send(request())
            assert await client.read_to_eof() == PROTOCOL_ERROR
            stats = await proxy.settled(healthy=expected_healthy)
            assert stats["healthy"] == expected_healthy
        assert stats["requests"] == 0
        assert proxy.lost == [0, 0, 0]


def test_ejection_after_malformed_heads(run):
    run(ejection_after_malformed_heads)


# ---- no leak --------------------------------------------------------------------


def live_objects() -> dict[str, int]:
    gc.collect()
    counts = {"EdgeProtocol": 0, "UpstreamConnection": 0}
    for obj in gc.get_objects():
        name = type(obj).__name__
        if name in counts:
            counts[name] += 1
    return counts


async def many_exchanges() -> None:
    def respond(req: bytes) -> Reply:
        if b"/chunked" in req:
            return Reply((CHUNKED_HEAD + b"3\r\nabc\r\n0\r\n\r\n",))
        if b"/bad" in req:
            return Reply((b"HTTP/1.1 099 low\r\n\r\n",))
        return echo_target(req)

    async with Proxy(respond, origin_conns=4, eject_failures=1_000_000) as proxy:

        async def one_client(n: int) -> None:
            client = await proxy.client()
            targets = [f"/k/{n}/{i}" for i in range(8)]
            client.send(b"".join(request(target=t) for t in targets))
            expected = b"".join(echoed(t.encode()) for t in targets)
            assert await client.read(len(expected)) == expected
            client.send(request(target="/chunked"))
            await client.read(
                len(OK_HEAD + b"transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
            )
            await client.close()
            proxy.clients.remove(client)

        async def replace_lost() -> None:
            while proxy.stats()["connections"] < 4:
                await proxy.connect_origin()

        async def failing_client() -> None:
            client = await proxy.client()
            client.send(request(target="/bad"))
            assert await client.read_to_eof() == PROTOCOL_ERROR
            await client.close()
            proxy.clients.remove(client)

        async def rounds(count: int) -> None:
            for r in range(count):
                await asyncio.gather(*(one_client(r * 10 + i) for i in range(10)))
                await failing_client()
                await replace_lost()
                # The origin's own records are not the proxy's to free.
                proxy.origin.requests.clear()
                proxy.origin.conns[:] = [c for c in proxy.origin.conns if not c.ended.is_set()]
                for c in proxy.origin.conns:
                    c.received.clear()

        await rounds(3)
        for _ in range(10):
            await asyncio.sleep(0)
        base_objects = live_objects()
        base_blocks = sys.getallocatedblocks()
        await rounds(30)  # 300 clients, 2730 exchanges, 30 of them failures
        for _ in range(10):
            await asyncio.sleep(0)
        assert live_objects() == base_objects
        grown = sys.getallocatedblocks() - base_blocks
        # Less than one block per exchange: the allocator's own noise, not a
        # leak of any per-exchange object.
        assert grown < 2730, f"{grown} blocks more after 2730 exchanges"


def test_no_leak_after_thousands_of_exchanges():
    run_default(many_exchanges)


# ---- interoperability with nginx --------------------------------------------

NGINX = shutil.which("nginx") or next(
    (p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None
)

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    keepalive_requests 1000;
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port};
        location = /hello {{ return 200 "conn=$connection req=$connection_requests\\n"; }}
        location = /post {{ return 201 "got $content_length bytes\\n"; }}
        location = /chunked {{
            gzip on;
            gzip_types text/plain;
            gzip_min_length 0;
            gzip_proxied any;  # the proxy adds Via
            return 200 "{chunked_body}";
        }}
    }}
}}
"""
CHUNKED_BODY = "many words " * 200


@pytest.fixture
def nginx(tmp_path):
    if NGINX is None:
        pytest.skip("nginx is not installed")
    port = free_port()  # reserved: no other test binds it before nginx does
    conf = tmp_path / "nginx.conf"
    conf.write_text(NGINX_CONF.format(d=tmp_path, port=port, chunked_body=CHUNKED_BODY))
    proc = subprocess.Popen(
        [NGINX, "-p", str(tmp_path), "-e", str(tmp_path / "error.log"), "-c", str(conf)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("nginx did not start: " + (tmp_path / "error.log").read_text())
                time.sleep(0.05)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def http_client_session(port: int) -> list[tuple[int, dict, bytes, bool]]:
    """GET, POST with a body, a chunked (gzip) response, GET again: one
    client connection throughout."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    results = []
    try:
        for method, path, body, fields in (
            ("GET", "/hello", None, {}),
            ("POST", "/post", b"x" * 3000, {"Content-Type": "application/octet-stream"}),
            ("GET", "/chunked", None, {"Accept-Encoding": "gzip"}),
            ("GET", "/hello", None, {}),
        ):
            conn.request(method, path, body=body, headers=fields)
            sock = conn.sock
            resp = conn.getresponse()
            data = resp.read()
            results.append((resp.status, dict(resp.getheaders()), data, resp.chunked))
            assert conn.sock is sock, "the client connection was not kept"
    finally:
        conn.close()
    return results


async def nginx_interop(port: int) -> None:
    loop = asyncio.get_running_loop()
    table = UpstreamTable([b"nginx.test"], VIA, b"http", loop=loop)
    await loop.create_connection(lambda: UpstreamConnection(table, 0), "127.0.0.1", port)
    server = await loop.create_server(lambda: EdgeProtocol(table), "127.0.0.1", 0)
    try:
        results = await asyncio.to_thread(http_client_session, server.sockets[0].getsockname()[1])
        stats = table.stats()
    finally:
        table.close()
        server.close()
        await server.wait_closed()
    (s1, h1, b1, _), (s2, _, b2, _), (s3, h3, b3, chunked), (s4, _, b4, _) = results
    assert (s1, s2, s3, s4) == (200, 201, 200, 200)
    assert b2 == b"got 3000 bytes\n"
    assert chunked and h3["transfer-encoding"] == "chunked" and h3["content-encoding"] == "gzip"
    assert gzip.decompress(b3).decode() == CHUNKED_BODY
    assert "connection" not in {k.lower() for k in h1}
    # One origin connection served all four requests, in turn.
    assert b4.split() == [b1.split()[0], b"req=4"]
    assert stats["requests"] == 4 and stats["connections"] == 1


def test_nginx_interop(run, nginx):
    run(nginx_interop, nginx)
