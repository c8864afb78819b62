"""Faults on real loopback sockets: origins that close or reset in every
response state, clients that leave in every request state, a client that
never reads, a thousand clients queued behind one connection, and the
table's close() under load. Each case checks what the client gets, the
entry's counters (through stats()) and that the proxy is left clean."""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import hashlib
import resource
import sys

import pytest

from rig.loopback import (
    CLOSE,
    OK_RESPONSE,
    RESET,
    Forwarded,
    Proxy,
    error_bytes,
    run,
    wait_for,
)

GET = b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n"
HEAD_CL = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
HEAD_CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
RELAYED_CL = b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n"
RELAYED_CHUNKED = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
TERMINATED = error_bytes(502, "connection_terminated")

# Faults are the table's and the protocols', not a transport's: one loop, the
# driven one, so that time-outs and pauses pass without being waited for.
LOOP = "driven"


@pytest.fixture(autouse=True)
def no_unraisable(monkeypatch):
    """Errors reported with PyErr_WriteUnraisable fail the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    yield
    gc.collect()
    assert [f"{u.exc_value!r} in {u.object!r}" for u in seen] == []


# ---- the origin leaves in every response state ------------------------------


@dataclasses.dataclass(frozen=True)
class OriginExit:
    id: str
    state: int  # the connection's response state when the origin leaves
    sends: bytes  # what the origin sends before it leaves
    client_gets: bytes
    success: bool  # the exchange counts as completed (else a failure)
    client_open: bool = False  # the client connection stays open


ORIGIN_EXITS = [
    OriginExit("1-nothing", 1, b"", TERMINATED, False),
    OriginExit("1-partial-head", 1, b"HTTP/1.1 200 OK\r\nContent-", TERMINATED, False),
    OriginExit("2-length-body", 2, HEAD_CL + b"abc", RELAYED_CL + b"abc", False),
    OriginExit("3-chunk-size", 3, HEAD_CHUNKED + b"5", RELAYED_CHUNKED, False),
    OriginExit(
        "3-after-chunk", 3, HEAD_CHUNKED + b"2\r\nab\r\n", RELAYED_CHUNKED + b"2\r\nab\r\n", False
    ),
    OriginExit("4-chunk-data", 4, HEAD_CHUNKED + b"5\r\nhe", RELAYED_CHUNKED + b"5\r\nhe", False),
    OriginExit(
        "5-chunk-crlf", 5, HEAD_CHUNKED + b"5\r\nhello", RELAYED_CHUNKED + b"5\r\nhello", False
    ),
    OriginExit(
        "6-trailers",
        6,
        HEAD_CHUNKED + b"0\r\nX-T: 1\r\n",
        RELAYED_CHUNKED + b"0\r\nX-T: 1\r\n",
        False,
    ),
    OriginExit(
        "7-until-close",
        7,
        b"HTTP/1.1 200 OK\r\n\r\nall of it",
        b"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nall of it",
        True,
    ),
    OriginExit(
        "8-complete", 8, HEAD_CL + b"0123456789", RELAYED_CL + b"0123456789", True, client_open=True
    ),
]


async def origin_exit(case: OriginExit, how: str) -> None:
    async with Proxy(
        lambda r: [case.sends, 0.05, how], eject_failures=1, eject_seconds=60.0
    ) as proxy:
        client = await proxy.client()
        client.send(GET)
        if case.client_open:
            got = await asyncio.wait_for(client.reader.readexactly(len(case.client_gets)), 5)
            closed = False
        else:
            got, closed = await client.read_to_eof()
        assert got == case.client_gets
        assert closed != case.client_open
        stats = await proxy.settled(connections=0)
        assert proxy.lost == [0]  # on_lost told the host, once
        # A completed exchange clears the entry's failures; any other loss
        # counts one, which ejects at eject_failures=1.
        assert (stats["requests"], stats["healthy"]) == ((1, 1) if case.success else (0, 0))
        assert (stats["inflight"], stats["waiting"], stats["connections"]) == (0, 0, 0)
        if case.client_open:
            assert await client.read_to_eof(timeout=0.1) == (b"", False)


@pytest.mark.parametrize("how", [CLOSE, RESET])
@pytest.mark.parametrize("case", ORIGIN_EXITS, ids=lambda c: c.id)
def test_origin_leaves_in_every_response_state(case, how):
    run(origin_exit, case, how, loop=LOOP, limit=30)


# ---- the client leaves in every request state -------------------------------

POST_CL = b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"
POST_CHUNKED = b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"

CLIENT_EXITS = [
    # (request state when the client leaves, bytes it sent)
    (0, b"GET /x HTTP/1.1\r\nHo"),
    (1, POST_CL + b"abc"),
    (2, POST_CHUNKED + b"5"),
    (3, POST_CHUNKED + b"5\r\nhe"),
    (4, POST_CHUNKED + b"5\r\nhello"),
    (5, POST_CHUNKED + b"0\r\nX-T: 1\r\n"),
]


async def client_exit(sent: bytes, reset: bool) -> None:
    async with Proxy() as proxy:
        client = await proxy.client()
        client.send(sent)
        await asyncio.sleep(0.05)
        client.reset() if reset else client.shutdown()
        await asyncio.sleep(0.05)
        # Requests reach an origin only complete: nothing was sent, nothing
        # was bound, and the connection serves the next client at once.
        assert proxy.origin.requests == []
        stats = await proxy.settled()
        assert (stats["inflight"], stats["waiting"], stats["connections"]) == (0, 0, 1)
        next_client = await proxy.client()
        next_client.send(GET)
        assert [r.body for r in await next_client.read_responses(1)] == [b"ok"]
        assert proxy.origin.connections == 1
        assert (await proxy.settled(requests=1))["requests"] == 1


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
@pytest.mark.parametrize(
    ("state", "sent"), CLIENT_EXITS, ids=[f"state-{s}" for s, _ in CLIENT_EXITS]
)
def test_client_leaves_before_its_request_is_complete(state, sent, reset):
    run(client_exit, sent, reset, loop=LOOP, limit=30)


async def client_leaves_in_flight(reset: bool) -> None:
    """In flight, bound: the origin's answer is read to its end without a
    client, counted as a completed exchange, and the connection is reused."""
    answer = asyncio.Event()
    script = [answer, HEAD_CL + b"0123456789"]
    async with Proxy(lambda r: script if r.target == b"/x" else [OK_RESPONSE]) as proxy:
        client = await proxy.client()
        client.send(GET)
        await proxy.settled(inflight=1)
        client.reset() if reset else client.shutdown()
        await asyncio.sleep(0.05)
        answer.set()
        stats = await proxy.settled(requests=1)
        assert (stats["requests"], stats["inflight"], stats["connections"]) == (1, 0, 1)
        again = await proxy.client()
        again.send(b"GET /y HTTP/1.1\r\nHost: a\r\n\r\n")
        assert [r.body for r in await again.read_responses(1)] == [b"ok"]
        assert proxy.origin.connections == 1  # the same origin connection


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_client_leaves_while_its_request_is_at_the_origin(reset):
    run(client_leaves_in_flight, reset, loop=LOOP, limit=30)


async def client_leaves_queue(reset: bool) -> None:
    """In flight, waiting. The proxy stops reading a client once its request is
    complete, so a client that leaves the queue is noticed at the latest when
    its time-out fires: the 503 then goes nowhere, the queue empties, and its
    request never reaches the origin."""
    answer = asyncio.Event()
    async with Proxy(lambda r: [answer, OK_RESPONSE], queue_timeout=0.3) as proxy:
        first = await proxy.client()
        first.send(GET)
        await proxy.settled(inflight=1)
        waiting = await proxy.client()
        waiting.send(GET)
        await proxy.settled(inflight=1, waiting=1)
        waiting.reset() if reset else waiting.shutdown()
        stats = await proxy.settled(inflight=1, waiting=0)
        assert stats["waiting"] == 0
        answer.set()
        assert [r.body for r in await first.read_responses(1)] == [b"ok"]
        assert len(proxy.origin.requests) == 1
        assert (await proxy.settled(requests=1))["requests"] == 1


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_client_leaves_the_waiting_queue(reset):
    run(client_leaves_queue, reset, loop=LOOP, limit=30)


# ---- a client that never reads ----------------------------------------------

BIG = 64 << 20


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


async def client_never_reads() -> None:
    sent = 0
    body = bytes(range(256)) * (1 << 12)  # 1 MiB

    async def stream(writer: asyncio.StreamWriter) -> None:
        nonlocal sent
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
        for _ in range(BIG // len(body)):
            writer.write(body)
            await writer.drain()
            sent += len(body)

    async with Proxy(lambda r: [stream]) as proxy:
        client = await proxy.client()
        rss_before = rss_bytes()
        client.send(GET)
        await asyncio.sleep(1.0)
        # The client reads nothing: its transport stops the proxy's writes,
        # the proxy stops reading the origin, and the origin's writes stall.
        # What is in flight is bounded by socket buffers and the transports'
        # high-water marks, not by the size of the body; the proxy's memory
        # does not grow with it.
        stalled_at = sent
        assert stalled_at < BIG // 2, f"origin could send {stalled_at} bytes"
        assert rss_bytes() - rss_before < 16 << 20
        await asyncio.sleep(0.3)
        assert sent - stalled_at <= 1 << 20
        got = bytearray()
        async with asyncio.timeout(30):
            while len(got) < BIG + 40:
                chunk = await client.reader.read(1 << 20)
                assert chunk
                got += chunk
        head_end = got.index(b"\r\n\r\n") + 4
        assert len(got) - head_end == BIG
        whole = hashlib.sha256(body * (BIG // len(body))).digest()
        assert hashlib.sha256(got[head_end:]).digest() == whole
        assert (await proxy.settled(requests=1))["requests"] == 1


def test_client_that_never_reads_pauses_the_origin():
    run(client_never_reads, loop=LOOP, limit=60)


# ---- a thousand clients behind one connection -----------------------------------


def raise_fd_limit(need: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            pytest.skip(f"needs {need} file descriptors, the limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


async def thousand_queued(max_waiting: int) -> None:
    release = asyncio.Event()
    async with Proxy(
        lambda r: [release, OK_RESPONSE] if r.target == b"/first" else [OK_RESPONSE],
        queue_timeout=5.0,
        max_waiting=max_waiting,
    ) as proxy:
        first = await proxy.client()
        first.send(b"GET /first HTTP/1.1\r\nHost: a\r\n\r\n")
        await proxy.settled(inflight=1)
        clients = [await proxy.client() for _ in range(999)]
        for c in clients:
            c.send(GET)
        queued = min(999, max_waiting)
        await proxy.settled(inflight=1, waiting=queued)
        answers = await asyncio.gather(*(c.read_to_eof(timeout=20) for c in clients))
        timed_out = answers.count((error_bytes(503, "connection_timeout"), True))
        refused = answers.count((error_bytes(503, "connection_limit_reached"), True))
        assert (timed_out, refused) == (queued, 999 - queued)
        stats = await proxy.settled(inflight=1, waiting=0)
        assert stats["waiting"] == 0
        release.set()
        assert [r.body for r in await first.read_responses(1)] == [b"ok"]
        assert len(proxy.origin.requests) == 1  # nothing of the others reached it
        stats = await proxy.settled(requests=1)
        assert (stats["requests"], stats["connections"]) == (1, 1)


@pytest.mark.parametrize("max_waiting", [1024, 600])
def test_thousand_clients_queued_behind_one_connection(max_waiting):
    raise_fd_limit(4096)
    run(thousand_queued, max_waiting, loop=LOOP, limit=60)


# ---- a queue bounded by memory ------------------------------------------------------

# How the clients of a full queue leave it: their origin connection frees,
# their time-out passes, or they go away. Each way gives their memory back.
QUEUE_EXITS = ["served", "timed_out", "client_gone"]


async def memory_bounded_queue(leave: str) -> None:
    release = asyncio.Event()
    budget = 64 * 1024
    async with Proxy(
        lambda r: [release, OK_RESPONSE] if r.target == b"/first" else [OK_RESPONSE],
        queue_timeout=5.0,
        max_waiting=10_000,
        waiting_memory=budget,
    ) as proxy:
        first = await proxy.client()
        first.send(b"GET /first HTTP/1.1\r\nHost: a\r\n\r\n")
        await proxy.settled(inflight=1)
        clients = [await proxy.client() for _ in range(100)]
        for c in clients:
            c.send(GET)
        reads = {c: asyncio.create_task(c.read_response(timeout=20)) for c in clients}
        # Each client is queued or refused as its request arrives; the queue
        # holds what the budget allows, and one more would not have fitted.
        assert await wait_for(
            lambda: proxy.stats()["waiting"] + sum(t.done() for t in reads.values()) == 100
        )
        refused = [c for c, t in reads.items() if t.done()]
        queued = [c for c, t in reads.items() if not t.done()]
        for c in refused:
            answer, _ = reads[c].result()
            assert answer == error_bytes(503, "connection_limit_reached")
        held = proxy.table.counters()["waiting_memory_held"]
        assert 0 < len(queued) < 100 and proxy.stats()["waiting"] == len(queued)
        assert held <= budget < held + held // len(queued)
        if leave == "served":
            release.set()
            assert [r.body for r in await first.read_responses(1)] == [b"ok"]
            for c in queued:
                answer, how = await reads[c]
                assert (answer.split(b"\r\n", 1)[0], how) == (b"HTTP/1.1 200 OK", "framed")
        elif leave == "timed_out":
            for c in queued:
                assert await reads[c] == (error_bytes(503, "connection_timeout"), "framed")
        else:
            for c in queued:
                reads[c].cancel()
                await c.close_and_wait()
        await proxy.settled(inflight=0 if leave == "served" else 1, waiting=0)
        assert proxy.table.counters()["waiting_memory_held"] == 0
        release.set()


@pytest.mark.parametrize("leave", QUEUE_EXITS)
def test_queue_bounded_by_memory_gives_it_back(leave):
    raise_fd_limit(1024)
    run(memory_bounded_queue, leave, loop=LOOP, limit=60)


# ---- close() under load ------------------------------------------------------------


async def close_under_load() -> None:
    release = asyncio.Event()

    def script(request: Forwarded):
        if request.target == b"/hold":
            return [release, OK_RESPONSE]
        if request.target == b"/stream":
            return [HEAD_CL[:-4] + b"0000\r\n\r\n" + b"x" * 1000, release]
        return [OK_RESPONSE]

    async with Proxy(script, origin_conns=4) as proxy:
        idle = await proxy.client()  # keep-alive client between requests
        idle.send(GET)
        assert [r.body for r in await idle.read_responses(1)] == [b"ok"]
        held = []
        for target in (b"/hold", b"/hold", b"/stream"):
            c = await proxy.client()
            c.send(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
            held.append(c)
        await proxy.settled(inflight=3)
        queued = []
        for _ in range(5):
            c = await proxy.client()
            c.send(b"GET /hold HTTP/1.1\r\nHost: a\r\n\r\n")
            queued.append(c)
        await proxy.settled(inflight=4, waiting=4)
        partial = await proxy.client()  # half a head
        partial.send(b"GET / HTTP/1.1\r\nHo")
        await asyncio.sleep(0.05)
        lost_before = list(proxy.lost)

        proxy.table.close()
        ends = await asyncio.gather(
            *(c.read_to_eof(timeout=5) for c in held + queued + [partial, idle])
        )
        assert all(closed for _, closed in ends)
        # Nobody got a half-served answer they could mistake for a whole one.
        for got, _ in ends:
            assert got in (b"",) or got.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n")
        stats = await proxy.settled(connections=0, inflight=0, waiting=0)
        assert (stats["connections"], stats["inflight"], stats["waiting"]) == (0, 0, 0)
        assert proxy.lost == lost_before  # a closed table calls no on_lost
        release.set()


def test_close_of_the_table_under_load():
    run(close_under_load, loop=LOOP, limit=30)
