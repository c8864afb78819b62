"""The table's own exchange records on real sockets: one access log record
per exchange, whichever way it ends, the counters of metrics() beside it,
a full batch that drops and counts, and hold().
"""

from __future__ import annotations

import asyncio
import json
import re
import time
from dataclasses import dataclass, field
from typing import Any

import pytest
from prometheus_client.parser import text_string_to_metric_families

from observe_standin import HealthOrigin
from pellix.edge import metrics
from pellix.edge.access_log import FIELDS
from pellix.edge.config import Config
from pellix.edge.server import EdgeServer
from rig.loopback import (
    CLOSE,
    ONE_LOOP,
    RESET,
    Proxy,
    Reply,
    error_bytes,
    run_on_each_loop,  # noqa: F401  (a fixture)
    wait_for,
)

# The exchange, not the transport, is what these scenarios test: one loop kind.
LOOP_KINDS = ONE_LOOP


async def take(proxy: Proxy, count: int) -> list[dict[str, Any]]:
    """The next `count` records of the proxy's batch, as dicts."""
    got: list[tuple] = []
    await wait_for(lambda: got.extend(proxy.table.take_access_log()) or len(got) >= count)
    return [dict(zip(FIELDS, r, strict=True)) for r in got]


HEAD_200 = b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n"
CHUNKED = (
    b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"
)


@dataclass
class Case:
    """One exchange: the client's bytes, the origin's answer, what is then
    done (`after`: "read" reads the answer to its end, "close" closes the
    client once part of the answer is in), and the fields expected."""

    request: bytes
    answer: Any = None  # actions or Reply for the origin; None: the origin is not asked
    expect: dict[str, Any] = field(default_factory=dict)
    table: dict[str, Any] = field(default_factory=dict)
    after: str = "read"
    origin_conns: int = 1


GET = b"GET /a?b=c HTTP/1.1\r\nhost: x\r\n\r\n"

