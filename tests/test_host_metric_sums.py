"""The counters a scrape gives add up: one label shape whatever the process
model, the supervisor's sums monotonic across a reload and a restart, and
the README's queries on real scrapes."""

from __future__ import annotations

import json
import os
import pathlib
import re
import signal

import pytest
from prometheus_client.parser import text_string_to_metric_families

from rig.processes import (
    free_port,
    logged_ports,
    request,
    start_edge,
    wait_for,
)

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
REQUESTS = "pellix_edge_requests_total"
ADMIN_LINE = r"admin on http://127\.0\.0\.1:(\d+)/metrics"


def _scrape(port: int) -> list:
    status, _, body = request(port, "GET", "/metrics")
    assert status == 200
    return [s for f in text_string_to_metric_families(body.decode()) for s in f.samples]


def _readme_queries() -> list[str]:
    """The PromQL of the README's Metrics section, one query a line."""
    section = README.read_text().split("### Metrics", 1)[1].split("\n### ", 1)[0]
    block = re.search(r"```promql\n(.*?)```", section, re.S)
    assert block is not None, "the Metrics section shows its queries in a promql block"
    return [line for line in block.group(1).splitlines() if line and not line.startswith("#")]


def _select(samples: list, selector: str) -> list[float]:
    """The values of the samples that a PromQL selector like
    name{label="",other!=""} picks; a missing label matches "" as in PromQL."""
    match = re.fullmatch(r"(\w+)(?:\{(.*)\})?", selector)
    assert match is not None, selector
    name, matchers = match.group(1), match.group(2) or ""
    tests = re.findall(r'(\w+)(=|!=)"([^"]*)"', matchers)
    return [
        s.value
        for s in samples
        if s.name == name and all((s.labels.get(k, "") == v) == (op == "=") for k, op, v in tests)
    ]


def _evaluate(samples: list, query: str) -> float:
    """A README query on one scrape: rate(...[5m]) taken as the counter it
    reads, sum(...) and a plain selector as the sum of what they pick."""
    inner = re.sub(r"^(?:sum\s*(?:by\s*\(\w+\)\s*)?\()?(?:rate\()?", "", query)
    inner = re.sub(r"(?:\[\w+\])?\)*$", "", inner)
    return sum(_select(samples, inner))


def _counted(samples: list) -> tuple[float, dict[str, float]]:
    total = _select(samples, REQUESTS + '{worker=""}')
    assert len(total) == 1
    workers = {s.labels["worker"]: s.value for s in samples if s.name == REQUESTS and s.labels}
    return total[0], workers


def _requests(port: int, count: int) -> None:
    # A new connection each: the workers take them from one queue.
    for _ in range(count):
        assert request(port)[0] == 200


def test_readme_queries_select_the_sum_or_each_worker():
    queries = _readme_queries()
    assert any('{worker=""}' in q for q in queries)
    assert any('{worker!=""}' in q for q in queries)


def test_a_process_on_its_own_is_its_sum(origin, tmp_path):
    edge_port, admin_port = free_port(), free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--admin",
            str(admin_port),
            "--access-log",
            "off",
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        _requests(edge_port, 7)
        samples = _scrape(admin_port)
        assert all(not s.labels.keys() & {"pid", "worker"} for s in samples)
        for query in _readme_queries():
            if REQUESTS in query:
                expected = 0 if '!=""' in query else 7
                assert _evaluate(samples, query) == expected, query
    finally:
        edge.stop()


def test_counters_add_up_across_a_reload_and_a_restart(origin, tmp_path):
    edge_port, admin_port = free_port(), free_port()
    path = tmp_path / "edge.toml"
    path.write_text(
        f'listen = "127.0.0.1:{edge_port}"\nupstream = ["127.0.0.1:{origin}"]\n'
        f'pool = 1\nworkers = 2\nadmin = "127.0.0.1:{admin_port}"\n'
        f'access_log = "{tmp_path / "access.log"}"\nhealth_check = "/"\n'
    )
    edge = start_edge(["--config", str(path)], tmp_path, port=edge_port)
    try:
        wait_for(lambda: len(logged_ports(edge, ADMIN_LINE)) == 2, what="two workers' admin")
        _requests(edge_port, 60)
        first = _scrape(admin_port)
        assert _counted(first)[0] == 60
        # Served after the last scrape: only the old workers' final counters tell these.
        _requests(edge_port, 20)

        # A reload: a new generation; the old one drains, sends its last counters, exits.
        edge.signal(signal.SIGHUP)
        wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
        _requests(edge_port, 40)
        old_exits = r"old worker \d \(pid \d+\) exited with status 0"
        wait_for(
            lambda: len(re.findall(old_exits, edge.output())) == 2, what="the old workers' exit"
        )
        second = _scrape(admin_port)
        total, workers = _counted(second)
        assert total == 120
        assert sum(workers.values()) == total and set(workers) == {"0", "1"}
        # Each worker's series went on from where the old generation left it.
        _, before = _counted(first)
        assert all(workers[w] >= before.get(w, 0) for w in workers)
        assert not [s for s in second if "pid" in s.labels]

        # A restart: the killed worker's counters stay as the last scrape saw them.
        _counted(_scrape(admin_port))
        stats = json.loads(request(admin_port, "GET", "/stats")[2])
        victim = stats["workers"][0]["pid"]
        admins = len(logged_ports(edge, ADMIN_LINE))
        os.kill(victim, signal.SIGKILL)
        wait_for(lambda: len(logged_ports(edge, ADMIN_LINE)) > admins, what="the restart")
        wait_for(
            lambda: json.loads(request(admin_port, "GET", "/stats")[2])["workers_unanswered"] == 0,
            what="the restarted worker's admin",
        )
        _requests(edge_port, 25)
        third = _scrape(admin_port)
        total, workers = _counted(third)
        assert total == 145 and sum(workers.values()) == 145

        # The README's queries on this scrape: the sum, each worker, and the
        # doubling that selecting both gives.
        for query in _readme_queries():
            if REQUESTS in query:
                assert _evaluate(third, query) == 145, query
        assert sum(_select(third, REQUESTS)) == 290
        # The process figures: per worker, and summed where a sum means something.
        cpu = _select(third, 'process_cpu_seconds_total{worker!=""}')
        assert len(cpu) == 2 and _select(third, 'process_cpu_seconds_total{worker=""}') == [
            pytest.approx(sum(cpu))
        ]
        (started,) = _select(third, 'process_start_time_seconds{worker=""}')
        assert started <= min(_select(third, 'process_start_time_seconds{worker!=""}'))
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
    finally:
        edge.stop()
