"""--workers N: forked processes sharing the listeners through SO_REUSEPORT.

The parent reserves each listening port with a bound, non-listening
SO_REUSEPORT socket (this also fixes a port given as 0), forks the workers,
which bind and listen on the same ports themselves, and then only supervises:
a worker that dies is restarted (with a growing delay when it keeps dying
young); SIGTERM or SIGINT is passed on to every worker, which drains; a second
one is passed on too and cuts the drains short. The kernel spreads new
connections over the listening workers; once all have stopped listening, new
connections are refused.
"""

from __future__ import annotations

import dataclasses
import logging
import os
import select
import signal
import socket
import sys
import time
import traceback

from pellix.edge.config import Address, Config, ConfigError
from pellix.edge.server import bind_listener, serve, socket_address

log = logging.getLogger("pellix.edge.workers")

_STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
_YOUNG = 2.0  # a worker that dies younger than this is restarted after a delay
_RESTART_MAX = 10.0


@dataclasses.dataclass
class _Worker:
    index: int
    pid: int = 0
    started: float = 0.0
    fast_deaths: int = 0
    restart_at: float | None = None
    status: int | None = None


def _describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exited with status {os.waitstatus_to_exitcode(status)}"


class Supervisor:
    """Parent of the worker processes."""

    def __init__(self, config: Config) -> None:
        self.config = config
        self.reservations: list[socket.socket] = []
        self.workers = [_Worker(i) for i in range(config.workers)]
        self.stopping = False
        self.stop_deadline = 0.0
        self.exit_status = 0
        self.listeners: list[Address] = []

    def run(self) -> int:
        try:
            for address in self.config.listen:
                try:
                    sock = bind_listener(address, reuse_port=True, backlog=None)
                except OSError as exc:
                    raise ConfigError(f"cannot listen on {address}: {exc.strerror or exc}") \
                        from None
                self.reservations.append(sock)
            self.listeners = [socket_address(sock) for sock in self.reservations]
            return self._supervise()
        finally:
            for sock in self.reservations:
                sock.close()

    def _supervise(self) -> int:
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        watched = (*_STOP_SIGNALS, signal.SIGCHLD)
        previous = {signum: signal.getsignal(signum) for signum in watched}
        previous_wakeup = signal.set_wakeup_fd(wake_w)
        try:
            # The handlers do nothing: the wake-up pipe carries the signal numbers.
            for signum in watched:
                signal.signal(signum, lambda *_: None)
            log.info("supervisor pid %d starting %d workers on %s", os.getpid(),
                     len(self.workers), ", ".join(a.authority for a in self.listeners))
            for worker in self.workers:
                self._spawn(worker, (wake_r, wake_w))
            while True:
                self._reap()
                if self.stopping and not any(w.pid for w in self.workers):
                    break
                now = time.monotonic()
                if self.stopping and now >= self.stop_deadline:
                    self._signal_all(signal.SIGKILL)
                    self.stop_deadline = now + 5.0
                for worker in self.workers:
                    if not self.stopping and worker.restart_at is not None \
                            and now >= worker.restart_at:
                        self._spawn(worker, (wake_r, wake_w))
                timeout = self._next_timeout(now)
                ready, _, _ = select.select([wake_r], [], [], timeout)
                if ready:
                    self._read_signals(wake_r)
        finally:
            signal.set_wakeup_fd(previous_wakeup)
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            os.close(wake_r)
            os.close(wake_w)
        return self.exit_status

    def _next_timeout(self, now: float) -> float:
        moments = [w.restart_at for w in self.workers if w.restart_at is not None]
        if self.stopping:
            moments.append(self.stop_deadline)
        if not moments:
            return 1.0
        return max(0.0, min(min(moments) - now, 1.0))

    def _read_signals(self, wake_r: int) -> None:
        try:
            data = os.read(wake_r, 512)
        except BlockingIOError:
            return
        for signum in data:
            if signum in _STOP_SIGNALS:
                self._stop(signal.Signals(signum))

    def _stop(self, signum: signal.Signals) -> None:
        if self.stopping:
            log.warning("%s again: cutting the workers' drains short", signum.name)
        else:
            log.info("%s: stopping %d workers", signum.name, len(self.workers))
            self.stopping = True
            self.stop_deadline = time.monotonic() + self.config.drain_timeout + 10.0
        self._signal_all(signal.SIGTERM)

    def _signal_all(self, signum: signal.Signals) -> None:
        for worker in self.workers:
            if worker.pid:
                try:
                    os.kill(worker.pid, signum)
                except ProcessLookupError:
                    pass

    def _reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            worker = next((w for w in self.workers if w.pid == pid), None)
            if worker is None:
                continue
            worker.pid = 0
            worker.status = status
            code = os.waitstatus_to_exitcode(status)
            if self.stopping:
                if code != 0:
                    # A worker cut short while the group stops for a
                    # configuration error keeps that status (2).
                    if self.exit_status == 0:
                        self.exit_status = 1
                    log.warning("worker %d %s", worker.index, _describe(status))
                continue
            if code == 2:
                # A worker that cannot start for a configuration reason will
                # not do better when restarted: stop everything.
                log.error("worker %d failed to start; stopping", worker.index)
                self.exit_status = 2
                self.stopping = True
                self.stop_deadline = time.monotonic() + self.config.drain_timeout + 10.0
                self._signal_all(signal.SIGTERM)
                continue
            age = time.monotonic() - worker.started
            worker.fast_deaths = worker.fast_deaths + 1 if age < _YOUNG else 0
            delay = min(_RESTART_MAX, 0.25 * 2 ** (worker.fast_deaths - 1)) \
                if worker.fast_deaths else 0.0
            log.warning("worker %d (pid %d) %s; restarting in %.2gs", worker.index, pid,
                        _describe(status), delay)
            worker.restart_at = time.monotonic() + delay

    def _spawn(self, worker: _Worker, pipe: tuple[int, int]) -> None:
        worker.restart_at = None
        pid = os.fork()
        if pid == 0:
            os._exit(self._child(worker.index, pipe))
        worker.pid = pid
        worker.started = time.monotonic()
        log.info("worker %d started, pid %d", worker.index, pid)

    def _child(self, index: int, pipe: tuple[int, int]) -> int:
        """Runs in the forked worker; never returns into the parent's code."""
        try:
            # A terminal's Ctrl-C reaches the parent only; it passes the stop on once.
            os.setpgid(0, 0)
            signal.set_wakeup_fd(-1)
            for signum in (*_STOP_SIGNALS, signal.SIGCHLD):
                signal.signal(signum, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            for fd in pipe:
                os.close(fd)
            for sock in self.reservations:
                sock.close()
            return serve(self.config, listeners=self.listeners, worker=index,
                         parent_pid=os.getppid())
        except ConfigError as exc:
            print(f"pellix-edge: error: worker {index}: {exc}", file=sys.stderr)
            return 2
        except KeyboardInterrupt:
            return 130
        except BaseException:
            traceback.print_exc()
            return 1
        finally:
            sys.stdout.flush()
            sys.stderr.flush()


def supervise(config: Config) -> int:
    """Runs `config.workers` worker processes until stopped; the exit status
    is 0 when every worker drained cleanly, 2 when they could not start."""
    return Supervisor(config).run()
