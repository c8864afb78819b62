"""pellix-edge processes over their life: shutdown, workers, admin, TLS, --demo."""

from __future__ import annotations

import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from rig.processes import (
    ROOT,
    KeepAliveLoad,
    Process,
    env,
    free_port,
    logged_ports,
    request,
    start_edge,
    wait_for,
    wait_listening,
    wait_refused,
)
from rig.tls import self_signed


def _stats(admin_port: int) -> dict:
    return json.loads(request(admin_port, "GET", "/stats")[2])


class _Slow(threading.Thread):
    """A client waiting for a slow response in the background."""

    def __init__(self, port: int, delay: float) -> None:
        super().__init__(daemon=True)
        self.port, self.delay = port, delay
        self.result: tuple[int, bytes] | BaseException | None = None

    def run(self) -> None:
        try:
            status, _, body = request(self.port, "GET", f"/slow?delay={self.delay}")
            self.result = (status, body)
        except BaseException as exc:  # reported by the test
            self.result = exc


def _edge_with_admin(origin_port: int, tmp_path, *extra: str):
    edge_port, admin_port = free_port(), free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "2",
            "--admin",
            str(admin_port),
            *extra,
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        wait_listening(admin_port)
    except BaseException:
        edge.stop()
        raise
    return edge, edge_port, admin_port


# ---- graceful shutdown ---------------------------------------------------------


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_drains_the_exchange_in_flight_then_exits_0(origin, tmp_path, signum):
    edge, edge_port, admin_port = _edge_with_admin(origin, tmp_path, "--drain-timeout", "20")
    try:
        slow = _Slow(edge_port, 1.5)
        slow.start()
        wait_for(lambda: _stats(admin_port)["inflight"] == 1, what="the slow exchange")
        edge.signal(signum)
        # Refused while the slow response is still on its way.
        wait_refused(edge_port, timeout=1.0)
        assert slow.is_alive()
        assert edge.wait(timeout=20) == 0
        slow.join(timeout=5)
        assert slow.result == (200, b"hello from the pellix demo origin\n")
        assert "Traceback" not in edge.output()
    finally:
        edge.stop()


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_sigterm_under_keep_alive_load_fails_no_request(origin, tmp_path, loop):
    edge, edge_port, _ = _edge_with_admin(origin, tmp_path, "--loop", loop)
    try:
        loads = [KeepAliveLoad(edge_port, refused_ends=True) for _ in range(4)]
        for load in loads:
            load.start()
        wait_for(lambda: all(len(load.answers) > 20 for load in loads), what="steady load")
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=20) == 0
        for load in loads:
            load.join(timeout=10)
        # Each client kept its one connection until an answer said close; its
        # next connect was refused, and no request went unanswered.
        assert [f for load in loads for f in load.failures] == []
        assert [(load.is_alive(), load.connections) for load in loads] == [(False, 1)] * 4
        assert {status for load in loads for _, status, _ in load.answers} == {200}
        assert "Traceback" not in edge.output()
    finally:
        edge.stop()


@pytest.mark.parametrize(
    ("drain_timeout", "second_signal"),
    [("0.5", False), ("30", True)],
    ids=["drain-times-out", "second-signal"],
)
def test_unfinished_drain_exits_1(origin, tmp_path, drain_timeout, second_signal):
    edge, edge_port, admin_port = _edge_with_admin(
        origin, tmp_path, "--drain-timeout", drain_timeout
    )
    try:
        slow = _Slow(edge_port, 30)
        slow.start()
        wait_for(lambda: _stats(admin_port)["inflight"] == 1, what="the slow exchange")
        started = time.monotonic()
        edge.signal(signal.SIGTERM)
        if second_signal:
            wait_refused(edge_port, timeout=2.0)
            edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=15) == 1
        assert time.monotonic() - started < 10
        slow.join(timeout=5)
        assert isinstance(slow.result, (ConnectionError, http.client.HTTPException))
    finally:
        edge.stop()


# ---- workers ----------------------------------------------------------------------


