"""One safe retry: an idempotent request whose origin connection is lost
before any byte of an answer goes once more to its entry. Real loopback
sockets, asyncio and uvloop."""

from __future__ import annotations

import asyncio
import dataclasses

import pytest

from rig.exchange import OK_HEAD, TERMINATED, Proxy, echoed, forwarded, request
from rig.loopback import (
    ONE_LOOP,
    Reply,
    run_on_each_loop as run,  # noqa: F401  (a fixture)
    scripted,
)

# The exchange, not the transport, is what these scenarios test: one loop kind.
LOOP_KINDS = ONE_LOOP


LOST = Reply((), close=True)  # the origin closes the moment the request is in


def ok(target: bytes = b"/") -> Reply:
    return Reply((echoed(target),))


CHUNKED_PUT = (
    b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
)
CHUNKED_PUT_FORWARDED = (
    b"PUT /c HTTP/1.1\r\nhost: origin.test\r\ncontent-length: 5\r\n"
    + forwarded()[len(b"GET / HTTP/1.1\r\nhost: origin.test\r\n") :]
    + b"abcde"
)


@dataclasses.dataclass
class Case:
    id: str
    request: bytes
    replies: tuple[Reply, ...]  # in the order requests reach the origin
    origin_gets: bytes  # each request the origin reads
    client_gets: bytes
    healthy: int  # eject_failures is 1: 0 once a failure was recorded
    retry: bool = True


CASES = [
    Case(
        "GET retried on another connection", request(), (LOST, ok()), forwarded(), echoed(b"/"), 1
    ),
    Case(
        "PUT retried with its body",
        request("PUT", "/p", body=b"payload"),
        (LOST, ok(b"/p")),
        forwarded("PUT", "/p", body=b"payload"),
        echoed(b"/p"),
        1,
    ),
    Case(
        "chunked PUT retried whole",
        CHUNKED_PUT,
        (LOST, ok(b"/c")),
        CHUNKED_PUT_FORWARDED,
        echoed(b"/c"),
        1,
    ),
    Case("retry off", request(), (LOST,), forwarded(), TERMINATED, 0, retry=False),
    Case(
        "POST is not idempotent",
        request("POST", body=b"k=v"),
        (LOST,),
        forwarded("POST", body=b"k=v"),
        TERMINATED,
        0,
    ),
    Case(
        "lowercase get is another method", request("get"), (LOST,), forwarded("get"), TERMINATED, 0
    ),
    Case("the retry is lost too", request(), (LOST, LOST), forwarded(), TERMINATED, 0),
    Case(
        "part of a head arrived",
        request(),
        (Reply((OK_HEAD,), close=True),),
        forwarded(),
        TERMINATED,
        0,
    ),
    Case(
        "an interim head arrived",
        request(),
        (Reply((b"HTTP/1.1 100 Continue\r\n\r\n",), close=True),),
        forwarded(),
        b"HTTP/1.1 100 Continue\r\n\r\n" + TERMINATED,
        0,
    ),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_retry(run, case):
    async def main() -> None:
        async with Proxy(
            scripted(*case.replies), origin_conns=2, retry_idempotent=case.retry
        ) as proxy:
            client = await proxy.client()
            client.send(case.request)
            if case.client_gets.endswith(TERMINATED):
                assert await client.read_to_eof() == case.client_gets
            else:
                assert await client.read(len(case.client_gets)) == case.client_gets
                assert await client.is_open()
            assert proxy.origin.requests == [case.origin_gets] * len(case.replies)
            stats = await proxy.settled(healthy=case.healthy)
            assert stats["healthy"] == case.healthy
            assert stats["requests"] == (1 if case.healthy else 0)

    run(main)


async def first_loss_records_nothing() -> None:
    release = asyncio.Event()
    held = ok()
    held.hold = release
    async with Proxy(scripted(LOST, held), origin_conns=2, retry_idempotent=True) as proxy:
        client = await proxy.client()
        client.send(request())
        # The retry is at the second connection; the first loss counted
        # nothing (eject_failures is 1, so one failure would eject).
        stats = await proxy.settled(inflight=1, connections=1)
        assert (stats["inflight"], stats["healthy"], stats["connections"]) == (1, 1, 1)
        release.set()
        assert await client.read(len(echoed(b"/"))) == echoed(b"/")


def test_first_loss_records_no_failure(run):
    run(first_loss_records_nothing)


async def double_loss_records_one_failure() -> None:
    async with Proxy(
        scripted(LOST, LOST, LOST), origin_conns=3, eject_failures=2, retry_idempotent=True
    ) as proxy:
        client = await proxy.client()
        client.send(request())
        assert await client.read_to_eof() == TERMINATED
        assert (await proxy.settled(connections=1))["healthy"] == 1  # one failure, not two
        other = await proxy.client()
        other.send(request("POST", body=b"x"))
        assert await other.read_to_eof() == TERMINATED
        assert (await proxy.settled(healthy=0))["healthy"] == 0  # the second failure ejects


def test_a_lost_retry_records_one_failure(run):
    run(double_loss_records_one_failure)


async def retry_waits_for_a_connection() -> None:
    async with Proxy(scripted(LOST, ok()), origin_conns=1, retry_idempotent=True) as proxy:
        client = await proxy.client()
        client.send(request())
        # No idle connection is left: the request waits in its entry's queue.
        stats = await proxy.settled(waiting=1, connections=0)
        assert (stats["waiting"], stats["connections"]) == (1, 0)
        assert proxy.lost == [0]
        await proxy.connect_origin()  # what the host does on on_lost
        assert await client.read(len(echoed(b"/"))) == echoed(b"/")
        assert proxy.origin.requests == [forwarded(), forwarded()]


def test_retry_waits_in_the_queue(run):
    run(retry_waits_for_a_connection)


async def each_request_gets_its_retry() -> None:
    replies = (LOST, ok(b"/1"), LOST, ok(b"/2"))
    async with Proxy(scripted(*replies), origin_conns=3, retry_idempotent=True) as proxy:
        client = await proxy.client()
        for target in (b"/1", b"/2"):
            client.send(request(target=target.decode()))
            assert await client.read(len(echoed(target))) == echoed(target)
        assert len(proxy.origin.requests) == 4
        assert (await proxy.settled(requests=2))["healthy"] == 1


def test_each_request_of_a_connection_gets_its_own_retry(run):
    run(each_request_gets_its_retry)
