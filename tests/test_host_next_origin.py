"""Another origin in the host: --next-origin-tries and its table argument,
its log line, its metric, and the operator's trial: two origin processes,
keep-alive GETs through pellix-edge, one origin killed mid-run."""

from __future__ import annotations

import json
import logging
import re

import pytest
from prometheus_client.parser import text_string_to_metric_families

from pellix.edge.cli import UsageError
from pellix.edge.config import ConfigError, table_arguments
from pellix.edge.next_origin import NextOriginLog
from rig.cli_config import parsed_config
from rig.processes import (
    KeepAliveLoad,
    free_port,
    request,
    start_edge,
    start_origin,
    wait_for,
)

UPSTREAMS = ("--upstream", "127.0.0.1:8001", "--upstream", "127.0.0.1:8002")


@pytest.mark.parametrize(
    ("argv", "toml", "tries"),
    [
        ([], None, 1),
        (["--next-origin-tries", "0"], None, 0),
        (["--next-origin-tries", "3"], None, 3),
        ([], "next_origin_tries = 2\n", 2),
        (["--next-origin-tries", "0"], "next_origin_tries = 2\n", 0),  # the flag wins
    ],
)
def test_tries_reach_the_table(tmp_path, argv, toml, tries):
    config = parsed_config([*UPSTREAMS, *argv], tmp_path, toml)
    assert config.next_origin_tries == tries
    assert table_arguments(config)["next_origin_tries"] == tries


@pytest.mark.parametrize("value", ["9", "-1", "x"])
def test_tries_refused(value):
    with pytest.raises((ConfigError, UsageError), match="from 0 to 8|integer"):
        parsed_config([*UPSTREAMS, "--next-origin-tries", value])


def test_one_line_a_second(caplog):
    now = [100.0]
    told = NextOriginLog(["a:1", "b:2"], lambda: now[0])
    with caplog.at_level(logging.WARNING, "pellix.edge"):
        for at, failed, index in [(100.0, 0, 1), (100.2, 0, 1), (100.9, 1, 0), (101.0, 1, 0)]:
            now[0] = at
            told(failed, index)
    assert [r.getMessage() for r in caplog.records] == [
        "origin a:1 failed a request before any answer: sent to origin b:2",
        "origin b:2 failed a request before any answer: sent to origin a:1"
        " (2 more since the last line)",
    ]


def _metric(port: int, name: str) -> float:
    status, _, body = request(port, "GET", "/metrics")
    assert status == 200
    samples = [s for f in text_string_to_metric_families(body.decode()) for s in f.samples]
    return sum(s.value for s in samples if s.name == name and not s.labels)


# A bounded load: four keep-alive clients, the kill after 400 answers, then
# 800 more.
CLIENTS = 4
BEFORE_KILL = 400
AFTER_KILL = 800


@pytest.mark.parametrize("io", ["native", "loop"])
def test_an_origin_killed_mid_run_fails_no_get(tmp_path, io):
    ports = [free_port(), free_port()]
    origins = [start_origin(port, tmp_path, f"origin{n}") for n, port in enumerate(ports)]
    edge_port, admin_port = free_port(), free_port()
    argv = ["--listen", f"127.0.0.1:{edge_port}", "--admin", f"127.0.0.1:{admin_port}"]
    for port in ports:
        argv += ["--upstream", f"127.0.0.1:{port}"]
    edge = start_edge([*argv, "--pool", "2", "--io", io], tmp_path, port=edge_port)
    loads = [KeepAliveLoad(edge_port) for _ in range(CLIENTS)]
    try:
        for load in loads:
            load.start()

        def answers() -> int:
            return sum(len(load.answers) for load in loads)

        wait_for(lambda: answers() >= BEFORE_KILL, timeout=60, interval=0.01, what="answers")
        origins[1].proc.kill()  # SIGKILL: its connections die with it, mid-exchange
        killed_at = answers()
        wait_for(
            lambda: answers() >= killed_at + AFTER_KILL, timeout=60, interval=0.01, what="answers"
        )
        for load in loads:
            load.stopped.set()
        for load in loads:
            load.join(timeout=15)
        assert [f for load in loads for f in load.failures] == []
        statuses = {status for load in loads for _, status, _ in load.answers}
        assert statuses == {200}
        stats = json.loads(request(admin_port, "GET", "/stats")[2])
        assert _metric(admin_port, "pellix_edge_next_origin_total") == stats["next_origin"]
        if stats["next_origin"]:
            log = edge.output()
            assert re.search(r"origin 127\.0\.0\.1:\d+ failed a request before any answer", log)
    finally:
        for load in loads:
            load.stopped.set()
        edge.stop()
        for origin in origins:
            origin.stop()