def test_two_workers_serve_and_a_dead_one_is_restarted(origin, tmp_path):
    # Port 0 everywhere: the supervisor fixes the listening port and each worker
    # picks its own admin port; both are read from the log, so no port is guessed.
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            "127.0.0.1:0",
            "--pool",
            "1",
            "--workers",
            "2",
            "--admin",
            "0",
        ],
        tmp_path,
        wait=False,
    )
    listening = r"starting 2 workers on 127\.0\.0\.1:(\d+)"
    admin_line = r"admin on http://127\.0\.0\.1:(\d+)/metrics"
    try:
        edge_port = wait_for(lambda: logged_ports(edge, listening), what="the supervisor")[0]
        found = wait_for(
            lambda: len(logged_ports(edge, admin_line)) >= 2 and logged_ports(edge, admin_line),
            what="two admin listeners",
        )
        by_worker = {_stats(port)["worker"]: port for port in found}
        assert sorted(by_worker) == [0, 1]
        admins = (by_worker[0], by_worker[1])
        pids = {port: _stats(port)["pid"] for port in admins}
        assert len(set(pids.values())) == 2 and edge.pid not in pids.values()

        def both_served() -> bool:
            # New connections each time; the kernel spreads them over the workers.
            for _ in range(10):
                assert request(edge_port)[0] == 200
            return all(_stats(port)["requests"] > 0 for port in admins)

        wait_for(both_served, timeout=30, what="requests on both workers")

        # One scrape of the supervisor: the sum, and each worker's own series.
        summed = r"sum over the workers\) at http://127\.0\.0\.1:(\d+)/metrics"
        supervisor_admin = logged_ports(edge, summed)[0]
        counts = [_stats(port)["requests"] for port in admins]
        status, _, body = request(supervisor_admin, "GET", "/metrics")
        assert status == 200
        samples = {
            (s.name, s.labels.get("worker")): s.value
            for family in text_string_to_metric_families(body.decode())
            for s in family.samples
        }
        assert samples[("pellix_edge_requests_total", None)] == sum(counts)
        assert samples[("pellix_edge_requests_total", "0")] == counts[0]
        assert samples[("pellix_edge_requests_total", "1")] == counts[1]
        assert samples[("pellix_edge_workers_unanswered", None)] == 0
        # A worker that does not answer is left out and counted, in bounded time.
        subprocess.run(["kill", "-STOP", str(pids[admins[1]])], check=True)
        try:
            started = time.monotonic()
            summary = _stats(supervisor_admin)
            assert time.monotonic() - started < 5
        finally:
            subprocess.run(["kill", "-CONT", str(pids[admins[1]])], check=True)
        assert summary["workers_unanswered"] == 1
        assert [w["worker"] for w in summary["workers"]] == [0]
        # Its counters stay in the sum as it last answered: a sum never goes back.
        assert summary["requests"] == sum(counts)

        victim = pids[admins[0]]
        subprocess.run(["kill", "-KILL", str(victim)], check=True)

        def restarted_worker_0() -> int | None:
            # The replacement reports its own admin port in a third line.
            for port in logged_ports(edge, admin_line)[2:]:
                stats = _try_stats(port)
                if stats is not None and stats["worker"] == 0:
                    return stats["pid"]
            return None

        replacement = wait_for(restarted_worker_0, timeout=20, what="a restarted worker 0")
        assert replacement != victim
        assert request(edge_port)[0] == 200
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
        assert "worker 0" in edge.output() and "restarting" in edge.output()
    finally:
        edge.stop()


def test_workers_that_cannot_start_stop_the_supervisor(origin, tmp_path):
    import socket

    edge_port = free_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        admin_port = taken.getsockname()[1]
        edge = start_edge(
            [
                "--upstream",
                f"127.0.0.1:{origin}",
                "--listen",
                f"127.0.0.1:{edge_port}",
                "--pool",
                "1",
                "--workers",
                "2",
                "--admin",
                str(admin_port),
            ],
            tmp_path,
            wait=False,
        )
        try:
            assert edge.wait(timeout=30) == 2
            assert f"cannot listen on admin 127.0.0.1:{admin_port}" in edge.output()
            assert "Traceback" not in edge.output()
        finally:
            edge.stop()


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("moment", ["before-fork", "forked", "starting", "filling", "serving"])
def test_sigterm_at_any_moment_of_a_restart_stops_cleanly(origin, tmp_path, moment, loop):
    # The driver stops the supervisor at `moment` of worker 0's restart and
    # holds the new worker until the SIGTERM has reached it there.
    driver = ROOT / "tests" / "restart_stop_driver.py"
    edge = Process(
        [
            sys.executable,
            str(driver),
            moment,
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            "127.0.0.1:0",
            "--pool",
            "1",
            "--workers",
            "2",
            "--loop",
            loop,
        ],
        tmp_path / "edge.log",
    )
    started = r"worker 0 started, pid (\d+)"
    try:
        first = wait_for(lambda: logged_ports(edge, started), what="worker 0")[0]
        wait_for(lambda: edge.output().count("listening on") == 2, what="both workers serving")
        os.kill(first, signal.SIGKILL)
        assert edge.wait(timeout=30) == 0, edge.output()
        output = edge.output()
        assert len(logged_ports(edge, started)) == 2
        assert "killed by SIGTERM" not in output
        assert "worker 0 exited" not in output and "Traceback" not in output
    finally:
        edge.stop()


