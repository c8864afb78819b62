"""pellix-edge as a supervisor that asks itself to stop at one moment of a worker restart.

    python tests/restart_stop_driver.py MOMENT [pellix-edge flags]

The first start of every worker runs as usual. When worker 0 is started a
second time (the test killed the first one), a SIGTERM goes to the supervisor
at MOMENT, and the new worker goes on only once that stop has reached it, so
the supervisor's SIGTERM lands in the worker at that very moment:

- before-fork: in the supervisor, just before it forks the new worker;
- forked: in the new worker, first thing after the fork;
- starting: in the new worker, before its event loop exists;
- filling: in the new worker's loop, its handlers in place, before its origin
  pools are filled;
- serving: in the new worker, once it serves (it reports so to the supervisor).
"""

from __future__ import annotations

import asyncio
import os
import signal
import sys
import time

from pellix.edge import cli, server, workers

MOMENT = sys.argv[1]
_WAIT = 10.0  # bounds every wait for the stop to arrive
_starts = {"worker 0": 0}


def _restarting() -> bool:
    return _starts["worker 0"] == 2


def _stop_supervisor() -> None:
    os.kill(os.getppid(), signal.SIGTERM)


def _until(arrived) -> None:  # noqa: ANN001 - a predicate
    deadline = time.monotonic() + _WAIT
    while not arrived() and time.monotonic() < deadline:
        time.sleep(0.001)


def _sigterm_waits() -> bool:
    return signal.SIGTERM in signal.sigpending()


_spawn = workers.Supervisor._spawn


def _counted_spawn(self: workers.Supervisor, worker: workers._Worker) -> None:
    if worker.index == 0:
        _starts["worker 0"] += 1
        if _restarting() and MOMENT == "before-fork":
            os.kill(os.getpid(), signal.SIGTERM)
    _spawn(self, worker)


_child = workers.Supervisor._child


def _child_at_moment(self: workers.Supervisor, worker: workers._Worker, ready_w: int) -> int:
    if _restarting() and worker.index == 0 and MOMENT == "forked":
        _stop_supervisor()
        # Without its loop's handler, a SIGTERM either waits or kills.
        _until(_sigterm_waits)
    return _child(self, worker, ready_w)


_serve = workers.serve


def _serve_at_moment(config, **kwargs):  # noqa: ANN001, ANN003, ANN202
    if _restarting() and kwargs.get("worker") == 0:
        if MOMENT == "starting":
            _stop_supervisor()
            _until(_sigterm_waits)
        elif MOMENT == "serving":
            started = kwargs["on_started"]

            def stop_once_serving(edge: server.EdgeServer) -> None:
                started(edge)
                _stop_supervisor()

            kwargs["on_started"] = stop_once_serving
    return _serve(config, **kwargs)


_start = server.EdgeServer.start


async def _start_at_moment(self: server.EdgeServer) -> None:
    if _restarting() and self.worker == 0 and MOMENT == "filling":
        _stop_supervisor()
        deadline = time.monotonic() + _WAIT
        while not self.shutting_down and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
    await _start(self)


workers.Supervisor._spawn = _counted_spawn  # type: ignore[method-assign]
workers.Supervisor._child = _child_at_moment  # type: ignore[method-assign]
workers.serve = _serve_at_moment
server.EdgeServer.start = _start_at_moment  # type: ignore[method-assign]

if __name__ == "__main__":
    sys.exit(cli.main(sys.argv[2:]))
