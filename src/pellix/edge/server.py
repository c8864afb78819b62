"""The proxy server: listeners, the upstream table, origin pools, shutdown.

`EdgeServer` runs inside an event loop the caller owns; `serve(config)` owns
one and returns the process exit status. Client connections and origin
connections are the native protocols; this module only opens sockets, builds
the table and decides when to stop.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import importlib
import logging
import os
import signal
import socket
import ssl
import tempfile
from collections.abc import Awaitable, Callable, Sequence
from types import ModuleType, TracebackType
from typing import Any

from pellix._native._edge import EdgeProtocol, H2Protocol, UpstreamTable
from pellix.edge import access_log, origin_tls, privileges, tls
from pellix.edge.admin import start_admin
from pellix.edge.client_listeners import ClientListeners, LimitNotHeld
from pellix.edge.config import Address, Config, ConfigError, table_arguments
from pellix.edge.health import HealthChecks, watch_ejections
from pellix.edge.logs import reopen_log_files
from pellix.edge.loop_errors import limit_accept_errors
from pellix.edge.metrics import json_metrics
from pellix.edge.next_origin import NextOriginLog
from pellix.edge.pools import Connector, OriginPools, open_native_tcp, open_tcp
from pellix.edge.process_stats import process_stats

log = logging.getLogger("pellix.edge")

ShutdownTrigger = Callable[[], Awaitable[object]]

# How often drain() looks at the table's counters.
_DRAIN_POLL = 0.02
# How long a draining server keeps an idle keep-alive client open for the
# next request it may already have sent.
_DRAIN_GRACE = 1.0


def bind_listener(address: Address, *, reuse_port: bool, backlog: int | None) -> socket.socket:
    """A bound TCP socket; listening when `backlog` is given.

    TCP_NODELAY set on a listening socket is inherited by the sockets it
    accepts (Linux), so client connections have it from their first byte.
    """
    infos = socket.getaddrinfo(
        address.host, address.port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )
    if not infos:
        raise OSError(f"cannot resolve {address}")
    family, type_, proto, _, sockaddr = infos[0]
    sock = socket.socket(family, type_, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind(sockaddr)
        if backlog is not None:
            sock.listen(backlog)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


_reactor_missing_logged = False


def native_reactor(io: str) -> ModuleType | None:
    """The reactor module for `--io native`, or None for the loop's own
    transports: asked for, or the module cannot be imported (logged once)."""
    global _reactor_missing_logged
    if io != "native":
        return None
    try:
        reactor = importlib.import_module("pellix._native._reactor")
    except ImportError as exc:
        if not _reactor_missing_logged:
            _reactor_missing_logged = True
            log.warning(
                "--io native: the reactor module cannot be imported (%s); "
                "using the loop's transports",
                exc,
            )
        return None
    return reactor


def socket_address(sock: socket.socket) -> Address:
    host, port = sock.getsockname()[:2]
    return Address(host, port)


def origin_connector(
    config: Config, context: ssl.SSLContext | None, reactor: ModuleType | None
) -> Connector:
    """How origin connections are opened: TCP or TLS (every origin with
    --upstream-tls, else those written https://) through the reactor
    (`--io native`), or through the loop's transports (TLS through its ssl
    transport). Raises ConfigError when the TLS files cannot be used."""
    plain: Connector = open_native_tcp if reactor is not None else open_tcp
    if context is None:
        return plain
    tls: Connector = (
        origin_tls.NativeTlsConnector(config, reactor, open_native_tcp)
        if reactor is not None
        else origin_tls.TlsConnector(config, open_tcp)
    )
    # Without --upstream-tls only the origins written https:// are.
    return tls if config.upstream_tls else origin_tls.SchemeConnector(config, tls, plain)


def make_ssl_context(config: Config) -> ssl.SSLContext | None:
    """The loop's server-side TLS context for --tls-cert/--tls-key, or None."""
    return tls.loop_context(config)