def _try_stats(port: int) -> dict | None:
    try:
        return _stats(port)
    except (OSError, http.client.HTTPException, ValueError):
        return None


# ---- admin ------------------------------------------------------------------------


def test_metrics_parse_as_prometheus_text(origin, tmp_path):
    edge, edge_port, admin_port = _edge_with_admin(origin, tmp_path)
    try:
        for _ in range(3):
            assert request(edge_port)[0] == 200
        status, headers, body = request(admin_port, "GET", "/metrics")
        assert status == 200 and headers["content-type"].startswith("text/plain; version=0.0.4")
        samples = {
            sample.name: sample
            for family in text_string_to_metric_families(body.decode())
            for sample in family.samples
        }
        assert samples["pellix_edge_requests_total"].value == 3
        # A process on its own is its own sum: no process labels.
        assert all(not {"pid", "worker"} & set(s.labels) for s in samples.values())
        # Prometheus' standard process metrics, of this process.
        started = samples["process_start_time_seconds"].value
        assert time.time() - 120 < started <= time.time()
        assert samples["process_cpu_seconds_total"].value > 0
        assert samples["process_resident_memory_bytes"].value > 1_000_000
        assert samples["process_virtual_memory_bytes"].value > 1_000_000
        assert 5 < samples["process_open_fds"].value < samples["process_max_fds"].value
        for name, value in [
            ("pellix_edge_inflight", 0),
            ("pellix_edge_waiting", 0),
            ("pellix_edge_waiting_memory_bytes", 0),
            ("pellix_edge_upstream_connections", 2),
            ("pellix_edge_upstreams_healthy", 1),
            ("pellix_edge_origin_pool_open", 2),
        ]:
            assert samples[name].value == value, name
        assert samples["pellix_edge_origin_pool_open"].labels["origin"] == f"127.0.0.1:{origin}"
        assert request(admin_port, "GET", "/nothing")[0] == 404
        assert request(admin_port, "POST", "/metrics", b"x")[0] == 405
    finally:
        edge.stop()


def test_access_log_to_a_stalled_pipe_holds_its_backlog_in_bytes(origin, tmp_path):
    # Standard output is a pipe nobody reads; long escaped targets make lines
    # of about 1 KiB. The proxy serves on, and what waits stays within the bound.
    edge_port, admin_port = free_port(), free_port()
    with open(tmp_path / "edge.log", "wb") as log:
        edge = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "pellix.edge",
                "--upstream",
                f"127.0.0.1:{origin}",
                "--listen",
                f"127.0.0.1:{edge_port}",
                "--pool",
                "1",
                "--admin",
                str(admin_port),
                "--access-log-backlog",
                "256K",
            ],
            stdout=subprocess.PIPE,
            stderr=log,
            env=env(),
            cwd=str(ROOT),
        )
    try:
        wait_listening(admin_port, proc=edge)
        target = "/" + "\\" * 300
        conn = http.client.HTTPConnection("127.0.0.1", edge_port, timeout=10)
        for _ in range(1000):
            conn.request("GET", target)
            response = conn.getresponse()
            response.read()
            assert response.status == 404
        conn.close()

        def taken() -> dict | None:
            access = _stats(admin_port)["access_log"]
            return access if access["written"] + access["dropped"] == 1000 else None

        access = wait_for(taken, what="every record taken")
        assert access["dropped"] > 0
        assert 0 < access["backlog_bytes"] <= 256 * 1024
        metrics = request(admin_port, "GET", "/metrics")[2].decode()
        samples = {
            s.name: s.value
            for family in text_string_to_metric_families(metrics)
            for s in family.samples
        }
        assert samples["pellix_edge_access_log_dropped_total"] == access["dropped"]
        assert 0 < samples["pellix_edge_access_log_backlog_bytes"] <= 256 * 1024
    finally:
        edge.stdout.close()  # the writer's next write fails; the drain goes on
        edge.send_signal(signal.SIGTERM)
        try:
            edge.wait(timeout=20)
        finally:
            if edge.poll() is None:
                edge.kill()
                edge.wait(timeout=10)
    # The reader gone, every write fails: said once a second, not per write.
    output = (tmp_path / "edge.log").read_text()
    assert 1 <= output.count("access log: cannot write") <= 2, output
    assert "Traceback" not in output


