"""What an operator sees: the access log, /metrics and /stats, origin health
transitions in the log, and the active health checks, on real sockets."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from observe_standin import HealthOrigin, StandInTable
from pellix.edge import access_log, metrics
from pellix.edge.access_log import AccessLog
from pellix.edge.config import Config
from pellix.edge.health import watch_ejections
from pellix.edge.server import EdgeServer, loop_factory

ORIGINS = ("127.0.0.1:8001", "[::1]:8002")


# ---- draining, rotation, falling behind ---------------------------------------------


def test_access_log_drains_and_sigusr1_reopens_the_file(tmp_path):
    path = tmp_path / "access.log"

    async def main():
        table = StandInTable()
        log = AccessLog(table, path, "json", loop=asyncio.get_running_loop())
        log.start()
        for i in range(100):
            table.exchange(200, 0.001, target=f"/{i}".encode())
        await _until(lambda: path.exists() and len(path.read_text().splitlines()) == 100)
        os.rename(path, tmp_path / "access.log.1")
        log.reopen()
        table.exchange(404, 0.002)
        await log.close()  # takes and writes what is left
        assert table.records == []
        return log.snapshot()

    snapshot = asyncio.run(main())
    old = [json.loads(line) for line in (tmp_path / "access.log.1").read_text().splitlines()]
    assert [entry["target"] for entry in old] == [f"/{i}" for i in range(100)]
    assert [json.loads(line)["status"] for line in path.read_text().splitlines()] == [404]
    assert snapshot == {
        "target": str(path),
        "written": 101,
        "dropped": 0,
        "backlog": 0,
        "backlog_bytes": 0,
    }


def test_access_log_that_falls_behind_drops_and_counts_and_never_blocks(tmp_path, monkeypatch):
    # A reader of standard output that stops reading: the writer thread blocks,
    # the loop goes on taking batches and drops them once the backlog is full.
    released = threading.Event()

    class Stalled:
        def write(self, text):
            released.wait()

        def flush(self):
            pass

        def close(self):
            pass

    monkeypatch.setattr(access_log, "_open", lambda target: Stalled())
    monkeypatch.setattr(access_log, "HANDOFF", 0.0)  # every take goes to the writer
    probe = StandInTable()
    probe.exchange(200, 0.001)
    line = len(probe.take_access_log("text"))  # every line here is this long
    bound = 50 * line

    async def main():
        loop = asyncio.get_running_loop()
        table = StandInTable(batch=40)
        log = AccessLog(table, "-", "text", loop=loop, backlog=bound)
        log.start()
        started = loop.time()
        for _ in range(20):
            for _ in range(30):
                table.exchange(200, 0.001)
            await asyncio.sleep(0.01)  # the loop is never held up
        assert loop.time() - started < 2.0
        takes = table.takes
        await asyncio.sleep(0.05)
        assert table.takes > takes
        snapshot = log.snapshot()
        released.set()
        await log.close()
        return snapshot

    snapshot = asyncio.run(main())
    assert snapshot["written"] + snapshot["dropped"] == 600
    assert snapshot["dropped"] >= 500 and snapshot["backlog"] >= 50
    assert snapshot["backlog_bytes"] <= bound


def test_access_log_to_a_pipe_nobody_reads_holds_its_backlog_in_bytes(tmp_path):
    # Long targets make long lines: the backlog is bounded by their bytes,
    # whatever their number. The lines that went are whole and in order.
    bound = 256 * 1024
    read_end, write_end = os.pipe()
    target = "x" * 1400

    async def main():
        loop = asyncio.get_running_loop()
        table = StandInTable(batch=4096)
        log = AccessLog(table, f"/dev/fd/{write_end}", "text", loop=loop, backlog=bound)
        log.start()
        for burst in range(40):
            for i in range(100):
                table.exchange(200, 0.001, target=f"/{burst * 100 + i}/{target}".encode())
            log.flush()  # each burst is more than HANDOFF_BYTES: handed over at once
        snapshot = log.snapshot()
        reader = asyncio.ensure_future(asyncio.to_thread(_read_all, read_end))
        await log.close()
        os.close(write_end)
        return snapshot, await reader

    snapshot, written = asyncio.run(main())
    os.close(read_end)
    assert snapshot["backlog_bytes"] <= bound
    assert snapshot["dropped"] > 0
    assert snapshot["written"] + snapshot["dropped"] == 4000
    lines = written.splitlines()
    assert len(lines) == snapshot["written"]
    numbers = [int(json.loads(line)["target"].split("/")[1]) for line in lines]
    assert numbers == sorted(numbers)
    assert all(json.loads(line)["target"].endswith(target) for line in lines)


def _read_all(fd: int) -> bytes:
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks)


# ---- metrics -------------------------------------------------------------------------

# The known mix of 1,000 exchanges: (count, status, duration, error, origin).
MIX = [
    (700, 200, 0.003, None, 0),
    (150, 200, 0.07, None, 1),
    (50, 304, 0.02, None, 0),
    (40, 404, 0.3, None, 1),
    (30, 502, 0.001, "destination_unavailable", -1),
    (20, 504, 7.0, "connection_read_timeout", -1),
    (10, 400, 0.0005, None, -1),
]


def _samples(text: str) -> dict:
    """(name, labels) -> value; every family parsed."""
    out = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            out[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return out


def _fed_table(real=None) -> StandInTable:
    table = StandInTable(real, origins=2)
    for count, status, duration, error, origin in MIX:
        for _ in range(count):
            table.exchange(status, duration, error=error, origin=origin, sent=100, received=10)
    table.origins[1].update(failures=3, ejections=1, ejected_for=4.5)
    return table


def test_metrics_of_a_known_mix_parse_exactly():
    async def main():
        origins = [await HealthOrigin().start(), await HealthOrigin().start()]
        config = Config(
            upstreams=[f"127.0.0.1:{o.port}" for o in origins],
            listen=["127.0.0.1:0"],
            pool=1,
            access_log="off",
        )
        async with EdgeServer(config) as server:
            server._table = _fed_table(server._table)
            text = metrics.render_metrics(server.stats())
            stats = json.loads(json.dumps(server.stats()))
        for origin in origins:
            await origin.stop()
        return text, stats, [f"127.0.0.1:{o.port}" for o in origins]

    text, stats, names = asyncio.run(main())
    s = _samples(text)
    # A process on its own is its own sum: no process labels at all.
    assert not [key for key in s if {"pid", "worker"} & {name for name, _ in key[1]}]
    w = ()
    for code, count in [
        ("200", 850),
        ("304", 50),
        ("404", 40),
        ("502", 30),
        ("504", 20),
        ("400", 10),
    ]:
        assert s["pellix_edge_responses_total", (("code", code), *w)] == count
    assert (
        s[
            "pellix_edge_proxy_errors_total",
            (("error", "destination_unavailable"), ("status", "502"), *w),
        ]
        == 30
    )
    assert s["pellix_edge_proxy_errors_total", (("error", "-"), ("status", "400"), *w)] == 10
    hist = "pellix_edge_request_duration_seconds"
    assert s[hist + "_count", w] == 1000
    assert s[hist + "_sum", w] == pytest.approx(
        700 * 0.003 + 150 * 0.07 + 50 * 0.02 + 40 * 0.3 + 30 * 0.001 + 20 * 7.0 + 10 * 0.0005
    )
    bucket = {
        le: s[hist + "_bucket", (("le", le), *w)]
        for le in ("0.005", "0.025", "0.1", "0.5", "5.0", "10.0", "+Inf")
    }
    assert bucket == {
        "0.005": 740,
        "0.025": 790,
        "0.1": 940,
        "0.5": 980,
        "5.0": 980,
        "10.0": 1000,
        "+Inf": 1000,
    }
    assert s["pellix_edge_client_sent_bytes_total", w] == 100_000
    assert s["pellix_edge_client_received_bytes_total", w] == 10_000
    # Per origin; origin 1 is ejected, so it is not healthy.
    o0, o1 = (("origin", names[0]), *w), (("origin", names[1]), *w)
    assert s["pellix_edge_origin_requests_total", o0] == 750
    assert s["pellix_edge_origin_requests_total", o1] == 190
    assert s["pellix_edge_origin_ejections_total", o1] == 1
    assert s["pellix_edge_origin_ejected_seconds", o1] == 4.5
    assert (s["pellix_edge_origin_healthy", o0], s["pellix_edge_origin_healthy", o1]) == (1, 0)
    assert s["pellix_edge_upstreams_healthy", w] == 1
    # Today's series stay.
    assert s["pellix_edge_origin_pool_open", o0] == 1
    assert s["pellix_edge_upstreams", w] == 2
    # /stats carries the same.
    assert stats["metrics"]["responses"]["200"] == 850
    assert stats["metrics"]["duration_buckets"][-1] == ["+Inf", 1000]
    assert stats["origins"][1]["unhealthy"] == "ejected for 4.5s more"


def test_the_sum_over_workers_and_each_worker():
    a, b = _fed_table(), _fed_table()
    b.exchange(200, 0.003)
    worker_stats = []
    for number, table in enumerate((a, b)):
        m = table.metrics()
        origins = [
            {"origin": name, "open": 1, "target": 2, "connects": 1, "healthy": True, **counts}
            for name, counts in zip(ORIGINS, m.pop("origins"), strict=True)
        ]
        worker_stats.append(
            json.loads(
                json.dumps(
                    {
                        "pid": 100 + number,
                        "worker": number,
                        "upstreams": 2,
                        "healthy": 2,
                        "inflight": number,
                        "requests": 10,
                        "connections": 2,
                        "waiting": 0,
                        "origins": origins,
                        "metrics": metrics.json_metrics({**m, "origins": []}),
                    }
                )
            )
        )
    total = metrics.merge(worker_stats)
    s = _samples(metrics.render_sum(total, worker_stats))
    hist = "pellix_edge_request_duration_seconds"
    assert s[hist + "_count", ()] == 2001
    assert s[hist + "_count", (("worker", "1"),)] == 1001
    assert s[hist + "_bucket", (("le", "+Inf"),)] == 2001
    assert s["pellix_edge_responses_total", (("code", "200"),)] == 1701
    assert s["pellix_edge_upstreams", ()] == 2  # the same in each worker, not added up
    assert s["pellix_edge_inflight", ()] == 1
    assert s["pellix_edge_origin_pool_size", (("origin", ORIGINS[0]),)] == 2
    assert s["pellix_edge_origin_healthy", (("origin", ORIGINS[0]),)] == 2  # workers


TLS_SERIES = {
    "handshakes": "pellix_edge_tls_handshakes_total",
    "resumed": "pellix_edge_tls_resumed_total",
    "handshake_failures": "pellix_edge_tls_handshake_failures_total",
    "no_close_notify": "pellix_edge_tls_no_close_notify_total",
    "plain_http": "pellix_edge_tls_plain_http_total",
    "tls_errors": "pellix_edge_tls_errors_total",
    "ktls": "pellix_edge_tls_ktls_total",
}


def test_tls_counters_are_summed_over_workers_and_kept_for_those_gone():
    # Two workers' TLS counters, and what stays of a third that is gone.
    workers = [
        {"worker": n, "tls": {key: (n + 1) * (i + 1) for i, key in enumerate(TLS_SERIES)}}
        for n in range(2)
    ]
    for worker in workers:
        worker["origins"] = [{"origin": ORIGINS[0], "tls_certificate_failures": 3}]
    gone = metrics.counters_of({**workers[1], "inflight": 7})
    assert gone["tls"] == workers[1]["tls"] and "inflight" not in gone
    assert gone["origins"] == [{"origin": ORIGINS[0], "tls_certificate_failures": 3}]
    total = metrics.merge([*workers, gone])
    s = _samples(metrics.render_sum(total, workers))
    for i, (key, name) in enumerate(TLS_SERIES.items()):
        assert s[name, ()] == (1 + 2 + 2) * (i + 1), key
        assert s[name, (("worker", "0"),)] == i + 1
        assert s[name, (("worker", "1"),)] == 2 * (i + 1)
    failures = "pellix_edge_origin_tls_certificate_failures_total"
    assert s[failures, (("origin", ORIGINS[0]),)] == 9
    # Without TLS listeners there is no TLS series at all.
    plain = _samples(metrics.render_metrics({"requests": 1}))
    assert not any(name in TLS_SERIES.values() for name, _ in plain)


# ---- health visible, and logged once per transition -----------------------------------


def test_an_origin_without_connection_is_not_healthy_and_its_transitions_are_logged(caplog):
    caplog.set_level(logging.INFO)

    async def main():
        origin = HealthOrigin()
        await origin.start()
        port = origin.port
        await origin.stop()  # nothing listens there now
        config = Config(
            upstreams=[f"127.0.0.1:{port}"],
            listen=["127.0.0.1:0"],
            pool=2,
            access_log="off",
            reconnect_min=0.05,
            reconnect_max=0.2,
        )
        async with EdgeServer(config) as server:
            await _until(lambda: server.pools.pools[0].connect_failures >= 3)
            down = server.stats()
            await origin.start(port)
            await _until(lambda: server.stats()["healthy"] == 1)
            up = server.stats()
        await origin.stop()
        return down, up

    down, up = asyncio.run(main())
    assert down["healthy"] == 0 and down["origins"][0]["healthy"] is False
    assert down["origins"][0]["unhealthy"].startswith("no connection open (")
    assert up["origins"][0]["healthy"] is True
    messages = [r.getMessage() for r in caplog.records]
    assert len([m for m in messages if "pool empty" in m]) == 1
    assert len([m for m in messages if "pool refilled" in m]) == 1


def test_ejections_and_their_end_are_logged_once(caplog):
    caplog.set_level(logging.INFO)

    async def main():
        table = StandInTable(origins=2)

        class Pools:
            pools = [type("P", (), {"address": a})() for a in ORIGINS]

        watch = asyncio.ensure_future(watch_ejections(table, Pools(), 3))
        await asyncio.sleep(0.05)
        table.origins[1].update(ejected_for=5.0, ejections=1, failures=3)
        await asyncio.sleep(0.6)
        table.origins[1].update(ejected_for=0.0)
        await asyncio.sleep(0.6)
        watch.cancel()

    asyncio.run(main())
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if "origin" in r.getMessage()]
    assert [level for level, _ in lines] == ["WARNING", "INFO"]
    assert "[::1]:8002: ejected for 5s" in lines[0][1]
    assert "ejection over" in lines[1][1]


# ---- active health checks --------------------------------------------------------------


class _Load:
    """Clients sending keep-alive GETs through the proxy back to back."""

    def __init__(self, port: int, clients: int) -> None:
        self.port = port
        self.statuses: list[int] = []
        self.errors: list[BaseException] = []
        self.running = True
        self.tasks = [asyncio.ensure_future(self._client()) for _ in range(clients)]

    async def _client(self) -> None:
        reader = writer = None
        while self.running:
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
                writer.write(b"GET /x HTTP/1.1\r\nhost: edge\r\n\r\n")
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"content-length: *(\d+)", head, re.I).group(1))
                await reader.readexactly(length)
                self.statuses.append(int(head.split(b" ", 2)[1]))
                if b"connection: close" in head.lower():
                    writer.close()
                    writer = None
            except (OSError, asyncio.IncompleteReadError) as exc:
                self.errors.append(exc)
                writer = None
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.002)
        if writer is not None:
            writer.close()

    async def stop(self) -> None:
        self.running = False
        await asyncio.gather(*self.tasks)


async def _two_origins_behind_checks(**settings):
    origins = [await HealthOrigin().start(), await HealthOrigin().start()]
    config = Config(
        upstreams=[f"127.0.0.1:{o.port}" for o in origins],
        listen=["127.0.0.1:0"],
        pool=2,
        access_log="off",
        policy="round-robin",
        health_check="/health",
        **settings,
    )
    server = EdgeServer(config)
    await server.start()
    return origins, server


def test_failing_health_takes_an_origin_out_within_interval_x_fails_and_passes_bring_it_back(
    caplog,
):
    caplog.set_level(logging.INFO)
    interval = 0.2

    async def main():
        (a, b), server = await _two_origins_behind_checks(
            health_interval=interval, health_timeout=0.5, health_fails=2, health_passes=2
        )
        load = _Load(server.addresses[0].port, 3)
        try:
            await _until(lambda: a.served > 20 and b.served > 20)
            b.health_status = 503
            failing = time.monotonic()
            await _until(lambda: not server.stats()["origins"][1]["healthy"])
            out_after = time.monotonic() - failing
            # An exchange already at the origin when it was taken out finishes
            # there; its connection then closes, and nothing reaches it after.
            await _until(lambda: server.pools.pools[1].open == [])
            served = b.served
            await asyncio.sleep(4 * interval)
            assert b.served == served  # no request reached it meanwhile
            assert server.pools.pools[1].open == []
            b.health_status = 200
            passing = time.monotonic()
            await _until(lambda: b.served > served)
            back_after = time.monotonic() - passing
            await load.stop()
            return out_after, back_after, load, server.stats()
        finally:
            load.running = False
            await server.close()
            await a.stop()
            await b.stop()

    out_after, back_after, load, stats = asyncio.run(main())
    # Two failed probes: one interval apart, the first up to an interval after the change.
    assert out_after < 3 * interval + 0.3
    assert back_after < 3 * interval + 0.3
    assert load.errors == [] and set(load.statuses) == {200}
    origin = stats["origins"][1]
    assert (origin["health_downs"], origin["health_ups"], origin["health_up"]) == (1, 1, True)
    assert origin["health_failed"] >= 2 and origin["health_passed"] >= 2
    s = _samples(metrics.render_metrics(stats))
    name = dict(stats["origins"][1])["origin"]
    assert (
        s[
            "pellix_edge_origin_health_transitions_total",
            (("origin", name), ("to", "down")),
        ]
        == 1
    )
    messages = [r.getMessage() for r in caplog.records]
    assert len([m for m in messages if "taken out, health check failed 2 times" in m]) == 1
    assert len([m for m in messages if "health check passed 2 times" in m]) == 1


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_a_planned_outage_announced_by_the_health_path_fails_no_request(loop_name):
    async def main():
        (a, b), server = await _two_origins_behind_checks(
            health_interval=0.1, health_timeout=0.5, health_fails=2, health_passes=2
        )
        load = _Load(server.addresses[0].port, 4)
        try:
            await _until(lambda: a.served > 50 and b.served > 50)
            b.health_status = 503  # drain announced
            await _until(
                lambda: (
                    not server.stats()["origins"][1]["healthy"]
                    and server.stats()["origins"][1]["open"] == 0
                )
            )
            await b.stop()  # then the origin goes down
            before = len(load.statuses)
            await _until(lambda: len(load.statuses) > before + 200)
            await load.stop()
            return load, a.served, b.served
        finally:
            load.running = False
            await server.close()
            await a.stop()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        load, served_a, served_b = runner.run(main())
    assert load.errors == []
    assert set(load.statuses) == {200} and len(load.statuses) == served_a + served_b


async def _until(condition, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(0.005)