def client_factory(
    table: UpstreamTable, config: Config, address: Address
) -> Callable[[], asyncio.BaseProtocol]:
    """The protocol of a listener's client connections: HTTP/2 from the first
    byte on an h2c listener; on TLS with --http2, HTTP/2 when ALPN chose h2
    (the protocol hands any other connection to an EdgeProtocol); else HTTP/1.1."""
    if address.h2c:
        return functools.partial(H2Protocol, table, proxy_protocol=address.proxy_protocol)
    if config.http2 and config.tls_cert is not None and not address.proxy_protocol:
        return functools.partial(H2Protocol, table, alpn=True)
    if address.proxy_protocol:
        return functools.partial(EdgeProtocol, table, proxy_protocol=True)
    # Without the PROXY header no keyword: one call per connection, no dict.
    return functools.partial(EdgeProtocol, table)


class EdgeServer:
    """One proxy process: listeners in front, origin pools behind.

    Use inside a running loop::

        async with EdgeServer(config) as server:   # start()
            await server.serve_forever()            # until request_shutdown()

    `serve_forever()` returns after `request_shutdown()` once the server
    drained and closed; `drain()` and `close()` can also be called directly.
    """

    def __init__(
        self,
        config: Config,
        *,
        listeners: Sequence[Address] | None = None,
        sockets: Sequence[socket.socket] | None = None,
        worker: int = 0,
        ticket_keys: object | None = None,
    ) -> None:
        """`listeners` overrides `config.listen`; `sockets` are listening
        sockets to serve instead of binding any (a worker gets them from its
        supervisor; closing the server closes only this process's copies);
        `worker` numbers this process among the workers; `ticket_keys`, the
        supervisor's TicketKeyStore, seals the native TLS session tickets
        (None: keys of this process alone)."""
        self.config = config.check()
        self.worker = worker
        self._ticket_keys = ticket_keys
        self._listen = tuple(listeners) if listeners is not None else config.listen
        self._inherited = list(sockets) if sockets is not None else None
        self._listeners: ClientListeners | None = None
        self._table: UpstreamTable | None = None
        self._pools: OriginPools | None = None
        self._admin: asyncio.Server | None = None
        self._stats_task: asyncio.Task[None] | None = None
        self._access_log: access_log.AccessLog | None = None
        self._health: HealthChecks | None = None
        self._ejections: asyncio.Task[None] | None = None
        self._shutdown = asyncio.Event()
        self._force = asyncio.Event()
        self._closed = False
        self._native_tls = False
        # Whether a listener serves HTTP/2 (its counters are in stats()).
        self._h2 = any(a.h2c for a in self._listen) or (
            self.config.http2 and self.config.tls_cert is not None
        )
        self.addresses: list[Address] = []
        """The bound client listeners, once started (port 0 resolved)."""
        self.admin_address: Address | None = None

    # ---- life cycle -------------------------------------------------------

    async def start(self) -> None:
        """Binds the listeners, builds the table, pre-warms the pools, then
        starts accepting. Raises ConfigError for a listener or certificate
        that cannot be used; an unreachable origin is retried, not fatal."""
        config = self.config
        loop = asyncio.get_running_loop()
        try:
            context = make_ssl_context(config)
        except (OSError, ssl.SSLError) as exc:
            raise ConfigError(f"cannot load the TLS certificate or key: {_reason(exc)}") from None
        origin_context = origin_tls.client_context(config)
        if origin_context is not None and self.worker == 0:
            origin_tls.warn_if_key_readable(config)
        reuse_port = config.reuse_port or config.workers > 1
        reactor = native_reactor(config.io)
        native_tls = (
            tls.native_context(reactor, config, ticket_keys=self._ticket_keys)
            if reactor is not None
            else None
        )
        self._native_tls = native_tls is not None
        if context is not None and self.worker == 0:
            tls.warn_if_key_readable(config)
            if native_tls is None:
                tls.note_loop_certificates(config)
            else:
                tls.note_ktls(native_tls)
        sockets: list[socket.socket] = []
        try:
            for sock in self._inherited or ():
                sock.setblocking(False)
                sockets.append(sock)
                self.addresses.append(socket_address(sock))
            for address in self._listen if self._inherited is None else ():
                try:
                    sock = bind_listener(address, reuse_port=reuse_port, backlog=config.backlog)
                except OSError as exc:
                    raise ConfigError(f"cannot listen on {address}: {_reason(exc)}") from None
                sockets.append(sock)
                self.addresses.append(socket_address(sock))
            growing = config.effective_pool_max > config.pool
            pools = OriginPools(
                config.upstreams,
                config.pool,
                loop=loop,
                maximum=config.effective_pool_max,
                connect_timeout=config.connect_timeout,
                backoff_min=config.reconnect_min,
                backoff_max=config.reconnect_max,
                connector=origin_connector(config, origin_context, reactor),
            )
            check_native(config)
            recording = config.access_log is not None
            table = UpstreamTable(
                **table_arguments(config),
                on_lost=pools.on_lost,
                on_wait=pools.on_wait if growing else None,
                loop=loop,
                access_log=access_log.BATCH if recording else None,
                access_log_fields=list(config.access_log_fields) or None,
                access_log_worker=str(self.worker).encode("ascii"),
                on_spool_error=functools.partial(
                    _spool_error, config.body_temp_dir or tempfile.gettempdir()
                ),
                on_next_origin=NextOriginLog(
                    [address.authority for address in config.upstreams], loop.time
                ),
            )
            pools.attach(table)
            self._pools, self._table = pools, table
            if recording:
                assert config.access_log is not None
                self._access_log = access_log.AccessLog(
                    table,
                    config.access_log,
                    config.access_log_format,
                    loop=loop,
                    backlog=config.access_log_backlog,
                )
                self._access_log.start()
            await pools.fill()
            if config.health_check is not None:
                self._health = HealthChecks(config, pools, table, loop=loop)
                self._health.start()
            if hasattr(table, "metrics"):
                self._ejections = loop.create_task(
                    watch_ejections(table, pools, config.eject_failures)
                )
            # The admin listener first: a failure to open it must not end
            # client connections already accepted.
            if config.admin is not None:
                # A supervised worker takes a free port and reports it to
                # the supervisor, which holds the configured one.
                supervised = self._inherited is not None
                admin = Address(config.admin.host, 0) if supervised else config.admin
                try:
                    self._admin = await start_admin(self.stats, admin)
                except OSError as exc:
                    raise ConfigError(f"cannot listen on admin {admin}: {_reason(exc)}") from None
                self.admin_address = socket_address(self._admin.sockets[0])
            # Bound, the TLS files read, the log files open: root is no longer needed.
            privileges.drop(config.user, config.group)
            # Inherited sockets come in the order of config.listen.
            addresses = self._listen if self._inherited is None else config.listen
            kinds = [client_factory(table, config, address) for address in addresses]
            kinds += [functools.partial(EdgeProtocol, table)] * (len(sockets) - len(kinds))
            # The reactor's servers hold --max-connections themselves.
            listeners = ClientListeners(
                loop,
                config.max_connections,
                backlog=config.backlog,
                native_limit=reactor is not None,
            )
            self._listeners = listeners
            while sockets:
                factory = kinds.pop(0)
                sock = sockets.pop(0)  # the listeners own it now
                if reactor is not None:
                    listeners.serve_native(
                        reactor,
                        factory,
                        sock,
                        tls=native_tls,
                        tls_log=tls.log_event if native_tls is not None else None,
                    )
                else:
                    try:
                        await listeners.serve_loop(factory, sock, ssl=context)
                    except LimitNotHeld as exc:
                        raise ConfigError(str(exc)) from None
        except BaseException:
            for sock in sockets:
                sock.close()
            await self.close()
            raise
        if config.stats_interval > 0:
            self._stats_task = loop.create_task(self._log_stats(config.stats_interval))
        scheme = "https" if context is not None else "http"
        log.info(
            "pid %d listening on %s; upstreams %s (%d of %d connections open; io %s)",
            os.getpid(),
            ", ".join(f"{scheme}://{a.authority}" for a in self.addresses),
            ", ".join(a.written for a in config.upstreams),
            pools.open_connections(),
            config.pool * len(config.upstreams),
            "native" if reactor is not None else "loop",
        )
        if self.admin_address is not None:
            log.info("admin on http://%s/metrics", self.admin_address.authority)

    @property
    def shutting_down(self) -> bool:
        return self._shutdown.is_set()

    def request_shutdown(self) -> None:
        """Asks serve_forever() to drain and stop; a second call forces it."""
        if self._shutdown.is_set():
            self._force.set()
        self._shutdown.set()

    async def serve_forever(self) -> bool:
        """Serves until request_shutdown(), then drains and closes.

        Returns True when every in-flight exchange finished within the drain
        time-out and no second shutdown request cut the drain short.
        """
        await self._shutdown.wait()
        drained = await self.drain(self.config.drain_timeout)
        await self.close()
        return drained

    async def drain(self, timeout: float) -> bool:
        """Stops accepting and waits up to `timeout` seconds for the client
        connections to end: each is closed after the response it awaits (the
        response says connection: close), and a keep-alive client that sends
        no further request within a second is closed, so that no request on
        its way is lost. True when none is left; close() ends the rest."""
        if self._listeners is not None:
            self._listeners.close()
        table = self._table
        if table is None:
            return True
        remaining = table.drain(_DRAIN_GRACE)
        log.info("draining: %d client connections, %d exchanges in flight", remaining, _busy(table))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while remaining:
            if self._force.is_set():
                log.warning("drain cut short by a second signal")
                return False
            if loop.time() >= deadline:
                log.warning(
                    "drain timed out after %gs with %d client connections (%d exchanges in flight)",
                    timeout,
                    remaining,
                    _busy(table),
                )
                return False
            force = asyncio.ensure_future(self._force.wait())
            try:
                await asyncio.wait([force], timeout=min(_DRAIN_POLL, deadline - loop.time()))
            finally:
                force.cancel()
            remaining = table.drain(_DRAIN_GRACE)
        return True

    async def close(self) -> None:
        """Closes every listener, client and origin connection; idempotent."""
        if self._closed:
            return
        self._closed = True
        if self._listeners is not None:
            self._listeners.close()
        for task in (self._stats_task, self._ejections):
            if task is not None:
                task.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await task
        if self._health is not None:
            await self._health.close()
        if self._pools is not None:
            await self._pools.close()
        if self._table is not None:
            self._table.close()
        # connection_lost of every transport runs on the next loop turns.
        if self._listeners is not None:
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self._listeners.wait_closed(), 2.0)
        if self._table is not None:
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 2.0
            while self._table.connections() and loop.time() < deadline:
                await asyncio.sleep(_DRAIN_POLL)
        if self._access_log is not None:
            await self._access_log.close()  # what the last exchanges recorded
        if self._admin is not None:
            self._admin.close()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self._admin.wait_closed(), 2.0)
        if self.addresses and self._listeners is not None:
            log.info("pid %d closed", os.getpid())

    async def __aenter__(self) -> EdgeServer:
        await self.start()
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()

    # ---- observation ------------------------------------------------------

    @property
    def table(self) -> UpstreamTable:
        if self._table is None:
            raise RuntimeError("the server is not started")
        return self._table

    @property
    def pools(self) -> OriginPools:
        if self._pools is None:
            raise RuntimeError("the server is not started")
        return self._pools

    def stats(self) -> dict[str, object]:
        """The table's counters with this process's identity, the tunnels and
        (when they can be counted) client connections open, and per origin
        its pool, its health and (when the table counts them) its exchanges;
        with the table's metrics() also `metrics`, `access_log` when it is
        on, `max_connections` and `accept_pauses` when that limit is set,
        and `process` (CPU, memory, descriptors) where /proc tells them.

        `healthy` counts the origins that can take a request now: not
        ejected, not taken out by the health checks, with a connection open.
        """
        table = self.table
        metrics = table.metrics() if hasattr(table, "metrics") else None
        origins = self.pools.snapshot()
        for index, origin in enumerate(origins):
            if metrics is not None:
                origin.update(metrics["origins"][index])
            if self._health is not None:
                origin.update(self._health.snapshot(index))
            origin["unhealthy"] = _unhealthy(origin)
            origin["healthy"] = not origin["unhealthy"]
        counters = table.counters()
        stats: dict[str, object] = {
            "pid": os.getpid(),
            "worker": self.worker,
            **table.stats(),
            "tunnels": counters["tunnels_opened"] - counters["tunnels_closed"],
            "next_origin": counters["next_origin"],
            "waiting_memory_held": counters["waiting_memory_held"],
            "origins": origins,
        }
        stats["healthy"] = sum(1 for origin in origins if origin["healthy"])
        listeners = self._listeners
        if listeners is not None:
            open_now = listeners.open()
            if open_now is not None:
                stats["client_connections"] = open_now
            if listeners.limit is not None:
                stats["max_connections"] = listeners.limit
                stats["accept_pauses"] = listeners.pauses
        usage = process_stats()
        if usage is not None:
            stats["process"] = usage
        if listeners is not None and self._native_tls:
            tls_counts = tls.counts(listeners.native_servers())
            if tls_counts is not None:
                stats["tls"] = tls_counts
        if self._h2:
            stats["h2"] = {
                key: counters[f"h2_{key}"]
                for key in (
                    "connections",
                    "streams",
                    "resets_received",
                    "floods",
                    "protocol_errors",
                )
            }
        if metrics is not None:
            stats["metrics"] = json_metrics(metrics)
        if self._access_log is not None:
            access = self._access_log.snapshot()
            if metrics is not None:
                access["dropped"] += metrics["access_log_dropped"]
            stats["access_log"] = access
        return stats

    def reopen_logs(self) -> None:
        """SIGUSR1: opens the access log file again (the log file is logs.py's)."""
        if self._access_log is not None:
            self._access_log.reopen()

    async def _log_stats(self, interval: float) -> None:
        while True:
            await asyncio.sleep(interval)
            counters = self.table.stats()
            log.info("stats %s", " ".join(f"{k}={v}" for k, v in counters.items()))