CASES = {
    "200": Case(
        GET,
        [b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"],
        {
            "status": 200,
            "method": b"GET",
            "target": b"/a?b=c",
            "origin": 0,
            "error": None,
            "ending": "complete",
            "received": 0,
        },
    ),
    "304": Case(
        b'GET /c HTTP/1.1\r\nhost: x\r\nif-none-match: "e"\r\n\r\n',
        [b'HTTP/1.1 304 Not Modified\r\netag: "e"\r\n\r\n'],
        {"status": 304, "target": b"/c", "ending": "complete"},
    ),
    "HEAD": Case(
        b"HEAD /h HTTP/1.1\r\nhost: x\r\n\r\n",
        [b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"],
        {"status": 200, "method": b"HEAD", "ending": "complete"},
    ),
    "chunked both ways": Case(
        b"POST /up HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
        b"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
        [CHUNKED],
        {"status": 200, "method": b"POST", "received": 7, "ending": "complete"},
    ),
    "HTTP/1.0 with a body": Case(
        b"PUT /p HTTP/1.0\r\ncontent-length: 5\r\n\r\n12345",
        [b"HTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n"],
        {"status": 201, "protocol": "HTTP/1.0", "received": 5},
    ),
    "400": Case(
        b"BAD\r\n\r\n",
        None,
        {
            "status": 400,
            "method": b"",
            "target": b"",
            "origin": -1,
            "error": None,
            "ending": "complete",
        },
    ),
    "408": Case(
        b"GET /slow HT",
        None,
        {"status": 408, "ending": "timed_out", "origin": -1},
        table={"header_timeout": 0.2},
    ),
    "413": Case(
        b"POST /big HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n",
        None,
        {"status": 413, "method": b"POST", "target": b"/big", "ending": "complete"},
        table={"max_body": 10},
    ),
    "417": Case(
        b"POST /e HTTP/1.1\r\nhost: x\r\nexpect: magic\r\ncontent-length: 1\r\n\r\n",
        None,
        {"status": 417, "ending": "complete"},
        table={"expect_continue": True},
    ),
    "431": Case(
        b"GET / HTTP/1.1\r\nx: " + b"a" * 70000, None, {"status": 431, "ending": "complete"}
    ),
    "501": Case(
        b"POST /z HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\n",
        None,
        {"status": 501, "method": b"POST", "ending": "complete"},
    ),
    "404 destination_not_found": Case(
        GET,
        None,
        {"status": 404, "error": "destination_not_found", "origin": -1, "ending": "complete"},
        table={"routes": [{"entries": [0], "host": b"y"}]},
    ),
    "502 destination_unavailable": Case(
        GET,
        None,
        {
            "status": 502,
            "error": "destination_unavailable",
            "origin": -1,
            "ending": "origin_failed",
        },
        origin_conns=0,
    ),
    "502 connection_terminated": Case(
        GET,
        ["close"],
        {"status": 502, "error": "connection_terminated", "origin": 0, "ending": "origin_failed"},
    ),
    "502 http_protocol_error": Case(
        GET,
        [b"NOT HTTP\r\n\r\n"],
        {"status": 502, "error": "http_protocol_error", "ending": "origin_failed"},
    ),
    "504": Case(
        GET,
        [5.0],
        {"status": 504, "error": "connection_read_timeout", "origin": 0, "ending": "timed_out"},
        table={"response_timeout": 0.2},
    ),
    "origin reset mid-body": Case(
        GET,
        [HEAD_200 + b"12345", 0.05, RESET],
        {"status": 200, "error": "connection_terminated", "ending": "origin_failed"},
    ),
    "time-out mid-body": Case(
        GET,
        [HEAD_200 + b"12345", 5.0],
        {"status": 200, "error": "connection_read_timeout", "ending": "timed_out"},
        table={"response_timeout": 0.2},
    ),
    # The client's reading is paused while its response is relayed: the proxy
    # learns of the reset when it writes the next part, before the last comes.
    "client gone mid-response": Case(
        GET,
        [b"HTTP/1.1 200 OK\r\ncontent-length: 15\r\n\r\n12345", 0.3, b"67890", 0.3, b"abcde"],
        {"status": 200, "ending": "client_gone", "error": None},
        after="close",
    ),
    "client gone before its head is complete": Case(
        b"GET /never", None, {"status": 0, "ending": "client_gone", "sent": 0}, after="close"
    ),
}

# The proxy's own answers count in proxy_errors by status and token.
PROXY_ANSWERS = {
    "400": "400 -",
    "408": "408 -",
    "413": "413 -",
    "417": "417 -",
    "431": "431 -",
    "501": "501 -",
    "404 destination_not_found": "404 destination_not_found",
    "502 destination_unavailable": "502 destination_unavailable",
    "502 connection_terminated": "502 connection_terminated",
    "502 http_protocol_error": "502 http_protocol_error",
    "504": "504 connection_read_timeout",
}


@pytest.mark.parametrize("name", list(CASES))
def test_one_record_per_exchange_whichever_way_it_ends(run_on_each_loop, name):
    case = CASES[name]

    async def main():
        respond = None if case.answer is None else (lambda _request: list(case.answer))
        async with Proxy(
            respond or (lambda _r: [5.0]),
            origin_conns=case.origin_conns,
            access_log=16,
            **case.table,
        ) as proxy:
            began = time.time()
            client = await proxy.client()
            client.send(case.request)
            if case.after == "close":
                if case.answer is not None:
                    await wait_for(lambda: proxy.table.stats()["inflight"] == 1)
                await asyncio.sleep(0.1)
                client.reset()
                received = b""
            else:
                received, _ = await client.read_response(head=case.request.startswith(b"HEAD "))
            records = await take(proxy, 1)
            await asyncio.sleep(0.05)
            records += proxy.table.take_access_log()  # nothing more may come
            return began, time.time(), received, records, proxy.table.metrics()

    began, ended, received, records, m = run_on_each_loop(main)
    assert len(records) == 1, records
    r = records[0]
    assert {k: r[k] for k in case.expect} == case.expect
    assert began - 0.01 <= r["time"] <= ended and 0.0 <= r["duration"] <= ended - began + 0.01
    assert r["client"] == "127.0.0.1"
    if case.after == "read":
        assert r["sent"] == len(received)
        if "protocol" not in case.expect:
            assert r["protocol"] == "HTTP/1.1"
    status = r["status"]
    assert m["responses"] == ({status: 1} if status else {})
    assert m["proxy_errors"] == ({PROXY_ANSWERS[name]: 1} if name in PROXY_ANSWERS else {})
    assert m["duration_count"] == 1 and m["duration_sum"] == pytest.approx(r["duration"])
    assert (m["bytes_out"], m["bytes_in"]) == (r["sent"], r["received"])


def test_the_queue_answers_are_recorded(run_on_each_loop):
    ok = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"

    async def main():
        async with Proxy(
            lambda _r: [0.8, ok], access_log=8, queue_timeout=0.3, max_waiting=1
        ) as proxy:
            busy = await proxy.client()
            busy.send(b"GET /busy HTTP/1.1\r\nhost: x\r\n\r\n")
            await wait_for(lambda: proxy.table.stats()["inflight"] == 1)
            waiting = await proxy.client()
            waiting.send(b"GET /waits HTTP/1.1\r\nhost: x\r\n\r\n")
            await wait_for(lambda: proxy.table.stats()["waiting"] == 1)
            refused = await proxy.client()
            refused.send(b"GET /refused HTTP/1.1\r\nhost: x\r\n\r\n")
            answers = [(await c.read_to_end())[0] for c in (refused, waiting)]
            await busy.read_responses(1)
            return answers, await take(proxy, 3), proxy.table.metrics()

    answers, records, m = run_on_each_loop(main)
    assert answers == [
        error_bytes(503, "connection_limit_reached"),
        error_bytes(503, "connection_timeout"),
    ]
    by_target = {r["target"]: r for r in records}
    assert {k: by_target[b"/refused"][k] for k in ("status", "error", "ending", "origin")} == {
        "status": 503,
        "error": "connection_limit_reached",
        "ending": "complete",
        "origin": 0,
    }
    assert {k: by_target[b"/waits"][k] for k in ("status", "error", "ending")} == {
        "status": 503,
        "error": "connection_timeout",
        "ending": "timed_out",
    }
    assert by_target[b"/waits"]["duration"] >= 0.25  # the queue time-out, by the loop's clock
    assert by_target[b"/busy"]["status"] == 200
    assert m["proxy_errors"] == {"503 connection_limit_reached": 1, "503 connection_timeout": 1}
    assert m["responses"] == {200: 1, 503: 2}


def test_a_body_turned_away_for_memory_is_recorded(run_on_each_loop):
    """503 proxy_internal_error: a body that waited for body memory longer
    than the body time-out, while another held all of it."""
    post = b"POST /%s HTTP/1.1\r\nhost: x\r\ncontent-length: %d\r\n\r\n"

    async def main():
        async with Proxy(access_log=8, max_body=100, body_memory=10, body_timeout=0.5) as proxy:
            holder = await proxy.client()
            holder.send(post % (b"holds", 10) + b"12345")
            await wait_for(lambda: proxy.table.counters()["body_memory_held"] == 10)
            waiter = await proxy.client()
            waiter.send(post % (b"waits", 5) + b"abcde")
            await wait_for(lambda: proxy.table.counters()["body_memory_waits"] == 1)
            # The holder's body is still arriving when the waiter's time is up.
            await asyncio.sleep(0.25)
            holder.send(b"6")
            answer, _ = await waiter.read_to_end()
            holder.reset()
            return answer, await take(proxy, 2), proxy.table.metrics()

    answer, records, m = run_on_each_loop(main)
    assert answer == error_bytes(503, "proxy_internal_error")
    by_target = {r["target"]: r for r in records}
    assert {k: by_target[b"/waits"][k] for k in ("status", "error", "ending", "origin")} == {
        "status": 503,
        "error": "proxy_internal_error",
        "ending": "complete",
        "origin": 0,
    }
    assert m["proxy_errors"] == {"503 proxy_internal_error": 1}


def test_a_connection_closed_idle_records_no_exchange(run_on_each_loop):
    async def main():
        async with Proxy(access_log=4, header_timeout=0.2, idle_timeout=0.2) as proxy:
            client = await proxy.client()
            await client.read_to_eof()
            await asyncio.sleep(0.05)
            return proxy.table.take_access_log(), proxy.table.metrics()

    records, m = run_on_each_loop(main)
    assert records == [] and m["duration_count"] == 0


def test_pipelined_and_keep_alive_exchanges_each_get_theirs(run_on_each_loop):
    async def main():
        async with Proxy(access_log=16) as proxy:
            client = await proxy.client()
            client.send(b"GET /1 HTTP/1.1\r\nhost: x\r\n\r\nGET /2 HTTP/1.1\r\nhost: x\r\n\r\n")
            await client.read_responses(2)
            client.send(b"GET /3 HTTP/1.1\r\nhost: x\r\n\r\n")
            await client.read_responses(1)
            return await take(proxy, 3), proxy.table.metrics()

    records, m = run_on_each_loop(main)
    assert [r["target"] for r in records] == [b"/1", b"/2", b"/3"]
    assert {r["ending"] for r in records} == {"complete"}
    assert m["origins"][0]["requests"] == 3 and m["responses"] == {200: 3}


ROUTES = [
    {"name": b"api", "path": b"/api", "entries": [0]},
    {"name": b"web", "host": b"web.example", "entries": [0]},
]


def test_routed_exchanges_name_their_route(run_on_each_loop):
    async def main():
        async with Proxy(access_log=16, routes=ROUTES) as proxy:
            client = await proxy.client()
            client.send(
                b"GET /api/x HTTP/1.1\r\nhost: x\r\n\r\n"
                b"GET /y HTTP/1.1\r\nhost: Web.Example:8080\r\n\r\n"
                b"GET /api/z HTTP/1.1\r\nhost: x\r\n\r\n"
                b"GET /none HTTP/1.1\r\nhost: x\r\n\r\n"
            )
            await client.read_responses(4)
            return await take(proxy, 4), proxy.table.metrics(), proxy.table.stats()

    records, m, stats = run_on_each_loop(main)
    assert [(r["target"], r["status"], r["route"]) for r in records] == [
        (b"/api/x", 200, "api"),
        (b"/y", 200, "web"),
        (b"/api/z", 200, "api"),
        (b"/none", 404, None),
    ]
    assert m["routes"] == {"api": 2, "web": 1}
    s = _samples(metrics.render_metrics({**stats, "origins": [], "metrics": m}))
    assert s["pellix_edge_route_requests_total", (("route", "api"),)] == 2
    assert s["pellix_edge_route_requests_total", (("route", "web"),)] == 1


def test_no_routes_no_route_in_records_or_metrics(run_on_each_loop):
    async def main():
        async with Proxy(access_log=4) as proxy:
            client = await proxy.client()
            client.send(GET)
            await client.read_responses(1)
            return await take(proxy, 1), proxy.table.metrics()

    records, m = run_on_each_loop(main)
    assert records[0]["route"] is None and "routes" not in m


UPGRADE = b"GET /ws HTTP/1.1\r\nhost: x\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n"
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n"


@pytest.mark.parametrize("closer", ["origin", "client"])
def test_a_tunnel_is_one_record_with_its_bytes_both_ways(run_on_each_loop, closer):
    down, up = b"from the origin", b"from the client!"

    async def main():
        ended = asyncio.Event()
        origin_end = [0.4, CLOSE] if closer == "origin" else [ended]
        async with Proxy(
            lambda _r: [SWITCH + down, *origin_end], access_log=4, upgrade=True
        ) as proxy:
            client = await proxy.client()
            client.send(UPGRADE)
            received = await client.read(len(SWITCH + down))
            client.send(up)  # relayed at once; the tunnel lasts 0.4 s more
            if closer == "client":
                await asyncio.sleep(0.4)
                client.reset()  # a close would only half-close the tunnel
            else:  # the origin's end of stream is passed on; the client then closes
                received += (await client.read_to_eof())[0]
                client.close()
            records = await take(proxy, 1)
            ended.set()
            return received, records, proxy.table.metrics()

    received, records, m = run_on_each_loop(main)
    assert received == SWITCH + down
    assert len(records) == 1, records
    r = records[0]
    assert (r["status"], r["sent"], r["received"], r["ending"], r["origin"]) == (
        101,
        len(SWITCH + down),
        len(up),
        "complete",
        0,
    )
    assert 0.4 <= r["duration"] < 5.0
    assert (m["responses"], m["bytes_out"], m["bytes_in"]) == ({101: 1}, r["sent"], len(up))


def test_a_full_batch_drops_and_counts_and_the_data_path_goes_on(run_on_each_loop):
    async def main():
        async with Proxy(access_log=8, origin_conns=2) as proxy:
            clients = [await proxy.client() for _ in range(4)]
            for _ in range(25):  # 100 exchanges; nobody takes the batch meanwhile
                for c in clients:
                    c.send(b"GET / HTTP/1.1\r\nhost: x\r\n\r\n")
                for c in clients:
                    assert (await c.read_responses(1))[0].status == 200
            dropped = proxy.table.metrics()["access_log_dropped"]
            first = proxy.table.take_access_log()
            clients[0].send(b"GET /after HTTP/1.1\r\nhost: x\r\n\r\n")
            await clients[0].read_responses(1)
            return dropped, first, await take(proxy, 1), proxy.table.metrics()

    dropped, first, after, m = run_on_each_loop(main)
    assert (len(first), dropped) == (8, 92)
    assert [r["target"] for r in after] == [b"/after"]
    assert m["access_log_dropped"] == 92 and m["duration_count"] == 101


def test_origin_counters_and_hold(run_on_each_loop):
    async def main():
        async with Proxy(access_log=0, origin_conns=2) as proxy:
            client = await proxy.client()
            client.send(GET)
            await client.read_responses(1)
            before = proxy.table.metrics()["origins"][0]
            proxy.table.hold(0, True)
            await wait_for(lambda: proxy.table.connections() == 0)
            held = await proxy.client()
            held.send(GET)
            answer, _ = await held.read_to_end()
            proxy.table.hold(0, False)
            await proxy.connect_origin()
            again = await proxy.client()
            again.send(GET)
            ok = await again.read_responses(1)
            return before, answer, ok[0].status, proxy.table.metrics(), proxy.table.stats()

    before, answer, status, m, stats = run_on_each_loop(main)
    assert before == {
        "requests": 1,
        "failures": 0,
        "ejections": 0,
        "ejected_for": 0.0,
        "connections": 2,
        "idle": 2,
        "inflight": 0,
    }
    assert answer == error_bytes(502, "destination_unavailable")
    assert status == 200 and m["origins"][0]["requests"] == 2
    assert m["access_log_dropped"] == 0 and sorted(stats) == sorted(
        ["upstreams", "healthy", "inflight", "requests", "connections", "waiting"]
    )


def test_a_held_origin_finishes_its_exchange_then_closes_the_connection(run_on_each_loop):
    async def main():
        go = asyncio.Event()
        async with Proxy(
            lambda _r: Reply((HEAD_200, go, b"0123456789")), access_log=4, origin_conns=1
        ) as proxy:
            client = await proxy.client()
            client.send(GET)
            await client.read(len(HEAD_200))
            proxy.table.hold(0, True)
            assert proxy.table.connections() == 1  # busy: it stays for its exchange
            go.set()
            body = await client.read(10)
            await wait_for(lambda: proxy.table.connections() == 0)
            return body, await take(proxy, 1)

    body, records = run_on_each_loop(main)
    assert body == b"0123456789" and records[0]["ending"] == "complete"


def test_ejections_and_failures_are_counted_per_origin(run_on_each_loop):
    async def main():
        async with Proxy(
            lambda _r: [b"BROKEN\r\n\r\n"],
            eject_failures=2,
            eject_seconds=30.0,
            replace_lost=True,
            origin_conns=1,
        ) as proxy:
            for _ in range(2):
                client = await proxy.client()
                client.send(GET)
                await client.read_to_end()
                await wait_for(lambda: proxy.table.connections() == 1)
            return proxy.table.metrics()["origins"][0]

    origin = run_on_each_loop(main)
    assert (origin["failures"], origin["ejections"]) == (2, 1)
    assert 29.0 < origin["ejected_for"] <= 30.0


@pytest.mark.parametrize(
    ("bad", "error"), [("x", TypeError), (True, TypeError), (-1, ValueError), (1 << 21, ValueError)]
)
def test_the_access_log_setting_is_checked(bad, error):
    from pellix._native._edge import UpstreamTable

    with pytest.raises(error):
        UpstreamTable([b"a"], b"1.1 e", b"http", access_log=bad)
    table = UpstreamTable([b"a"], b"1.1 e", b"http")
    assert table.take_access_log() == [] and table.metrics()["duration_count"] == 0
    with pytest.raises(IndexError):
        table.hold(1, True)


# ---- the host over the native table: /metrics and the JSON log of a known mix -------


def _samples(text: str) -> dict:
    out = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = {k: v for k, v in sample.labels.items() if k not in ("pid", "worker")}
            out[(sample.name, tuple(sorted(labels.items())))] = sample.value
    return out


# (count, request bytes, status)
MIX = [
    (800, b"GET /ok HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", 200),
    (100, b"GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", 503),
    (60, b"POST /big HTTP/1.1\r\nhost: x\r\ncontent-length: 99999999\r\n\r\n", 413),
    (30, b"BAD\r\n\r\n", 400),
    (10, b"GET / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\n", 501),
]


def test_metrics_and_json_log_of_a_known_mix_of_1000_requests(tmp_path):
    path = tmp_path / "access.log"

    async def one(port: int, request: bytes) -> int:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        await reader.read()  # each request asks for the close, or is refused
        writer.close()
        return int(head.split(b" ", 2)[1])

    async def main():
        origin = await HealthOrigin().start()
        origin.health_status = 503
        config = Config(
            upstreams=[f"127.0.0.1:{origin.port}"],
            listen=["127.0.0.1:0"],
            pool=4,
            access_log=str(path),
            access_log_format="json",
            max_body="8MiB",
        )
        async with EdgeServer(config) as server:
            port = server.addresses[0].port
            statuses = []
            for count, request, _ in MIX:
                for start in range(0, count, 20):
                    batch = [one(port, request) for _ in range(min(20, count - start))]
                    statuses += await asyncio.gather(*batch)
            await wait_for(lambda: server.stats()["metrics"]["duration_count"] == 1000)
            text = metrics.render_metrics(server.stats())
        await origin.stop()
        return statuses, text, path.read_text().splitlines(), f"127.0.0.1:{origin.port}"

    statuses, text, lines, name = asyncio.run(main())
    assert sorted(statuses) == sorted(s for n, _, s in MIX for _ in range(n))
    s = _samples(text)
    for count, _, status in MIX:
        assert s["pellix_edge_responses_total", (("code", str(status)),)] == count
    for status, count in [("413", 60), ("400", 30), ("501", 10)]:
        assert s["pellix_edge_proxy_errors_total", (("error", "-"), ("status", status))] == count
    hist = "pellix_edge_request_duration_seconds"
    assert s[hist + "_count", ()] == 1000 == s[hist + "_bucket", (("le", "+Inf"),)]
    assert 0.0 < s[hist + "_sum", ()] < 1000 * 1.0
    assert s["pellix_edge_origin_requests_total", (("origin", name),)] == 900
    assert s["pellix_edge_client_received_bytes_total", ()] == 0
    records = [json.loads(line) for line in lines]
    assert len(records) == 1000 and all(list(r) == list(FIELDS) for r in records)
    by_status = {}
    for r in records:
        by_status[r["status"]] = by_status.get(r["status"], 0) + 1
    assert by_status == {status: count for count, _, status in MIX}
    assert {r["ending"] for r in records} == {"complete"}
    assert sum(r["sent"] for r in records) == s["pellix_edge_client_sent_bytes_total", ()]


# ---- the lines written natively ------------------------------------------------------

LINE_ROUTES = [
    {"name": b"api", "path": b"/api", "entries": [0]},
    {"path": b"/", "entries": [0]},
]  # no name: logged by its index
LINE_REQUESTS = (
    b'GET /api/x?q="1" HTTP/1.1\r\nhost: x\r\n\r\n'
    b"HEAD /y HTTP/1.1\r\nhost: x\r\n\r\n"
    b"GET /\xff\x01\\ HTTP/1.1\r\nhost: x\r\n\r\n"
)  # refused: no text kept
TEXT_LINE = re.compile(
    r'(?P<client>\S+) - - \[(?P<time>[^\]]+)\] "(?P<method>\S+) (?P<target>\S+) '
    r'(?P<protocol>HTTP/1\.[01])" (?P<status>\d+|-) (?P<sent>\d+) (?P<received>\d+) '
    r"(?P<duration>\d+\.\d{3}) (?P<origin>\S+) (?P<error>\S+) (?P<ending>\S+) "
    r"(?P<route>\S+)\n"
)


def test_text_and_json_lines_of_real_exchanges(run_on_each_loop):
    async def main():
        async with Proxy(access_log=16, routes=LINE_ROUTES, replace_lost=True) as proxy:
            taken = {}
            for kind in ("json", "text"):
                client = await proxy.client()
                client.send(LINE_REQUESTS)
                await client.read_to_end()
                await wait_for(
                    lambda: proxy.table.metrics()["duration_count"] >= 3 * (len(taken) + 1)
                )
                taken[kind] = proxy.table.take_access_log(kind)
            assert proxy.table.take_access_log("json") == b""
            with pytest.raises(ValueError, match="format must be 'text', 'json' or None"):
                proxy.table.take_access_log("xml")
            return taken, proxy.entry[0].decode()

    taken, origin = run_on_each_loop(main)
    records = [json.loads(line) for line in taken["json"].splitlines()]
    assert all(list(r) == list(FIELDS) for r in records)
    assert [(r["method"], r["target"], r["status"], r["route"]) for r in records] == [
        ("GET", "/api/x?q=\\x221\\x22", 200, "api"),
        ("HEAD", "/y", 200, "1"),
        ("", "", 400, "-"),
    ]
    assert {(r["client"], r["protocol"], r["ending"], r["error"]) for r in records} == {
        ("127.0.0.1", "HTTP/1.1", "complete", None)
    }
    assert [r["origin"] for r in records] == [origin, origin, None]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", records[0]["time"])
    lines = taken["text"].decode("ascii").splitlines(keepends=True)
    fields = [TEXT_LINE.fullmatch(line) for line in lines]
    assert all(fields), lines
    assert [(f["method"], f["target"], f["status"], f["origin"], f["route"]) for f in fields] == [
        (r["method"] or "-", r["target"] or "-", str(r["status"]), r["origin"] or "-", r["route"])
        for r in records
    ]
    # The refused request line keeps its fields apart with placeholders.
    assert '"- - HTTP/1.1" 400 ' in lines[2] and '"  HTTP/1.1"' not in lines[2]
    assert time.strptime(fields[0]["time"], "%d/%b/%Y:%H:%M:%S %z")


def test_an_exchange_cut_off_by_the_drain_is_timed_out_not_client_gone(run_on_each_loop):
    async def main():
        async with Proxy(lambda _r: [5.0], access_log=16) as proxy:
            client = await proxy.client()
            client.send(b"GET /slow HTTP/1.1\r\nhost: x\r\n\r\n")
            await wait_for(lambda: proxy.table.stats()["inflight"] == 1)
            assert proxy.table.drain(grace=1.0) == 1
            proxy.table.close()  # the drain time-out is over: the rest is closed
            return await take(proxy, 1)

    (record,) = run_on_each_loop(main)
    assert (record["target"], record["status"], record["ending"]) == (b"/slow", 0, "timed_out")
