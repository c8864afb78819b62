"""The table's memory budget for request bodies (`body_memory`): bodies that
do not fit wait with their client's reading paused, are admitted in order as
memory frees, and are turned away with 503 after the body time-out. Also the
framing of a chunked body (extensions, trailer lines) counted against
`max_body`. Real sockets on loopback, on each loop."""

from __future__ import annotations

import asyncio
import hashlib

import pytest

from pellix._native._edge import UpstreamTable
from rig.driven import TimerlessLoop
from rig.loopback import LOOPS, Proxy, error_bytes, run, wait_for

MIB = 1 << 20


# A body waiting for memory pauses its client's reading and resumes it:
# every transport.
LOOP_KINDS = LOOPS


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"body_memory": 0}, ValueError, "body_memory must be a positive number of bytes, or None"),
        (
            {"body_memory": -5},
            ValueError,
            "body_memory must be a positive number of bytes, or None",
        ),
        ({"body_memory": "1"}, TypeError, None),
        ({"body_memory": MIB, "loop": None}, ValueError, "body_memory needs a loop"),
    ],
)
def test_bad_settings(kwargs, error, message):
    kwargs = {"loop": TimerlessLoop()} | kwargs
    with pytest.raises(error) as info:
        UpstreamTable([b"a"], b"1.1 v", b"http", **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_off_by_default():
    counters = UpstreamTable([b"a"], b"1.1 v", b"http").counters()
    assert counters["body_memory_waits"] == 0
    assert counters["body_memory_held"] == 0


def body_of(i: int, size: int) -> bytes:
    return (b"%08d" % i + bytes([i % 251]) * size)[:size]


def framed(i: int, size: int, chunked: bool) -> tuple[bytes, bytes]:
    """The request of client i with a body of `size`, split one byte short of
    its end: (sent first, sent to finish)."""
    body = body_of(i, size)
    if chunked:
        head = b"POST /up/%d HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n" % i
        whole = head + b"%x\r\n" % size + body + b"\r\n0\r\n\r\n"
        cut = len(whole) - 8  # the last data byte and the framing after it
    else:
        head = b"POST /up/%d HTTP/1.1\r\nhost: a\r\ncontent-length: %d\r\n\r\n" % (i, size)
        whole = head + body
        cut = len(whole) - 1
    return whole[:cut], whole[cut:]


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_forty_bodies_under_a_budget_of_eight(loop_kind, chunked):
    """Forty clients stop one byte short of a body of max_body under a budget
    of eight such bodies: the bodies held never pass the budget, the rest
    wait; finished one by one, every body reaches the origin intact."""
    clients_n, size, budget = 40, MIB, 8 * MIB

    async def main():
        async with Proxy(
            origin_conns=2, max_body=size, body_memory=budget, body_timeout=30.0
        ) as proxy:
            table = proxy.table
            peak = 0

            def held() -> int:
                nonlocal peak
                peak = max(peak, table.counters()["body_memory_held"])
                return peak

            clients = []
            for i in range(clients_n):
                first, _ = framed(i, size, chunked)
                c = await proxy.client()
                c.send(first)
                clients.append(c)
                # Each head is read before the next client starts: the queue's order.
                assert await wait_for(
                    lambda: (
                        table.counters()["body_memory_held"] // size
                        + table.counters()["body_memory_waits"]
                        == i + 1  # noqa: B023 - awaited in this turn
                    )
                )
                held()
            assert table.counters()["body_memory_held"] == budget
            assert table.counters()["body_memory_waits"] == clients_n - 8
            for i, c in enumerate(clients):
                _, rest = framed(i, size, chunked)
                c.send(rest)
                (response,) = await c.read_responses(1, timeout=10.0)
                assert response.status == 200
                held()
            assert peak <= budget
            assert await wait_for(lambda: table.counters()["body_memory_held"] == 0)
            got = {r.target: hashlib.sha256(r.body).hexdigest() for r in proxy.origin.requests}
            assert got == {
                b"/up/%d" % i: hashlib.sha256(body_of(i, size)).hexdigest()
                for i in range(clients_n)
            }

    run(main, loop=loop_kind, limit=120.0)


def test_waiting_too_long_and_leaving():
    """A client that waits for memory longer than the body time-out gets 503
    with proxy-status; one that goes away while waiting frees its place; the
    body that held the memory then goes through. (A time-out: on the driven
    loop, whose clock the table reads.)"""

    async def main():
        async with Proxy(max_body=MIB, body_memory=MIB, body_timeout=0.6) as proxy:
            whole = b"".join(framed(0, MIB, False))
            holder = await proxy.client()
            holder.send(whole[:-6])
            assert await wait_for(lambda: proxy.table.counters()["body_memory_held"] == MIB)
            leaver = await proxy.client()
            leaver.send(framed(1, 1000, False)[0])
            assert await wait_for(lambda: proxy.table.counters()["body_memory_waits"] == 1)
            leaver.writer.transport.abort()
            waiter = await proxy.client()
            waiter.send(framed(2, 1000, True)[0])
            # The holder keeps the body flowing meanwhile (its time-out is its own).
            for i in range(-6, -1):
                await asyncio.sleep(0.25)
                holder.send(whole[i : i + 1])
            assert await waiter.read_all(timeout=3.0) == error_bytes(503, "proxy_internal_error")
            holder.send(whole[-1:])
            (response,) = await holder.read_responses(1)
            assert response.status == 200
            assert proxy.table.counters()["body_memory_waits"] == 2
            assert await wait_for(lambda: proxy.table.counters()["body_memory_held"] == 0)
            assert [r.target for r in proxy.origin.requests] == [b"/up/0"]

    run(main, loop="driven")


@pytest.mark.parametrize(
    ("tail", "status"),
    [
        # 4,095 one-byte chunks with 8 KB extensions: 32 MiB of framing for 4 KB of data
        (b"".join(b"1;e=" + b"x" * 8186 + b"\r\nz\r\n" for _ in range(4095)) + b"0\r\n\r\n", 413),
        (b"1;e=" + b"x" * 100 + b"\r\nz\r\n0\r\n" + b"t: " + b"v" * 70 + b"\r\n\r\n", 200),
        (b"1\r\nz\r\n0\r\n" + b"t: " + b"v" * 300 + b"\r\n\r\n", 413),
        (b"1\r\nz\r\n0;" + b"e" * 300 + b"\r\n\r\n", 413),
    ],
    ids=["extensions-4095", "within", "trailer-over", "last-chunk-extension-over"],
)
def test_chunk_framing_counts_against_max_body(tail, status):
    """Chunk extensions and trailer lines count against max_body (they are
    not forwarded): a body cannot be made of framing the limit does not see."""
    max_body = 256 if status != 413 or len(tail) < MIB else 8 * MIB

    async def main():
        async with Proxy(max_body=max_body) as proxy:
            c = await proxy.client()
            c.send(b"POST /x HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n" + tail)
            (response,) = await c.read_responses(1)
            assert response.status == status
            if status == 200:
                (forwarded,) = proxy.origin.requests
                assert forwarded.body == b"z"
                assert forwarded.field(b"content-length") == [b"1"]

    run(main, loop="asyncio")