def _unhealthy(origin: dict[str, object]) -> str:
    """Why an origin takes no request now, "" when it can."""
    if origin.get("held"):
        return f"taken out: {origin['held']}"
    ejected = origin.get("ejected_for", 0.0)
    if isinstance(ejected, float) and ejected > 0:
        return f"ejected for {ejected:.3g}s more"
    if not origin["open"]:
        return f"no connection open ({origin['last_error'] or 'connecting'})"
    return ""


def _spool_error(directory: os.PathLike[str] | str, err: int) -> None:
    """The table's word that large request bodies cannot be spooled: said once
    until a body is spooled again (the table tells only the first failure)."""
    log.warning(
        "request bodies above --body-buffer cannot go to a temporary file in %s "
        "(%s): they are answered 503 until one can",
        directory,
        os.strerror(err),
    )


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def check_native(config: Config) -> None:
    """Raises ConfigError when `config` needs what this build of the native
    module cannot do: routes, for a table without them."""
    if config.routes and not _table_routes():
        raise ConfigError(
            "routes are given, but this build of pellix._native._edge "
            "cannot route; upgrade pellix or leave out [[route]]"
        )


@functools.cache
def _table_routes() -> bool:
    """Whether UpstreamTable takes `routes` (a small table made and closed)."""
    probe: dict[str, Any] = {
        "entries": [b"127.0.0.1:9"],
        "via": b"1.1 probe",
        "scheme": b"http",
        "routes": None,
    }
    try:
        UpstreamTable(**probe).close()
    except TypeError:
        return False
    return True