def test_admin_is_off_unless_asked(origin, tmp_path):
    edge_port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--log-level",
            "debug",
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        # Only the client listener; no admin socket of this process listens.
        listening = (
            subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
            if shutil.which("ss")
            else ""
        )
        ours = [line for line in listening.splitlines() if f"pid={edge.pid}," in line]
        if listening:
            assert len(ours) == 1 and f":{edge_port}" in ours[0]
        assert "admin on" not in edge.output()
    finally:
        edge.stop()


def test_stats_interval_logs_counters(origin, tmp_path):
    edge_port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--stats-interval",
            "0.2",
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        assert request(edge_port)[0] == 200
        wait_for(lambda: "requests=1" in edge.output(), what="a stats line")
        assert "INFO" in next(line for line in edge.output().splitlines() if "requests=1" in line)
    finally:
        edge.stop()


# ---- TLS --------------------------------------------------------------------------


@pytest.fixture
def certificate(tmp_path):
    return self_signed(tmp_path)


@pytest.mark.parametrize("io", ["native", "loop"])
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_tls_termination(origin, tmp_path, certificate, loop, io):
    cert, key = certificate
    edge_port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "2",
            "--tls-cert",
            str(cert),
            "--tls-key",
            str(key),
            "--loop",
            loop,
            "--io",
            io,
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        context = ssl.create_default_context(cafile=str(cert))
        conn = http.client.HTTPSConnection("127.0.0.1", edge_port, context=context, timeout=10)
        try:
            conn.request("GET", "/headers")
            seen = json.loads(conn.getresponse().read())
            conn.request("POST", "/echo", body=b"over tls" * 1000)  # same TLS connection
            response = conn.getresponse()
            assert (response.status, response.read()) == (200, b"over tls" * 1000)
        finally:
            conn.close()
        assert dict(seen["headers"])["x-forwarded-proto"] == "https"  # scheme follows TLS
        if shutil.which("curl"):
            result = subprocess.run(
                [
                    "curl",
                    "-sS",
                    "--max-time",
                    "10",
                    "--cacert",
                    str(cert),
                    f"https://127.0.0.1:{edge_port}/",
                ],
                capture_output=True,
                timeout=30,
            )
            assert result.stdout == b"hello from the pellix demo origin\n", result.stderr
        # Plain HTTP on the TLS port is no request: the reactor answers it 400 in
        # plain HTTP and closes, as nginx does; the loop's ssl transport drops it.
        if io == "native":
            status, _, body = request(edge_port)
            assert (status, body) == (400, b"The plain HTTP request was sent to HTTPS port\n")
        else:
            with pytest.raises((ConnectionError, http.client.HTTPException)):
                request(edge_port)
    finally:
        edge.stop()


# ---- --demo -------------------------------------------------------------------------


def test_demo_prints_a_url_that_works(tmp_path):
    port = free_port()
    demo = Process(
        [sys.executable, "-m", "pellix.edge", "--demo", "--listen", f"127.0.0.1:{port}"],
        tmp_path / "demo.log",
    )
    try:
        wait_for(lambda: "self-check" in demo.output(), what="the demo's self-check")
        output = demo.output()
        assert f"curl -i http://127.0.0.1:{port}/" in output
        assert "self-check, GET / through the proxy: HTTP/1.1 200 OK" in output
        status, _, body = request(port, "POST", "/echo", b"demo")
        assert (status, body) == (200, b"demo")
        demo.signal(signal.SIGINT)
        assert demo.wait(timeout=20) == 0
    finally:
        demo.stop()
