"""Balancing through the native table with real loopback origins: how the
policies spread requests, weights, and the affinity of the hash policy (the
same key to the same origin, an origin leaving moving only its keys, a
missing key falling back to the client's address); and the settings'
refusals."""

from __future__ import annotations

import asyncio
from collections import Counter

import pytest

from pellix._native._edge import UpstreamTable
from rig import loopback
from rig.loopback import ONE_LOOP, SCHEME, VIA, Client, run_on_each_loop as run  # noqa: F401

LOOP_KINDS = ONE_LOOP


class Balanced(loopback.Fronted):
    """`count` loopback origins, two connections to each, behind one table."""

    def __init__(self, count: int, **table_kw):
        super().__init__(count, conns=2, **table_kw)

    async def origin_of(self, client: Client, fields: bytes = b"") -> int:
        """The origin that answers one request of `client` (kept alive)."""
        client.send(b"GET / HTTP/1.1\r\nHost: t\r\n" + fields + b"\r\n")
        data, how = await client.read_response()
        assert how == "framed" and data.startswith(b"HTTP/1.1 200 OK\r\n"), data
        return int(data.partition(b"\r\n\r\n")[2])

    async def origin_on_new_connection(self, fields: bytes = b"") -> int:
        client = await self.client()
        try:
            return await self.origin_of(client, fields)
        finally:
            await loopback.close_writer(client.writer)


# (policy, weights, requests, the counts of each origin, give or take one:
# while an origin has answered nothing it takes the next request)
SEQUENTIAL = [
    ("spread", None, 60, [20, 20, 20]),
    ("round-robin", None, 60, [20, 20, 20]),
    ("spread", [3, 1, 1], 100, [60, 20, 20]),
    ("round-robin", [3, 1, 1], 100, [60, 20, 20]),
    ("spread", [1, 2, 5], 80, [10, 20, 50]),
]


@pytest.mark.parametrize(("policy", "weights", "requests", "expected"), SEQUENTIAL)
def test_sequential_requests_follow_the_weights(run, policy, weights, requests, expected):
    async def main():
        async with Balanced(3, policy=policy, weights=weights) as proxy:
            client = await proxy.client()
            counts = Counter([await proxy.origin_of(client) for _ in range(requests)])
            await loopback.close_writer(client.writer)
            got = [counts[i] for i in range(3)]
            assert all(abs(g - e) <= 1 for g, e in zip(got, expected, strict=True)), got
            assert [len(o.requests) for o in proxy.origins] == got
            assert [u["requests"] for u in proxy.table.metrics()["origins"]] == got

    run(main)


def test_spread_shares_concurrent_clients(run):
    # Eight keep-alive clients at once: no origin is left out, none takes
    # most (ewma would keep nearly all of them on one).
    async def main():
        async with Balanced(3, policy="spread") as proxy:
            clients = [await proxy.client() for _ in range(8)]

            async def twenty(client: Client) -> list[int]:
                return [await proxy.origin_of(client) for _ in range(20)]

            counts = Counter(o for got in await asyncio.gather(*map(twenty, clients)) for o in got)
            for client in clients:
                await loopback.close_writer(client.writer)
            assert sum(counts.values()) == 160
            assert all(30 <= counts[i] <= 70 for i in range(3)), counts

    run(main)


KEYS = [b"user-%d" % n for n in range(48)]


def test_hash_keeps_each_key_on_its_origin(run):
    # The same key on new connections, keep-alive ones and among other keys
    # reaches the same origin; an origin held out moves only its own keys.
    async def main():
        async with Balanced(4, policy="hash", hash_key="header:X-User") as proxy:
            first = [await proxy.origin_on_new_connection(b"x-user: %s\r\n" % k) for k in KEYS]
            assert len(set(first)) == 4, first
            client = await proxy.client()
            for _ in range(2):
                again = [await proxy.origin_of(client, b"X-USER: %s\r\n" % k) for k in KEYS]
                assert again == first
            await loopback.close_writer(client.writer)

            proxy.table.hold(first[0], True)
            moved = [await proxy.origin_on_new_connection(b"x-user: %s\r\n" % k) for k in KEYS]
            for key, before, after in zip(KEYS, first, moved, strict=True):
                if before == first[0]:
                    assert after != before, key
                else:
                    assert after == before, key

    run(main)