def _busy(table: UpstreamTable) -> int:
    counters = table.stats()
    return counters["inflight"] + counters["waiting"]


# ---- running one process ---------------------------------------------------


def loop_factory(choice: str) -> Callable[[], asyncio.AbstractEventLoop]:
    """The event-loop constructor for --loop.

    "auto" is uvloop when it is installed, else asyncio's own loop. Asking
    for uvloop by name when it is missing raises ConfigError.
    """
    if choice == "asyncio":
        return asyncio.new_event_loop
    try:
        import uvloop
    except ImportError:
        if choice == "uvloop":
            raise ConfigError("--loop uvloop: uvloop is not installed") from None
        return asyncio.new_event_loop
    return uvloop.new_event_loop


async def serve_async(
    config: Config,
    *,
    shutdown_trigger: ShutdownTrigger | None = None,
    listeners: Sequence[Address] | None = None,
    sockets: Sequence[socket.socket] | None = None,
    worker: int = 0,
    on_started: Callable[[EdgeServer], None] | None = None,
    on_stopped: Callable[[EdgeServer], None] | None = None,
    parent_pid: int | None = None,
    ticket_keys: object | None = None,
) -> int:
    """Runs one proxy process in the running loop; returns the exit status.

    `on_started` is called once the server serves; `on_stopped`, when it
    did, once it closed and its last exchange has been counted.

    Without `shutdown_trigger`, SIGTERM and SIGINT start the drain and a
    second one cuts it short, SIGUSR1 reopens the log file and SIGHUP is
    logged and ignored (a reload is the supervisor's work); the handlers are
    removed on the way out. With it, the drain starts when the awaitable it
    returns completes. With `parent_pid`, the process also drains when that
    parent goes away.
    """
    server = EdgeServer(
        config, listeners=listeners, sockets=sockets, worker=worker, ticket_keys=ticket_keys
    )
    loop = asyncio.get_running_loop()
    installed: list[signal.Signals] = []
    trigger_task: asyncio.Task[object] | None = None
    watch_task: asyncio.Task[None] | None = None
    started = False
    try:
        # Before start(): a signal while the pools fill still ends in a drain.
        if shutdown_trigger is None:
            for signum in (signal.SIGTERM, signal.SIGINT):
                loop.add_signal_handler(signum, _on_signal, server, signum)
                installed.append(signum)
            loop.add_signal_handler(signal.SIGHUP, _on_hangup, parent_pid)
            loop.add_signal_handler(signal.SIGUSR1, _on_reopen, server)
            installed += (signal.SIGHUP, signal.SIGUSR1)
            # A supervised worker starts with them blocked, so that one sent
            # before now waited for these handlers; it is handled from here.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, installed)
        else:
            trigger_task = loop.create_task(_await_trigger(shutdown_trigger, server))
        if parent_pid is not None:
            watch_task = loop.create_task(_watch_parent(parent_pid, server))
        await server.start()
        started = True
        if on_started is not None:
            on_started(server)
        drained = await server.serve_forever()
    finally:
        for signum in installed:
            loop.remove_signal_handler(signum)
        for task in (trigger_task, watch_task):
            if task is not None:
                task.cancel()
        await server.close()
        if started and on_stopped is not None:
            on_stopped(server)
    return 0 if drained else 1


