"""The supervisor: worker processes, their restarts, reloads and shutdown.

The supervisor opens every listening socket itself (bound and listening) and
keeps it for its whole life; each worker it forks serves its inherited copy.
There is one accept queue per address, whichever workers come and go: a
worker that stops accepting only closes its own copy, and connections waiting
in the queue are taken by the workers still (or newly) serving. That is what
makes a reload lose nothing. Sockets bound per worker with SO_REUSEPORT
would each have their own queue, and closing one resets the connections
queued in it, so an overlap of old and new workers could not be made
lossless that way. The kernel does not spread connections over the workers
then; they take them from the shared queue as they become ready.

A worker that dies is restarted (with a growing delay when it keeps dying
young). SIGTERM or SIGINT is passed on to every worker, which drains; a
second one is passed on too and cuts the drains short. SIGUSR1 reopens the
log file here and in every worker. SIGHUP reloads: the configuration is read
again; when it is valid, a new generation of workers starts with it, and
once all of them serve (listening, origin pools filled), the old workers get
SIGTERM and drain. A file that is not valid, or a new worker that cannot
start, is logged and the running workers keep serving.

The supervisor also owns the session ticket keys of the native TLS
listeners (tls.shared_ticket_keys): made before the first fork in memory
every worker shares, rotated here every hour, wiped when it exits. Each
worker, of every generation, seals and opens its tickets under them, so a
session resumes whichever worker takes the connection, across reloads too.

With `--admin`, the supervisor listens on the admin address itself and
answers /stats and /metrics with the sum over its workers (see admin.py);
each worker opens its own admin listener on a free port and reports that
port on its ready pipe.

The ready pipe stays open for the worker's life: on its way out, once its
last exchange ended, the worker writes its final counters there (one JSON
line). The supervisor keeps them (ledger.py), so that its sums count what
every worker ever served, across reloads and restarts. A report at the exit
is the only one that has everything: a scrape during the drain would miss
what the drain itself finishes. A worker killed outright sends none; what
it served since its last scrape is then not counted.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import math
import os
import select
import signal
import socket
import sys
import time
import traceback
from collections.abc import Callable
from typing import Any

from pellix.edge import notify, privileges, tls
from pellix.edge.config import Address, Config, ConfigError
from pellix.edge.ledger import Ledger
from pellix.edge.logs import reopen_log_files, setup_logging
from pellix.edge.metrics import counters_of
from pellix.edge.process_stats import process_stats
from pellix.edge.server import EdgeServer, bind_listener, serve, socket_address
from pellix.edge.sum_admin import SumAdmin

log = logging.getLogger("pellix.edge.workers")

_STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
_WATCHED = (*_STOP_SIGNALS, signal.SIGCHLD, signal.SIGHUP, signal.SIGUSR1)
_WORKER_HANDLED = (*_STOP_SIGNALS, signal.SIGHUP, signal.SIGUSR1)
"""The signals a worker's loop handles (server.serve_async unblocks them)."""
_YOUNG = 2.0  # a worker that dies younger than this is restarted after a delay
_RESTART_MAX = 10.0
_READY_GRACE = 10.0  # beyond the connect time-out, for a new generation to start

Reloader = Callable[[], Config]


@dataclasses.dataclass
class _Worker:
    index: int
    config: Config
    pid: int = 0
    started: float = 0.0
    fast_deaths: int = 0
    restart_at: float | None = None
    ready_fd: int = -1
    """Read end of the pipe on which the worker reports that it serves, then
    its final counters."""
    ready: bool = False
    admin_port: int = 0
    """The port of the worker's own admin listener, as it reported it."""
    channel: bytearray = dataclasses.field(default_factory=bytearray)
    """What the pipe gave that is not a whole line yet."""
    final: dict[str, object] | None = None
    """The counters the worker sent on its way out."""


def _describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exited with status {os.waitstatus_to_exitcode(status)}"