def test_hash_without_the_key_uses_the_client_address(run):
    # The key is hashed as bytes, whatever it came from: a request without
    # the field goes where one naming the client's address goes, and a
    # cookie where the same text in a field goes.
    async def main():
        async with Balanced(5, policy="hash", hash_key="header:x-user") as by_field:
            address = [await by_field.origin_on_new_connection(b"x-user: 127.0.0.1\r\n")]
            for fields in (b"", b"x-user:\r\n", b"x-other: 1\r\n"):
                assert await by_field.origin_on_new_connection(fields) == address[0], fields
            named = [await by_field.origin_on_new_connection(b"x-user: %s\r\n" % k) for k in KEYS]
        async with Balanced(5, policy="hash", hash_key="cookie:sid") as by_cookie:
            for key, expected in zip(KEYS, named, strict=True):
                fields = b"cookie: a=1; sid=%s; b=2\r\n" % key
                assert await by_cookie.origin_on_new_connection(fields) == expected, key
            assert await by_cookie.origin_on_new_connection(b"cookie: sidx=1\r\n") == address[0]
        async with Balanced(5, policy="hash") as by_client:
            for _ in range(3):
                assert await by_client.origin_on_new_connection() == address[0]

    run(main)


def test_hash_behind_a_trusted_proxy_uses_the_client_it_names(run):
    # With trusted proxies, the client's address the hash policy falls back
    # to is the client read from the chain, not the proxy's.
    clients = [b"203.0.113.%d" % n for n in range(24)]

    async def main():
        async with Balanced(5, policy="hash", hash_key="header:x-user") as by_field:
            named = [
                await by_field.origin_on_new_connection(b"x-user: %s\r\n" % c) for c in clients
            ]
            peer = await by_field.origin_on_new_connection(b"x-user: 127.0.0.1\r\n")
        assert len(set(named)) > 1, named
        async with Balanced(5, policy="hash", trusted_proxies=[b"127.0.0.0/8"]) as behind:
            for address, expected in zip(clients, named, strict=True):
                fields = b"x-forwarded-for: %s\r\n" % address
                assert await behind.origin_on_new_connection(fields) == expected, address
            assert await behind.origin_on_new_connection() == peer

    run(main)


# (keyword arguments, exception, message)
REFUSED = [
    ({"weights": [1, 2]}, ValueError, r"one weight per entry \(3 entries, 2 weights\)"),
    ({"weights": [1, 0, 1]}, ValueError, "weight 1 must be an int from 1 to 1000000"),
    ({"weights": [1, 1, 1000001]}, ValueError, "weight 2 must be an int from 1 to 1000000"),
    ({"weights": [1, 1, 2**80]}, ValueError, "weight 2 must be"),
    ({"weights": [1, True, 1]}, TypeError, "weights must be a sequence of ints"),
    ({"weights": [1, 1.0, 1]}, TypeError, "weights must be a sequence of ints"),
    ({"weights": 3}, TypeError, "weights must be a sequence of ints"),
    ({"hash_key": "client"}, ValueError, "hash_key needs policy='hash'"),
    ({"policy": "hash", "hash_key": "header:"}, ValueError, "hash_key must be 'client'"),
    ({"policy": "hash", "hash_key": "header:a b"}, ValueError, "hash_key must be 'client'"),
    ({"policy": "hash", "hash_key": "query:x"}, ValueError, "hash_key must be 'client'"),
    ({"policy": "hash", "hash_key": "Client"}, ValueError, "hash_key must be 'client'"),
    ({"policy": "hash", "hash_key": 1}, TypeError, "hash_key must be a str, bytes or None"),
    ({"policy": "fastest"}, ValueError, "unknown policy: fastest"),
]


@pytest.mark.parametrize(("kw", "error", "message"), REFUSED)
def test_balancing_settings_are_checked(kw, error, message):
    with pytest.raises(error, match=message):
        UpstreamTable([b"a:1", b"b:1", b"c:1"], VIA, SCHEME, **kw)


def test_balancing_settings_taken():
    for kw in (
        {"weights": (1, 2, 3)},
        {"weights": None, "policy": "spread"},
        {"policy": "hash", "hash_key": b"cookie:Session_ID"},
        {"policy": "hash", "hash_key": "header:x-user"},
        {"policy": "hash", "hash_key": None},
    ):
        UpstreamTable([b"a:1", b"b:1", b"c:1"], VIA, SCHEME, **kw).close()