def _on_signal(server: EdgeServer, signum: signal.Signals) -> None:
    if server.shutting_down:
        log.warning("%s again: stopping now", signum.name)
    else:
        log.info("%s: no longer accepting, draining", signum.name)
    server.request_shutdown()


def _on_reopen(server: EdgeServer) -> None:
    reopen_log_files()
    server.reopen_logs()


def _on_hangup(parent_pid: int | None) -> None:
    if parent_pid is not None:
        log.warning(
            "SIGHUP: the supervisor (pid %d) reloads the configuration; ignored by this worker",
            parent_pid,
        )
    else:
        log.warning("SIGHUP: started without --config, nothing to reload; still serving")


async def _await_trigger(trigger: ShutdownTrigger, server: EdgeServer) -> object:
    result = await trigger()
    server.request_shutdown()
    return result


async def _watch_parent(parent_pid: int, server: EdgeServer) -> None:
    """Drains a worker whose supervisor died (it is then re-parented)."""
    while os.getppid() == parent_pid:
        await asyncio.sleep(1.0)
    log.warning("supervisor %d is gone: draining", parent_pid)
    server.request_shutdown()


def serve(
    config: Config,
    *,
    shutdown_trigger: ShutdownTrigger | None = None,
    listeners: Sequence[Address] | None = None,
    sockets: Sequence[socket.socket] | None = None,
    worker: int = 0,
    on_started: Callable[[EdgeServer], None] | None = None,
    on_stopped: Callable[[EdgeServer], None] | None = None,
    parent_pid: int | None = None,
    ticket_keys: object | None = None,
) -> int:
    """Runs one proxy process on a new event loop (per `config.loop`) until
    shut down; returns the exit status, 0 after a clean drain. The keyword
    arguments are those of serve_async(). The loop logs failed accepts (out
    of descriptors) at most once a second."""
    factory = loop_factory(config.loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        limit_accept_errors(runner.get_loop())
        return runner.run(
            serve_async(
                config,
                shutdown_trigger=shutdown_trigger,
                listeners=listeners,
                sockets=sockets,
                worker=worker,
                on_started=on_started,
                on_stopped=on_stopped,
                parent_pid=parent_pid,
                ticket_keys=ticket_keys,
            )
        )
