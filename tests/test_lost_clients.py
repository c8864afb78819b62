"""Clients that leave in the middle of a response, and responses that end
early, on real loopback sockets and both loops: an abandoned download gives
its origin connection back to the pool (dropped and replaced), a long stream
reaches HTTP/1.1 and HTTP/1.0 clients whole, and a stream cut off after its
head reaches every client as an error, never as a complete body."""

from __future__ import annotations

import asyncio
import http.client
import socket
import time

import pytest
import uvloop

from proxy_harness import OK_RESPONSE, Forwarded, Proxy, run, wait_for

LOOPS = {"asyncio": None, "uvloop": uvloop.new_event_loop}
GET = b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n"
BIG = 32 << 20


async def stream_big(writer: asyncio.StreamWriter) -> None:
    """A response far larger than what socket buffers and transports hold."""
    piece = b"x" * (1 << 20)
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
    for _ in range(BIG // len(piece)):
        writer.write(piece)
        await writer.drain()


def big_or_ok(request: Forwarded):
    return [stream_big] if request.target == b"/big" else [OK_RESPONSE]


# ---- abandoned downloads -------------------------------------------------------


async def abandoned_downloads(rounds: int) -> None:
    async with Proxy(big_or_ok, origin_conns=4, replace_lost=True) as proxy:
        for round_ in range(rounds):
            leavers = [await proxy.client() for _ in range(8)]
            for c in leavers:
                c.send(GET)
            # Four are bound and stalled behind clients that read nothing,
            # four wait for a connection.
            await proxy.settled(inflight=4, waiting=4)
            await asyncio.sleep(0.2)
            for c in leavers:
                c.close()  # unread bytes: the kernel answers with a reset
            # Every connection a leaver held is dropped and replaced, and
            # nothing stays busy. (Between a drop and its replacement an
            # entry without any connection answers 502, as for any loss.)
            stats = await proxy.settled(connections=4)
            assert (stats["inflight"], stats["waiting"], stats["connections"]) == (0, 0, 4)
            started = time.monotonic()
            ordinary = await proxy.client()
            ordinary.send(b"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n")
            responses = await ordinary.read_responses(1, timeout=3.0)
            assert [r.body for r in responses] == [b"ok"], (round_, responses)
            assert time.monotonic() - started < 1.0
            ordinary.close()
        counters = proxy.table.counters()
        # Each round the four bound leavers dropped their connections; the
        # four queued ones may have been handed a replacement before they
        # were found gone.
        assert 4 * rounds <= counters["clients_lost_while_bound"] <= 8 * rounds
        assert len(proxy.lost) == counters["clients_lost_while_bound"]
        assert proxy.table.stats()["healthy"] == 1  # no failure held against the origin
        assert proxy.origin.errors == []


@pytest.mark.parametrize("loop", LOOPS)
def test_abandoned_downloads_do_not_hold_the_pool(loop):
    run(abandoned_downloads, 3, loop_factory=LOOPS[loop], limit=60)
