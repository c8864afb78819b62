"""The supervisor's ledger: the sums over the workers never go back, and
nothing is counted twice, whatever order exits, final reports and scrape
answers come in."""

from __future__ import annotations

import pytest

from pellix.edge.ledger import Ledger


def _stats(pid: int, worker: int, requests: int, **extra: object) -> dict:
    return {
        "pid": pid,
        "worker": worker,
        "requests": requests,
        "inflight": 1,
        "origins": [{"origin": "a:1", "requests": requests, "open": 2}],
        **extra,
    }


# Each case: steps, then the requests expected in the sum and per worker index
# at the last scrape. A step is ("scrape", [stats answered...]), ("start", pid)
# or ("end", pid, index, final stats or None).
CASES = {
    "final report beyond the last scrape": (
        [
            ("start", 10),
            ("scrape", [_stats(10, 0, 5)]),
            ("end", 10, 0, _stats(10, 0, 9)),
            ("start", 11),
            ("scrape", [_stats(11, 0, 1)]),
        ],
        10,
        {0: 10},
    ),
    "killed: its last answer stands": (
        [("start", 10), ("scrape", [_stats(10, 0, 5)]), ("end", 10, 0, None), ("scrape", [])],
        5,
        {0: 5},
    ),
    "a late answer of a worker gone is not counted twice": (
        [
            ("start", 10),
            ("end", 10, 0, _stats(10, 0, 7)),
            ("scrape", [_stats(10, 0, 6)]),
        ],
        7,
        {0: 7},
    ),
    "a worker not answering counts as it last answered": (
        [
            ("start", 10),
            ("start", 20),
            ("scrape", [_stats(10, 0, 4), _stats(20, 1, 3)]),
            ("scrape", [_stats(10, 0, 6)]),
        ],
        9,
        {0: 6, 1: 3},
    ),
    "old and new generation of one index add up; fewer workers keep the index": (
        [
            ("start", 10),
            ("start", 20),
            ("scrape", [_stats(10, 0, 4), _stats(20, 1, 3)]),
            ("start", 30),
            ("scrape", [_stats(30, 0, 2)]),
            ("end", 10, 0, _stats(10, 0, 5)),
            ("end", 20, 1, _stats(20, 1, 3)),
            ("scrape", [_stats(30, 0, 2)]),
        ],
        10,
        {0: 7, 1: 3},
    ),
    "a pid used again counts again": (
        [
            ("start", 10),
            ("end", 10, 0, _stats(10, 0, 4)),
            ("start", 10),
            ("scrape", [_stats(10, 0, 2)]),
        ],
        6,
        {0: 6},
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_sums_never_go_back_and_count_nothing_twice(case):
    steps, expected_total, expected_workers = CASES[case]
    ledger = Ledger(start_time=1000.0)
    totals = []
    for step in steps:
        if step[0] == "start":
            ledger.started(step[1])
        elif step[0] == "end":
            ledger.ended(step[1], step[2], step[3])
        else:
            total, workers = ledger.view(step[1])
            totals.append(total.get("requests", 0))
    assert totals == sorted(totals)  # never back
    assert totals[-1] == expected_total
    assert {w["worker"]: w["requests"] for w in workers} == expected_workers
    assert total["origins"][0]["requests"] == expected_total
    assert sum(w["requests"] for w in workers) == total["requests"]


def test_gauges_come_from_the_answers_only_and_the_start_time_is_the_supervisors():
    ledger = Ledger(start_time=1000.0)
    for pid in (10, 20):
        ledger.started(pid)
    process = {"cpu_seconds": 1.5, "start_time_seconds": 2000.0, "open_fds": 30}
    answered = [_stats(10, 0, 4, process=process), _stats(20, 1, 3, process=process)]
    ledger.view(answered)
    total, workers = ledger.view(answered[:1])
    assert total["inflight"] == 1  # worker 1 did not answer: no gauge of it
    assert "inflight" not in workers[1] and workers[1]["requests"] == 3
    assert total["process"] == {
        "cpu_seconds": 3.0,
        "start_time_seconds": 1000.0,
        "open_fds": 30,
    }
    assert workers[0]["process"]["start_time_seconds"] == 2000.0
    assert total["origins"] == [{"origin": "a:1", "requests": 7, "open": 2}]


def test_origins_of_two_configurations_are_matched_by_name():
    ledger = Ledger()
    ledger.started(10)
    ledger.ended(10, 0, _stats(10, 0, 4))
    ledger.started(11)
    fresh = _stats(11, 0, 2)
    fresh["origins"] = [{"origin": "b:2", "requests": 2}, {"origin": "a:1", "requests": 1}]
    total, _ = ledger.view([fresh])
    assert {o["origin"]: o["requests"] for o in total["origins"]} == {"a:1": 5, "b:2": 2}
