"""The hostile-input corpus (tests/hostile_requests.py) through a real proxy
on loopback: one parametrized test per direction, every case a row of data."""

from __future__ import annotations

import asyncio
import pathlib
import runpy
import socket
import time

import pytest

from hostile_requests import (
    REQUEST_CASES,
    RESPONSE_CASES,
    BadGateway,
    Case,
    CutOff,
    Forwarded,
    Pending,
    Refused,
    Relayed,
)
from rig.loopback import CLOSE, Proxy, error_bytes, run

# How long a client that should get nothing is watched.
QUIET = 0.3


def check_framing(request) -> None:
    """What every forwarded request looks like to an origin: at most one
    content-length, equal to the body, and no transfer coding at all (read
    from the raw bytes: h11 would merge repeated content-length fields)."""
    head = request.raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]
    names = [line.partition(b":")[0].lower() for line in head]
    lengths = [
        line.partition(b":")[2].strip()
        for line in head
        if line.partition(b":")[0].lower() == b"content-length"
    ]
    assert b"transfer-encoding" not in names
    if request.body:
        assert lengths == [b"%d" % len(request.body)]
    else:
        assert lengths in ([], [b"0"])
    assert request.field(b"host") == [b"origin.test"]


async def request_case(case: Case) -> None:
    async with Proxy(host=case.client_host) as proxy:
        client = await proxy.client()
        client.send(case.data)
        outcome = case.outcome
        if isinstance(outcome, Refused):
            got, closed = await client.read_to_eof()
            statuses = outcome.status if isinstance(outcome.status, tuple) else (outcome.status,)
            assert got in [error_bytes(s, outcome.token) for s in statuses], got[:200]
            assert closed
        elif isinstance(outcome, Forwarded):
            responses = await client.read_responses(len(outcome.bodies))
            assert [r.body for r in responses] == [b"ok"] * len(outcome.bodies)
            assert [r.body for r in proxy.origin.requests] == list(outcome.bodies)
            for request in proxy.origin.requests:
                check_framing(request)
                for name, values in outcome.fields:
                    assert request.field(name) == list(values), name
        else:
            assert isinstance(outcome, Pending)
            got, closed = await client.read_to_eof(timeout=QUIET)
            assert (got, closed) == (b"", False)
        assert proxy.origin.errors == []
        if not isinstance(outcome, Forwarded):
            assert proxy.origin.requests == []  # nothing smuggled through
        stats = await proxy.settled()
        assert stats["requests"] == (len(outcome.bodies) if isinstance(outcome, Forwarded) else 0)


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("case", REQUEST_CASES, ids=lambda c: c.id)
def test_hostile_request(case):
    if ":" in case.client_host and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    run(request_case, case, limit=30)


async def response_case(case: Case) -> None:
    # The origin's answer is followed by its close when the case says so
    # (a body cut off by the origin's exit); otherwise it stays connected.
    actions = [case.data, 0.05, CLOSE] if case.id.endswith("-then-close") else [case.data]
    async with Proxy(lambda request: actions) as proxy:
        client = await proxy.client()
        client.send(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        outcome = case.outcome
        if isinstance(outcome, Relayed):
            got = await asyncio.wait_for(client.reader.readexactly(len(outcome.client_gets)), 5)
            assert got == outcome.client_gets
            stats = await proxy.settled(requests=1, connections=1 if outcome.reused else 0)
            assert (stats["requests"], stats["healthy"]) == (1, 1)
            assert proxy.lost == ([] if outcome.reused else [0])
        elif isinstance(outcome, BadGateway):
            started = time.monotonic()
            got, closed = await client.read_to_eof()
            assert got == outcome.relayed_first + error_bytes(502, "http_protocol_error")
            assert closed and time.monotonic() - started < 2.0
            stats = await proxy.settled(connections=0)
            assert (stats["requests"], stats["connections"]) == (0, 0)
            assert proxy.table.stats()["healthy"] == 1  # one failure does not eject (default 3)
        else:
            assert isinstance(outcome, CutOff)
            got, how = await client.read_to_end()
            assert how == "reset" and outcome.prefix.startswith(got), (got, how)
            stats = await proxy.settled(connections=0)
            assert stats["requests"] == 0
            assert proxy.table.counters()["responses_aborted"] == 1
        assert proxy.origin.errors == []


@pytest.mark.parametrize("case", RESPONSE_CASES, ids=lambda c: c.id)
def test_hostile_response(case):
    run(response_case, case, limit=30)


def test_fuzz_corpora_hold_every_case():
    """Every case of the table seeds the fuzz corpora, byte for byte, and no
    seed outlives its case (fuzz/seed_hostile.py writes them)."""
    path = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "seed_hostile.py"
    seeder = runpy.run_path(str(path))
    wanted = seeder["seeds"]()
    assert len(wanted) == 2 * len(REQUEST_CASES) + len(RESPONSE_CASES)
    out_of_date = [
        p.name for p, data in wanted.items() if not p.is_file() or p.read_bytes() != data
    ]
    assert out_of_date == [], "run fuzz/seed_hostile.py"
    assert seeder["stale"](wanted) == [], "run fuzz/seed_hostile.py"
