"""No growth after many exchanges of every kind through a real proxy: live
protocol objects, references to the table and the objects it shares, and the
process's resident memory (tests/leak_soak.py says what one round does).

PELLIX_LEAK_EXCHANGES sets the count (default 3,000; bench/leak_soak.py runs
100,000). Run alone with: pytest -m leaks
"""

from __future__ import annotations

import functools
import os

import pytest

from leak_soak import ORIGIN_CONNS, soak
from rig.loopback import run

EXCHANGES = int(os.environ.get("PELLIX_LEAK_EXCHANGES", "3000"))
# Resident memory may move by allocator noise; a leak of anything per
# exchange (a buffer, a protocol object, a bytes object) exceeds this within
# a few thousand exchanges.
RSS_BOUND = 16 << 20


@pytest.mark.leaks
@pytest.mark.parametrize(
    "kind, table_kw",
    [("asyncio", {}), ("native-asyncio", {}), ("native-asyncio", {"splice": True})],
    ids=["asyncio", "native-asyncio", "native-asyncio-splice"],
)
def test_no_growth_after_many_exchanges(kind, table_kw):
    # With splice, the body cut off by its origin goes on in the kernel.
    r = run(functools.partial(soak, EXCHANGES, **table_kw), loop=kind, limit=600)
    # Only the pre-warmed origin connections are left, before and after.
    assert r["objects_before"] == r["objects_settled"]
    assert r["objects_after"] == r["objects_settled"]
    assert r["refs_after"] == r["refs_before"]
    grown = r["rss_after"] - r["rss_before"]
    assert grown <= RSS_BOUND, f"RSS grew by {grown} bytes over {r['exchanges']} exchanges"
    after = r["stats_after"]
    assert (after["inflight"], after["waiting"], after["connections"]) == (0, 0, ORIGIN_CONNS)
    assert after["requests"] > r["stats_before"]["requests"]
