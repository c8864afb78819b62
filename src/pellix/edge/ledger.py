"""The supervisor's record of its workers' counters, so that its sums never
go back: not at a reload, not at a restart, not when a worker is slow to
answer a scrape.

Each worker process is known by its pid while it lives: the last stats it
answered are kept. When it exits, its final counters (sent on its way out,
or else the last ones it answered) join the totals of its worker index, and
its pid is done: an answer from it that arrives late is not counted twice.
A scrape's series per worker index are then the counters of the gone
processes of that index, plus each live process of it: its answer, or its
last counters when it did not answer (or was not asked: a generation still
starting or already draining). The unlabelled sum is the sum of those.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from pellix.edge.metrics import counters_of, merge


class Ledger:
    def __init__(self, *, start_time: float | None = None) -> None:
        """`start_time` (seconds since the epoch) is given as the sum's
        process_start_time_seconds: when its counters began."""
        self.start_time = start_time
        self._gone: dict[int, dict[str, Any]] = {}
        """Worker index: the summed counters of its processes that exited."""
        self._last: dict[int, dict[str, Any]] = {}
        """Pid of a live worker process: the last stats it answered."""
        self._done: set[int] = set()
        """Pids whose final counters are in `_gone`."""

    def started(self, pid: int) -> None:
        """A worker process was forked (a pid may be used again)."""
        self._done.discard(pid)
        self._last.pop(pid, None)

    def ended(self, pid: int, index: int, final: Mapping[str, Any] | None) -> None:
        """Worker `index` in process `pid` exited, with its `final` stats when
        it sent them (a worker killed sends none: its last answer stands)."""
        if pid in self._done:
            return
        self._done.add(pid)
        last = self._last.pop(pid, None)
        stats = final if final is not None else last
        if stats is None:
            return
        kept = counters_of(stats)
        self._gone[index] = merge([self._gone[index], kept]) if index in self._gone else kept

    def view(
        self, answered: Sequence[Mapping[str, Any]]
    ) -> tuple[dict[str, Any], list[dict[str, Any]]]:
        """The sum and each worker index's series for one scrape that got the
        stats `answered` (each with its `pid` and `worker`)."""
        fresh: dict[int, Mapping[str, Any]] = {}
        for stats in answered:
            pid = stats.get("pid")
            if isinstance(pid, int) and pid not in self._done:
                fresh[pid] = stats
                self._last[pid] = dict(stats)
        parts: dict[int, list[Mapping[str, Any]]] = {
            index: [kept] for index, kept in self._gone.items()
        }
        for pid, last in self._last.items():
            current = fresh.get(pid)
            part = current if current is not None else counters_of(last)
            parts.setdefault(int(last["worker"]), []).append(part)
        workers = [{**merge(parts[index]), "worker": index} for index in sorted(parts)]
        total = merge(workers)
        if self.start_time is not None and "process" in total:
            total["process"]["start_time_seconds"] = self.start_time
        return total, workers
