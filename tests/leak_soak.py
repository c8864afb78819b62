"""Many exchanges of every kind through one real proxy, and what is left of
them afterwards: used by tests/test_leaks.py (a few thousand exchanges) and by
bench/leak_soak.py (100,000).

One round sends, each client on a connection of its own:
- 4 keep-alive clients with 8 pipelined requests each, half answered with a
  content-length body, half chunked (32 exchanges);
- one chunked request body;
- one malformed request (400);
- one request whose origin sends a malformed head (502; the origin connection
  is dropped and a new one opened by on_lost);
- one request whose origin closes in the middle of the body (cut off);
- one client that leaves with a reset while its request is at the origin;
- 4 requests held at the origin while 2 more wait in the queue and time out
  (503 connection_timeout), then the held ones are answered.
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys

from rig.loopback import AUTHORITY, CLOSE, OK_RESPONSE, SCHEME, VIA, Forwarded, Proxy, wait_for

ORIGIN_CONNS = 4
CHUNKED = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
EXCHANGES_PER_ROUND = 32 + 1 + 1 + 1 + 1 + 1 + 4 + 2


class Script:
    def __init__(self) -> None:
        self.release = asyncio.Event()

    def __call__(self, request: Forwarded) -> list:
        target = request.target
        if target.startswith(b"/chunked"):
            return [CHUNKED]
        if target == b"/hold":
            return [self.release, OK_RESPONSE]
        if target == b"/bad-head":
            return [b"HTTP/1.1 099 low\r\n\r\n"]
        if target == b"/cut":
            return [b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", CLOSE]
        if target == b"/slow":
            return [0.01, OK_RESPONSE]
        return [OK_RESPONSE]


def get(target: str, extra: bytes = b"") -> bytes:
    return b"GET " + target.encode() + b" HTTP/1.1\r\nHost: a\r\n" + extra + b"\r\n"


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def live_protocols() -> dict[str, int]:
    gc.collect()
    counts = {"EdgeProtocol": 0, "UpstreamConnection": 0}
    for obj in gc.get_objects():
        name = type(obj).__name__
        if name in counts:
            counts[name] += 1
    return counts


async def one_round(proxy: Proxy, script: Script) -> None:
    async def client_session(requests: list[bytes], answers: int) -> list:
        client = await proxy.client()
        client.send(b"".join(requests))
        responses = await client.read_responses(answers)
        client.close()
        proxy.clients.remove(client)
        return responses

    async def pipelined(n: int) -> None:
        requests = [get(f"/chunked/{n}/{i}" if i % 2 else f"/ok/{n}/{i}") for i in range(8)]
        responses = await client_session(requests, 8)
        assert [r.status for r in responses] == [200] * 8

    async def expect(request: bytes, status: int | None) -> None:
        responses = await client_session([request], 1)
        assert [r.status for r in responses] == ([status] if status else [])

    async def leaves_with_reset() -> None:
        client = await proxy.client()
        client.send(get("/slow"))
        await asyncio.sleep(0.002)
        client.reset()
        proxy.clients.remove(client)

    await asyncio.gather(*(pipelined(n) for n in range(4)))
    await expect(
        b"POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        200,
    )
    await expect(b"GET / HTTP/1.1\r\n\r\n", 400)
    await expect(get("/bad-head"), 502)
    await proxy.settled(connections=ORIGIN_CONNS)
    await expect(get("/cut"), None)
    await proxy.settled(connections=ORIGIN_CONNS)
    await leaves_with_reset()
    await proxy.settled(connections=ORIGIN_CONNS)

    script.release.clear()
    held = [asyncio.ensure_future(expect(get("/hold"), 200)) for _ in range(ORIGIN_CONNS)]
    await proxy.settled(inflight=ORIGIN_CONNS)
    await asyncio.gather(expect(get("/queued"), 503), expect(get("/queued"), 503))
    script.release.set()
    await asyncio.gather(*held)
    await proxy.settled(connections=ORIGIN_CONNS)


async def soak(exchanges: int, **table_kw) -> dict:
    """Runs rounds until `exchanges` have been made (`table_kw` added to the
    table's settings); returns the figures."""
    script = Script()
    # Objects other code of this process still holds (earlier tests) are not
    # this run's: counts are taken on top of them.
    preexisting = live_protocols()
    rounds = max(2, -(-exchanges // EXCHANGES_PER_ROUND))
    async with Proxy(
        script,
        origin_conns=ORIGIN_CONNS,
        replace_lost=True,
        eject_failures=1 << 30,
        queue_timeout=0.02,
        **table_kw,
    ) as proxy:
        table = proxy.table
        loop = asyncio.get_running_loop()

        def refcounts() -> dict[str, int]:
            # The table, the owner of on_lost, the loop (whose call_later the
            # table holds) and the bytes objects every request head is
            # written from.
            return {
                "table": sys.getrefcount(table),
                "proxy(on_lost)": sys.getrefcount(proxy),
                "loop": sys.getrefcount(loop),
                "via": sys.getrefcount(VIA),
                "scheme": sys.getrefcount(SCHEME),
                "authority": sys.getrefcount(AUTHORITY),
            }

        def tidy() -> None:
            # The origin's records, not the proxy's.
            proxy.origin.requests.clear()
            proxy.origin.conns[:] = [c for c in proxy.origin.conns if not c.ended.is_set()]
            proxy.lost.clear()

        settled = {
            "EdgeProtocol": preexisting["EdgeProtocol"],
            "UpstreamConnection": preexisting["UpstreamConnection"] + ORIGIN_CONNS,
        }

        async def quiet() -> None:
            """Every client gone, only the pre-warmed origin connections left."""
            await proxy.settled(connections=ORIGIN_CONNS)
            await wait_for(lambda: live_protocols() == settled, 10.0)

        for _ in range(2):  # warm buffers, free lists and caches
            await one_round(proxy, script)
        tidy()
        await quiet()
        base_objects, base_refs, base_rss = live_protocols(), refcounts(), rss_bytes()
        base_stats = proxy.stats()
        for _ in range(rounds - 2):
            await one_round(proxy, script)
            tidy()
        await quiet()
        return {
            "exchanges": rounds * EXCHANGES_PER_ROUND,
            "objects_settled": settled,
            "objects_before": base_objects,
            "objects_after": live_protocols(),
            "refs_before": base_refs,
            "refs_after": refcounts(),
            "rss_before": base_rss,
            "rss_after": rss_bytes(),
            "stats_before": base_stats,
            "stats_after": proxy.stats(),
        }