class Supervisor:
    """Parent of the worker processes.

    `reload`, when given, builds the configuration again (the file, then the
    flags of the command line); it raises ConfigError for a bad one.
    """

    def __init__(self, config: Config, *, reload: Reloader | None = None) -> None:
        self.config = config
        self.reload = reload
        self._unheld: set[int | signal.Signals] = set()
        """The signal mask the supervisor was started with (run() restores it)."""
        self.sockets: dict[Address, socket.socket] = {}
        """Listening sockets by the address configured for them."""
        self.workers = [_Worker(i, config) for i in range(config.workers)]
        self.pending: list[_Worker] = []
        """A new generation being started by a reload."""
        self.pending_deadline = 0.0
        self.retiring: list[_Worker] = []
        """Workers of an earlier configuration, draining."""
        self.stopping = False
        self.stop_deadline = 0.0
        self.exit_status = 0
        self.stop_reason = ""
        """Why the supervisor stops, for its last log line."""
        self._unclean = 0
        """Workers that did not end with status 0 while stopping."""
        self._announced = False
        """Whether the service manager was told that the workers serve."""
        self._wake: tuple[int, int] = (-1, -1)
        self._opened: list[Address] = []
        """Sockets opened for the pending generation's configuration."""
        self.admin: socket.socket | None = None
        """The admin listener that answers with the sum over the workers."""
        self.ticket_keys: Any = None
        """The TLS session ticket keys every worker shares (a TicketKeyStore),
        made before the first fork, rotated here, wiped at the exit."""
        self._rotation_failed = False
        self._sum: SumAdmin | None = None
        """The admin connections on `admin`."""
        self._pending_admin: socket.socket | None = None
        """The admin listener for the pending generation's configuration."""
        own = process_stats()
        self.ledger = Ledger(
            start_time=float(own["start_time_seconds"]) if own is not None else time.time()
        )
        """The counters of every worker process, the gone ones included."""

    def run(self) -> int:
        # Held from before the listeners are bound until _supervise has its
        # handlers: a SIGHUP or SIGTERM sent as soon as the port answers is
        # then handled, not the default action's end of the process.
        self._unheld = signal.pthread_sigmask(signal.SIG_BLOCK, _WATCHED)
        try:
            self._open_sockets(self.config)
            self._open_admin(self.config)
            self.ticket_keys = tls.shared_ticket_keys()
            status = self._supervise()
        except ConfigError as exc:
            log.error("supervisor pid %d exits with status 2: cannot start: %s", os.getpid(), exc)
            notify.stopping(f"cannot start: {exc}")
            raise
        except BaseException as exc:
            log.error("supervisor pid %d exits: %s", os.getpid(), type(exc).__name__)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, self._unheld)
            for sock in self.sockets.values():
                sock.close()
            self._set_admin(None)
            self._wipe_ticket_keys()
        reason = self.stop_reason or "stopped"
        if self._unclean:
            reason += f"; {self._unclean} workers did not end cleanly"
        log.log(
            logging.INFO if status == 0 else logging.ERROR,
            "supervisor pid %d exits with status %d: %s",
            os.getpid(),
            status,
            reason,
        )
        return status

    def _rotate_ticket_keys(self) -> None:
        """Rotates the shared ticket keys when their hour is over (each turn
        of the loop, at most a second apart); the workers read them."""
        if self.ticket_keys is None:
            return
        failed = self.ticket_keys.rotate_if_due() == 0.0
        if failed and not self._rotation_failed:
            log.error("cannot make a new session ticket key; retrying every second")
        self._rotation_failed = failed

    def _wipe_ticket_keys(self) -> None:
        if self.ticket_keys is not None:
            self.ticket_keys.wipe()
            self.ticket_keys = None

    def _open_admin(self, config: Config) -> None:
        self._set_admin(self._bind_admin(config))

    def _set_admin(self, listener: socket.socket | None) -> None:
        """Serves the admin on `listener` from now; closes the one before and
        its connections."""
        if self._sum is not None:
            self._sum.close()
            self._sum = None
        if self.admin is not None and self.admin is not listener:
            self.admin.close()
        self.admin = listener
        if listener is not None:
            self._sum = SumAdmin(listener, self._admin_workers, ledger=self.ledger)

    def _admin_workers(self) -> tuple[list[Address], int]:
        addresses = self._admin_addresses()
        return addresses, len(self.workers) - len(addresses)

    def _bind_admin(self, config: Config) -> socket.socket | None:
        if config.admin is None:
            return None
        try:
            sock = bind_listener(config.admin, reuse_port=False, backlog=64)
        except OSError as exc:
            raise ConfigError(
                f"cannot listen on admin {config.admin}: {exc.strerror or exc}"
            ) from None
        sock.setblocking(False)
        log.info(
            "supervisor's admin (sum over the workers) at http://%s/metrics",
            socket_address(sock).authority,
        )
        return sock

    def _admin_addresses(self) -> list[Address]:
        """The admin listeners of the serving generation's workers."""
        return [
            Address(w.config.admin.host, w.admin_port)
            for w in self.workers
            if w.pid and w.admin_port and w.config.admin is not None
        ]

    # ---- sockets ------------------------------------------------------------------

    def _open_sockets(self, config: Config) -> list[Address]:
        """Binds the addresses of `config` not open yet; returns those it opened.
        A changed backlog applies to the open ones too."""
        opened: list[Address] = []
        try:
            for address in config.listen:
                sock = self.sockets.get(address)
                if sock is not None:
                    sock.listen(config.backlog)
                    continue
                try:
                    sock = bind_listener(
                        address, reuse_port=config.reuse_port, backlog=config.backlog
                    )
                except OSError as exc:
                    raise ConfigError(
                        f"cannot listen on {address}: {exc.strerror or exc}"
                    ) from None
                self.sockets[address] = sock
                opened.append(address)
        except BaseException:
            self._close_sockets(opened)
            raise
        return opened

    def _close_sockets(self, addresses: list[Address]) -> None:
        for address in addresses:
            sock = self.sockets.pop(address, None)
            if sock is not None:
                sock.close()

    def _bound(self, config: Config) -> str:
        return ", ".join(socket_address(self.sockets[a]).authority for a in config.listen)

    # ---- the loop -----------------------------------------------------------------

    def _supervise(self) -> int:
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        self._wake = (wake_r, wake_w)
        previous = {signum: signal.getsignal(signum) for signum in _WATCHED}
        previous_wakeup = signal.set_wakeup_fd(wake_w)
        try:
            # The handlers do nothing: the wake-up pipe carries the signal numbers.
            for signum in _WATCHED:
                signal.signal(signum, lambda *_: None)
            # Unblocked whatever mask it was started with: one held since
            # start (or blocked by whoever started it) wakes the loop now.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, _WATCHED)
            log.info(
                "supervisor pid %d starting %d workers on %s",
                os.getpid(),
                len(self.workers),
                self._bound(self.config),
            )
            for worker in self.workers:
                self._spawn(worker)
            while True:
                self._reap()
                self._rotate_ticket_keys()
                if self.stopping and not any(w.pid for w in self._all()):
                    break
                if not self._announced and not self.stopping and all(w.ready for w in self.workers):
                    self._announced = True
                    privileges.warn_if_root(self.config.user)
                    notify.ready(self._serving())
                now = time.monotonic()
                if self.stopping and now >= self.stop_deadline:
                    self._signal(self._all(), signal.SIGKILL)
                    self.stop_deadline = now + 5.0
                if self.pending and not self.stopping:
                    if all(w.ready for w in self.pending):
                        self._commit_reload()
                    elif now >= self.pending_deadline:
                        self._abort_reload("the new workers did not report serving in time")
                for worker in self.workers:
                    if (
                        not self.stopping
                        and worker.restart_at is not None
                        and now >= worker.restart_at
                    ):
                        self._spawn(worker)
                # Every descriptor in one poll, none of them ever waited on:
                # an admin client cannot hold up a restart or a signal.
                poll = select.poll()
                for fd in (wake_r, *(w.ready_fd for w in self._all() if w.ready_fd >= 0)):
                    poll.register(fd, select.POLLIN)
                if self._sum is not None:
                    for fd in self._sum.readers():
                        poll.register(fd, select.POLLIN)
                    for fd in self._sum.writers():
                        poll.register(fd, select.POLLOUT)
                timeout = self._next_timeout(now)
                for fd, _ in poll.poll(math.ceil(timeout * 1000)):
                    if fd == wake_r:
                        self._read_signals(wake_r)
                    elif self._sum is not None and self._sum.owns(fd):
                        self._sum.ready(fd)
                    else:
                        self._read_ready(fd)
                if self._sum is not None:
                    self._sum.expire()
        finally:
            signal.set_wakeup_fd(previous_wakeup)
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            for worker in self._all():
                self._close_ready(worker)
            os.close(wake_r)
            os.close(wake_w)
        return self.exit_status

    def _serving(self) -> str:
        return f"{len(self.workers)} workers serving on {self._bound(self.config)}"

    def _all(self) -> list[_Worker]:
        return [*self.workers, *self.pending, *self.retiring]

    def _next_timeout(self, now: float) -> float:
        moments = [w.restart_at for w in self.workers if w.restart_at is not None]
        admin_deadline = self._sum.next_deadline() if self._sum is not None else None
        if admin_deadline is not None:
            moments.append(admin_deadline)
        if self.stopping:
            moments.append(self.stop_deadline)
        if self.pending:
            moments.append(self.pending_deadline)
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
            elif signum == signal.SIGHUP:
                self._start_reload()
            elif signum == signal.SIGUSR1:
                reopen_log_files()
                self._signal(self._all(), signal.SIGUSR1)

    def _stop(self, signum: signal.Signals) -> None:
        if self.stopping:
            log.warning("%s again: cutting the workers' drains short", signum.name)
        else:
            log.info("%s: stopping %d workers", signum.name, sum(1 for w in self._all() if w.pid))
            self.stop_reason = f"stopped by {signum.name}"
            notify.stopping(f"{signum.name}: draining")
            self.stopping = True
            self.stop_deadline = time.monotonic() + self.config.drain_timeout + 10.0
            # A generation still starting is stopped like the others.
            self.retiring += self.pending
            self.pending = []
        self._signal(self._all(), signal.SIGTERM)

    def _signal(self, workers: list[_Worker], signum: signal.Signals) -> None:
        for worker in workers:
            if worker.pid:
                try:
                    os.kill(worker.pid, signum)
                except ProcessLookupError:
                    pass

    # ---- reload -------------------------------------------------------------------

    def _start_reload(self) -> None:
        if self.stopping:
            log.info("SIGHUP: stopping; not reloading")
            return
        if self.reload is None:
            log.warning("SIGHUP: started without --config, nothing to reload; still serving")
            return
        if self.pending:
            log.warning("SIGHUP: a reload is already under way; ignored")
            return
        notify.reloading("reloading the configuration")
        try:
            config = self.reload()
            opened = self._open_sockets(config)
        except ConfigError as exc:
            self._not_reloaded(str(exc))
            return
        self._pending_admin = self.admin
        if config.admin != self.config.admin:
            try:
                self._pending_admin = self._bind_admin(config)
            except ConfigError as exc:
                self._close_sockets(opened)
                self._not_reloaded(str(exc))
                return
        self._opened = opened
        log.info("SIGHUP: configuration read; starting %d new workers", config.workers)
        self.pending = [_Worker(i, config) for i in range(config.workers)]
        self.pending_deadline = time.monotonic() + config.connect_timeout + _READY_GRACE
        for worker in self.pending:
            self._spawn(worker)

    def _commit_reload(self) -> None:
        config = self.pending[0].config
        old = [w for w in self.workers if w.pid]
        self.retiring += old
        self.workers, self.pending = self.pending, []
        self._signal(old, signal.SIGTERM)
        stale = [address for address in self.sockets if address not in config.listen]
        self._close_sockets(stale)
        if self._pending_admin is not self.admin:
            self._set_admin(self._pending_admin)
        self.config = config
        try:
            setup_logging(config.log_level, config.log_file)
        except ConfigError as exc:  # checked by the reloader; the file may have gone since
            log.error("%s; the supervisor keeps its log", exc)
        log.info(
            "reloaded: %d workers (pids %s) serve on %s; %d old workers draining",
            len(self.workers),
            ", ".join(str(w.pid) for w in self.workers),
            self._bound(config),
            len(old),
        )
        notify.ready(f"reloaded: {self._serving()}")

    def _not_reloaded(self, reason: str) -> None:
        log.error("SIGHUP: configuration not reloaded, the running one stays: %s", reason)
        notify.ready(f"not reloaded ({reason}); {self._serving()}")

    def _abort_reload(self, reason: str) -> None:
        pending, self.pending = self.pending, []
        # Any that already serve drain what they accepted, like the old ones would.
        self._signal(pending, signal.SIGTERM)
        for worker in pending:
            if not worker.pid:
                self._close_ready(worker)
        self.retiring += [w for w in pending if w.pid]
        self._close_sockets(self._opened)
        if self._pending_admin is not self.admin and self._pending_admin is not None:
            self._pending_admin.close()
        self._pending_admin = self.admin
        self._not_reloaded(reason)

    def _read_ready(self, fd: int) -> None:
        worker = next((w for w in self._all() if w.ready_fd == fd), None)
        if worker is not None:
            self._read_channel(worker)

    def _read_channel(self, worker: _Worker, *, to_end: bool = False) -> None:
        """Reads what the worker wrote: "1" and its admin port, a line, once it
        serves; its final counters, a JSON line, on its way out. End of file
        without the first: it exited; _reap() tells why. With `to_end`, reads
        until the end (the worker has exited, so the end is there)."""
        while worker.ready_fd >= 0:
            try:
                data = os.read(worker.ready_fd, 65536)
            except BlockingIOError:
                return
            if not data:
                self._close_ready(worker)
                return
            worker.channel += data
            while b"\n" in worker.channel:
                line, _, rest = bytes(worker.channel).partition(b"\n")
                worker.channel = bytearray(rest)
                if not worker.ready:
                    worker.ready = line.startswith(b"1")
                    port = line[1:].strip()
                    worker.admin_port = int(port) if port.isdigit() else 0
                else:
                    worker.final = _final_counters(line)
            if not to_end:
                return

    def _close_ready(self, worker: _Worker) -> None:
        if worker.ready_fd >= 0:
            os.close(worker.ready_fd)
            worker.ready_fd = -1

    # ---- children -----------------------------------------------------------------

    def _reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self._reaped(pid, status)

    def _reaped(self, pid: int, status: int) -> None:
        code = os.waitstatus_to_exitcode(status)
        gone = next((w for w in self._all() if w.pid == pid), None)
        if gone is not None:
            self._read_channel(gone, to_end=True)
            self.ledger.ended(pid, gone.index, gone.final)
        retired = next((w for w in self.retiring if w.pid == pid), None)
        if retired is not None:
            self.retiring.remove(retired)
            level = logging.INFO if code == 0 else logging.WARNING
            log.log(level, "old worker %d (pid %d) %s", retired.index, pid, _describe(status))
            return
        pending = next((w for w in self.pending if w.pid == pid), None)
        if pending is not None:
            pending.pid = 0
            self._abort_reload(f"new worker {pending.index} {_describe(status)}")
            return
        worker = next((w for w in self.workers if w.pid == pid), None)
        if worker is None:
            return
        worker.pid = 0
        self._close_ready(worker)
        if self.stopping:
            if code != 0:
                # A worker cut short while the group stops for a
                # configuration error keeps that status (2).
                if self.exit_status == 0:
                    self.exit_status = 1
                self._unclean += 1
                log.warning("worker %d %s", worker.index, _describe(status))
            return
        if code == 2:
            # A worker that cannot start for a configuration reason will
            # not do better when restarted: stop everything.
            log.error("worker %d failed to start; stopping", worker.index)
            self.stop_reason = f"worker {worker.index} could not start (a configuration error)"
            notify.stopping(self.stop_reason)
            self.exit_status = 2
            self.stopping = True
            self.stop_deadline = time.monotonic() + self.config.drain_timeout + 10.0
            self._signal(self._all(), signal.SIGTERM)
            return
        age = time.monotonic() - worker.started
        worker.fast_deaths = worker.fast_deaths + 1 if age < _YOUNG else 0
        delay = (
            min(_RESTART_MAX, 0.25 * 2 ** (worker.fast_deaths - 1)) if worker.fast_deaths else 0.0
        )
        log.warning(
            "worker %d (pid %d) %s; restarting in %.2gs",
            worker.index,
            pid,
            _describe(status),
            delay,
        )
        worker.restart_at = time.monotonic() + delay

    def _spawn(self, worker: _Worker) -> None:
        worker.restart_at = None
        worker.ready = False
        self._close_ready(worker)
        worker.admin_port = 0
        worker.channel = bytearray()
        worker.final = None
        ready_r, ready_w = os.pipe()
        os.set_blocking(ready_r, False)
        # The child is born with the signals it handles blocked: one sent to
        # it before its loop handles it (a stop right after a restart, a
        # reopen) waits for the loop's handler instead of killing it or
        # reaching this process's wake-up pipe, which the child shares until
        # it lets go of it. Here the block only delays them past the fork.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _WORKER_HANDLED)
        try:
            pid = os.fork()
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            raise
        if pid == 0:
            os.close(ready_r)
            os._exit(self._child(worker, ready_w))
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        os.close(ready_w)
        worker.ready_fd = ready_r
        worker.pid = pid
        self.ledger.started(pid)
        worker.started = time.monotonic()
        log.info("worker %d started, pid %d", worker.index, pid)

    def _child(self, worker: _Worker, ready_w: int) -> int:
        """Runs in the forked worker; never returns into the parent's code."""
        config = worker.config
        try:
            # A terminal's Ctrl-C reaches the parent only; it passes the stop on once.
            os.setpgid(0, 0)
            notify.forget()
            signal.set_wakeup_fd(-1)
            for signum in _WATCHED:
                signal.signal(signum, signal.SIG_DFL)
            # _WORKER_HANDLED stay blocked (see _spawn) until the loop's
            # handlers take them: those sent meanwhile wait, none is lost.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            os.close(self._wake[0])
            os.close(self._wake[1])
            if self._sum is not None:
                self._sum.close()  # this process's copies of the admin connections
            for listener in (self.admin, self._pending_admin):
                if listener is not None:
                    listener.close()
            for other in self._all():
                if other.ready_fd >= 0:
                    os.close(other.ready_fd)
                    other.ready_fd = -1
            for address, sock in list(self.sockets.items()):
                if address not in config.listen:
                    sock.close()
            sockets = [self.sockets[address] for address in config.listen]
            setup_logging(config.log_level, config.log_file)

            def started(server: EdgeServer) -> None:
                admin = server.admin_address
                _write_all(ready_w, b"1" + (str(admin.port).encode() if admin else b"") + b"\n")

            def stopped(server: EdgeServer) -> None:
                try:
                    report = json.dumps(counters_of(server.stats()), separators=(",", ":"))
                except Exception:
                    log.exception("worker %d: final counters not reported", worker.index)
                    return
                # Blocks while the supervisor's end is full: it reads as it polls.
                _write_all(ready_w, report.encode() + b"\n")

            return serve(
                config,
                sockets=sockets,
                worker=worker.index,
                parent_pid=os.getppid(),
                on_started=started,
                on_stopped=stopped,
                ticket_keys=tls.ticket_keys_for(self.ticket_keys, config),
            )
        except ConfigError as exc:
            print(f"pellix-edge: error: worker {worker.index}: {exc}", file=sys.stderr)
            if config.log_file is not None:
                log.error("worker %d: %s", worker.index, exc)
            return 2
        except KeyboardInterrupt:
            return 130
        except BaseException:
            traceback.print_exc()
            return 1
        finally:
            sys.stdout.flush()
            sys.stderr.flush()


def _write_all(fd: int, data: bytes) -> None:
    """Writes all of `data`; a supervisor gone (EPIPE) is not this worker's error."""
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view) :]
    except BrokenPipeError:
        pass


def _final_counters(line: bytes) -> dict[str, object] | None:
    try:
        report = json.loads(line)
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def supervise(config: Config, *, reload: Reloader | None = None) -> int:
    """Runs `config.workers` worker processes until stopped, reloading on
    SIGHUP with `reload`; the exit status is 0 when every worker drained
    cleanly, 2 when they could not start."""
    return Supervisor(config, reload=reload).run()
