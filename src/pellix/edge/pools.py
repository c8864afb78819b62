"""Origin pools: keep at least N pre-warmed connections open to every origin,
and open more, up to a maximum, while clients wait for one.

The native table calls `on_lost(index)` whenever one of its origin connections
goes away; the pool then opens a replacement while it is below its minimum.
It calls `on_wait(index)` when a client has to queue for a connection of the
origin; the pool then opens one more while it is below its maximum. Those
surplus connections are not replaced when they go: the table closes them
after `upstream_idle_timeout` unused, and the pool shrinks back towards its
minimum. A failed connect is retried with exponential back-off and jitter,
capped, and reset by the next success. Connect failures are counted and
logged; nothing here raises into the table.

The pool tells the table how many connects it has under way
(`set_connecting`): an origin whose connections are all gone but are being
re-established takes requests into its queue, and one that is down (back-off)
gets none and answers those waiting with 502.

An origin that accepts connections and drops them at once (a crashing or
overloaded server) would make a naive pool reconnect in a tight loop. A loss
within `QUICK_LOSS` seconds of the connect, of a connection that completed no
response, counts as a flap: flaps back off like connect failures and the pool
grows again one connection at a time until a connection survives. A
connection the proxy ends itself (`closed_by_proxy`: idle, its client gone,
a time-out, a tunnel's end) is never held against the origin, neither as a
flap nor as a sign that it closes after every response. A connection that
becomes a tunnel with the table's `max_tunnels` set leaves the pool at its
101 (`left_pool`): the table reports it lost then, and the pool replaces it
as if it had gone, so tunnels never take the places of pooled connections.
Origins
that close after each response (HTTP/1.0, `connection: close`) complete
responses, so their connections are replaced at once; the log says so once.

An origin taken out by the active health checks (`hold`) keeps no
connection and opens none until it is brought back (`release`). A pool left
with no connection while its origin cannot be reached, and its refill, are
logged once each.
"""

from __future__ import annotations

import asyncio
import logging
import os
import random
import socket
import ssl
from collections.abc import Callable
from typing import Any, NamedTuple, Protocol

from pellix._native._edge import UpstreamConnection, UpstreamTable
from pellix.edge.config import Address
from pellix.edge.origin_tls import CERTIFICATE_ERROR, describe

log = logging.getLogger("pellix.edge.pools")

QUICK_LOSS = 1.0
"""Seconds: a connection lost younger than this, with no response completed, flapped."""

TLS_LOG_PERIOD = 1.0
"""Seconds: an origin's refused certificates are logged once in this at most."""

SINGLE_USE = 8
"""Connections in a row lost after exactly one response: the origin closes after
every response (logged once)."""


class Connector(Protocol):
    """Opens one origin connection; tests may swap in their own."""

    async def __call__(
        self,
        loop: asyncio.AbstractEventLoop,
        factory: Callable[[], asyncio.BaseProtocol],
        address: Address,
    ) -> asyncio.BaseTransport: ...


async def open_tcp(
    loop: asyncio.AbstractEventLoop,
    factory: Callable[[], asyncio.BaseProtocol],
    address: Address,
    **tls: Any,
) -> asyncio.BaseTransport:
    """Connects with TCP_NODELAY set before the first byte goes out, trying
    the next address when one refuses. `tls` are the loop's create_connection
    TLS settings (ssl=, server_hostname=, ssl_handshake_timeout=): a handshake
    that fails ends the connect, it is not tried at the next address."""
    infos = await loop.getaddrinfo(
        address.host, address.port, type=socket.SOCK_STREAM, proto=socket.IPPROTO_TCP
    )
    last_error: OSError | None = None
    for family, type_, proto, _, sockaddr in infos:
        sock = socket.socket(family, type_, proto)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setblocking(False)
            await loop.sock_connect(sock, sockaddr)
        except OSError as exc:
            sock.close()
            last_error = exc
            continue
        except BaseException:
            sock.close()
            raise
        try:
            transport, _ = await loop.create_connection(factory, sock=sock, **tls)
        except BaseException:
            sock.close()  # a failed or abandoned handshake leaves it to us
            raise
        return transport
    raise last_error or OSError(f"no address found for {address}")


async def open_native_tcp(
    loop: asyncio.AbstractEventLoop,
    factory: Callable[[], asyncio.BaseProtocol],
    address: Address,
    **tls: Any,
) -> asyncio.BaseTransport:
    """Connects through the native reactor of the loop (TCP_NODELAY is set
    before the first byte). The name is resolved by the loop first, so the
    reactor only ever sees numeric addresses and never blocks on a lookup.
    `tls` are create_connection's TLS client settings (ssl=, server_hostname=,
    ssl_handshake_timeout=); the handshake is then part of the connect."""
    from pellix._native import _reactor

    infos = await loop.getaddrinfo(
        address.host, address.port, type=socket.SOCK_STREAM, proto=socket.IPPROTO_TCP
    )
    last_error: OSError | None = None
    for _family, _type, _proto, _, sockaddr in infos:
        try:
            host, port = str(sockaddr[0]), int(sockaddr[1])
            connecting = _reactor.create_connection(loop, factory, host, port, **tls)
            try:
                transport, _ = await connecting
            except asyncio.CancelledError:
                # Connected in the same turn as the caller gave up: nobody
                # takes this transport. (A connect still under way is closed
                # by the reactor when its future is cancelled.)
                if connecting.done() and not connecting.cancelled() and not connecting.exception():
                    connecting.result()[0].close()
                raise
            return transport
        except ssl.SSLError:
            raise  # the origin answered: its refusal is the outcome, as on the loop's path
        except OSError as exc:
            last_error = exc
    raise last_error or OSError(f"no address found for {address}")


class _Open(NamedTuple):
    transport: asyncio.BaseTransport
    since: float  # loop time of the connect
    protocol: UpstreamConnection  # kept: a lost transport lets go of its protocol


class OriginPool:
    """The connections of one origin (one entry of the table)."""

    __slots__ = (
        "address",
        "index",
        "target",
        "limit",
        "open",
        "connecting",
        "streak",
        "flaps",
        "connects",
        "connect_failures",
        "losses",
        "last_error",
        "single_use",
        "grown",
        "held",
        "empty",
        "backoff_timer",
        "down_error",
        "tls_failures",
        "tls_logged",
    )

    def __init__(self, address: Address, index: int, target: int, limit: int) -> None:
        self.address = address
        self.index = index
        self.target = target  # the minimum, kept open
        self.limit = limit  # the maximum, while clients wait
        self.open: list[_Open] = []
        self.connecting = 0  # connects in progress or scheduled
        self.streak = 0  # failed connects in a row
        self.flaps = 0  # quick losses in a row
        self.connects = 0
        self.connect_failures = 0
        self.losses = 0
        self.last_error = ""
        self.single_use = 0  # lost after exactly one response, in a row; -1 once logged
        self.grown = 0  # connects opened for waiting clients
        self.held = ""  # why the health checks took the origin out; "" while in
        self.empty = False  # "no connection open" logged, its refill not yet
        self.backoff_timer: asyncio.TimerHandle | None = None  # the pending probe
        self.down_error: str | None = None  # the 502's proxy-status error while failing
        self.tls_failures = 0  # connects failed on the origin's certificate
        self.tls_logged = -TLS_LOG_PERIOD  # loop time of the last such line

    @property
    def failing(self) -> int:
        return self.streak + self.flaps

    def snapshot(self) -> dict[str, object]:
        return {
            "origin": self.address.authority,
            "target": self.target,
            "max": self.limit,
            "open": len(self.open),
            "connecting": self.connecting,
            "connects": self.connects,
            "connect_failures": self.connect_failures,
            "losses": self.losses,
            "grown": self.grown,
            "last_error": self.last_error,
            "held": self.held,
            "tls_certificate_failures": self.tls_failures,
        }


class OriginPools:
    """Every origin's pool, fed by the table's on_lost callback.

    Create it, build the `UpstreamTable` with `on_lost=pools.on_lost` (and
    `on_wait=pools.on_wait` for pools that grow), then `attach(table)` and
    `await fill()`. `close()` stops all reconnecting; the connections
    themselves are closed by `UpstreamTable.close()`. `size` connections are
    kept open to each origin, up to `maximum` (default `size`) while clients
    wait.
    """

    def __init__(
        self,
        origins: tuple[Address, ...],
        size: int,
        *,
        loop: asyncio.AbstractEventLoop,
        maximum: int | None = None,
        connect_timeout: float = 5.0,
        backoff_min: float = 0.05,
        backoff_max: float = 10.0,
        connector: Connector = open_tcp,
    ) -> None:
        limit = max(size, maximum if maximum is not None else size)
        self.pools = [OriginPool(address, i, size, limit) for i, address in enumerate(origins)]
        self.loop = loop
        self.connect_timeout = connect_timeout
        self.backoff_min = backoff_min
        self.backoff_max = backoff_max
        self.connector = connector
        self.table: UpstreamTable | None = None
        self.closed = False
        self._tasks: set[asyncio.Task[None]] = set()
        self._timers: set[asyncio.TimerHandle] = set()

    def attach(self, table: UpstreamTable) -> None:
        self.table = table

    def backoff(self, failures: int) -> float:
        """Delay before the next connect after `failures` failures in a row.

        Doubles per failure up to the cap; "equal jitter" keeps at least half
        of it so a failing origin is not hammered, and spreads the rest so the
        pools of several processes do not reconnect in step.
        """
        if failures <= 0:
            return 0.0
        ceiling = min(self.backoff_max, self.backoff_min * 2.0 ** min(failures - 1, 32))
        return ceiling / 2 + random.uniform(0, ceiling / 2)

    async def fill(self) -> None:
        """Opens every pool to its size; waits for the first attempt of each."""
        attempts = [self._start_connect(pool) for pool in self.pools for _ in range(pool.target)]
        if attempts:
            await asyncio.wait(attempts)

    def on_wait(self, index: int) -> None:
        """The table's callback: a client queues for a connection of entry
        `index` while fewer connects are under way than clients wait. Opens one
        more connection unless the pool is at its maximum or backing off."""
        if self.closed or not 0 <= index < len(self.pools):
            return
        pool = self.pools[index]
        if pool.failing or pool.held or len(pool.open) + pool.connecting >= pool.limit:
            return
        pool.grown += 1
        self._start_connect(pool)

    def on_lost(self, index: int) -> None:
        """The table's callback: an origin connection of entry `index` is gone."""
        if self.closed or not 0 <= index < len(self.pools):
            return
        pool = self.pools[index]
        # A connection that left the pool as a tunnel is reported at its 101,
        # its transport still open: not a loss. Any other lost one is closing
        # by now; the first such one goes.
        tunnel = next((i for i, entry in enumerate(pool.open) if entry.protocol.left_pool), None)
        if tunnel is not None:
            del pool.open[tunnel]
        else:
            pool.losses += 1
        for i, entry in enumerate(pool.open if tunnel is None else ()):
            if entry.transport.is_closing():
                del pool.open[i]
                if entry.protocol.closed_by_proxy:
                    break  # the proxy's own doing says nothing about the origin
                served = entry.protocol.responses
                self._note_single_use(pool, served)
                quick = self.loop.time() - entry.since < QUICK_LOSS and served == 0
                if quick:
                    pool.flaps += 1
                    if pool.flaps == 1 or pool.flaps % 10 == 0:
                        log.warning(
                            "origin %s: connections dropped right after connecting "
                            "(%d in a row); reconnecting with back-off",
                            pool.address,
                            pool.flaps,
                        )
                else:
                    pool.flaps = 0
                break
        if not pool.open and (pool.flaps or pool.held):
            self._note_empty(pool, pool.held or "connections dropped right after connecting")
        self._refill(pool)
        self._cover_waiting(pool)

    def _cover_waiting(self, pool: OriginPool) -> None:
        """A connection lost while clients wait is replaced beyond the pool's
        size: the table asks for a connection only when a client joins the
        queue, so clients queued while the pool was at its maximum would
        otherwise wait for the minimum alone to serve them all."""
        if self.table is None or pool.failing or pool.held or pool.limit <= pool.target:
            return
        waiting = self.table.stats()["waiting"]  # over all origins: may open a few too many
        while waiting > pool.connecting and len(pool.open) + pool.connecting < pool.limit:
            pool.grown += 1
            self._start_connect(pool)

    def _note_single_use(self, pool: OriginPool, served: int) -> None:
        """Says once when an origin closes its connections after every response."""
        if pool.single_use < 0:
            return
        pool.single_use = pool.single_use + 1 if served == 1 else 0
        if pool.single_use >= SINGLE_USE:
            pool.single_use = -1
            log.warning(
                "origin %s closes its connection after every response (no keep-alive): "
                "each request needs a new connection; enable keep-alive on the origin "
                "to save the connect",
                pool.address,
            )

    def _report(self, pool: OriginPool) -> None:
        """Tells the table the connects under way, 0 while the origin is failing."""
        if self.table is not None and not self.closed:
            down = pool.failing or pool.held
            self.table.set_connecting(
                pool.index,
                0 if down else pool.connecting,
                error=pool.down_error if down and not pool.held else None,
            )

    def _refill(self, pool: OriginPool) -> None:
        """Opens connections until open + pending reaches the pool's size.

        While the origin fails only one probe is pending at a time, after the
        back-off delay; a probe that works refills the rest at once (after
        connect failures) or one at a time until a connection has proved to
        last (after flaps).
        """
        if self.closed:
            return
        if pool.held:
            self._report(pool)
            return
        if pool.flaps and any(self.loop.time() - e.since >= QUICK_LOSS for e in pool.open):
            pool.flaps = 0
        if not pool.failing:
            for _ in range(pool.target - len(pool.open) - pool.connecting):
                self._start_connect(pool)
        elif pool.connecting == 0 and len(pool.open) < pool.target:
            pool.connecting += 1  # the probe is pending from now on
            pool.backoff_timer = self.loop.call_later(self.backoff(pool.failing), self._probe, pool)
            self._timers.add(pool.backoff_timer)
        self._report(pool)

    def _probe(self, pool: OriginPool) -> None:
        now = self.loop.time()
        self._timers = {t for t in self._timers if t.when() > now and not t.cancelled()}
        pool.backoff_timer = None
        pool.connecting -= 1
        if not self.closed:
            self._start_connect(pool)

    def _start_connect(self, pool: OriginPool) -> asyncio.Task[None]:
        pool.connecting += 1
        self._report(pool)
        task = self.loop.create_task(self._connect(pool))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _connect(self, pool: OriginPool) -> None:
        table = self.table
        assert table is not None, "attach(table) before connecting"
        try:
            try:
                protocol = UpstreamConnection(table, pool.index)
                transport = await asyncio.wait_for(
                    self.connector(self.loop, lambda: protocol, pool.address),
                    self.connect_timeout,
                )
            finally:
                pool.connecting -= 1
                self._report(pool)
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # a connect problem never escapes into the loop
            if not isinstance(exc, (OSError, TimeoutError)):
                log.exception("origin %s: unexpected error while connecting", pool.address)
            self._connect_failed(pool, exc)
            return
        if self.closed:
            transport.close()
            return
        pool.connects += 1
        if pool.streak:
            log.info(
                "origin %s: connected again after %d failed attempts", pool.address, pool.streak
            )
        pool.streak = 0
        pool.last_error = ""
        pool.down_error = None
        if not transport.is_closing():
            pool.open.append(_Open(transport, self.loop.time(), protocol))
            if pool.empty:
                pool.empty = False
                log.info("origin %s: pool refilled, connected again", pool.address)
        elif protocol.responses == 0:
            pool.flaps += 1  # lost before it was handed to us, without serving
        # Either the rest of a pool that was failing, or a replacement for a
        # connection lost before it was handed to us.
        self._refill(pool)

    def _connect_failed(self, pool: OriginPool, exc: BaseException) -> None:
        pool.connect_failures += 1
        certificate = isinstance(exc, ssl.SSLCertVerificationError)
        reason = str(exc) or type(exc).__name__
        if isinstance(exc, ssl.SSLError):
            reason = describe(exc)
        elif isinstance(exc, OSError) and exc.errno:
            reason = os.strerror(exc.errno)
        if isinstance(exc, TimeoutError):
            reason = f"timed out after {self.connect_timeout:g}s"
        pool.last_error = reason
        pool.down_error = CERTIFICATE_ERROR if certificate else None
        log.debug("origin %s: connect failed: %s", pool.address, reason)
        if certificate:
            self._certificate_refused(pool, reason)
        if pool.connecting > 0:
            self._report(pool)
            return  # attempts still in flight decide what happens next
        pool.streak += 1
        if certificate:
            pool.empty = pool.empty or not pool.open  # said by the line above
        elif not pool.open:
            self._note_empty(pool, reason)
        if not certificate and (pool.streak == 1 or pool.streak % 10 == 0):
            log.warning(
                "origin %s: cannot connect (%s); retrying with back-off, %d failed rounds so far",
                pool.address,
                reason,
                pool.streak,
            )
        self._refill(pool)

    def _certificate_refused(self, pool: OriginPool, reason: str) -> None:
        """Counts a refused origin certificate; one line a second at most."""
        pool.tls_failures += 1
        now = self.loop.time()
        if now - pool.tls_logged >= TLS_LOG_PERIOD:
            pool.tls_logged = now
            log.warning(
                "origin %s: TLS %s; clients waiting for it get 502 %s (%d refused so far)",
                pool.address,
                reason,
                CERTIFICATE_ERROR,
                pool.tls_failures,
            )

    def _note_empty(self, pool: OriginPool, reason: str) -> None:
        if not pool.empty:
            pool.empty = True
            log.warning(
                "origin %s: pool empty, no connection open (%s); it gets no requests until one is",
                pool.address,
                reason,
            )

    # ---- the health checks' verbs ----------------------------------------------

    def hold(self, index: int, reason: str) -> bool:
        """Takes origin `index` out: no connect from now on, and clients
        queued for it get 502 at once. The table's `hold()` stops choosing
        it at once and closes its connections as their exchanges end: True.
        A table without it (False) keeps them until `close_connections()`."""
        pool = self.pools[index]
        pool.held = reason
        self._cancel_backoff(pool)
        self._report(pool)
        hold = getattr(self.table, "hold", None)
        if hold is None:
            return False
        hold(index, True)
        return True

    def close_connections(self, index: int) -> int:
        """Closes every open connection of origin `index`; returns how many.
        The table learns of each at its connection_lost, a loop turn later."""
        pool = self.pools[index]
        closing = [entry.transport for entry in pool.open if not entry.transport.is_closing()]
        for transport in closing:
            transport.close()
        return len(closing)

    def release(self, index: int) -> None:
        """Brings origin `index` back: its pool connects at once, back-off forgotten."""
        pool = self.pools[index]
        pool.held = ""
        hold = getattr(self.table, "hold", None)
        if hold is not None:
            hold(index, False)
        self.reconnect_now(index)

    def reconnect_now(self, index: int) -> None:
        """Connects origin `index` at once if its pool waits out a back-off:
        the origin was just seen answering."""
        pool = self.pools[index]
        if self.closed or pool.held:
            return
        if pool.failing:
            pool.streak = pool.flaps = 0
            self._cancel_backoff(pool)
        self._refill(pool)

    def _cancel_backoff(self, pool: OriginPool) -> None:
        if pool.backoff_timer is not None:
            pool.backoff_timer.cancel()
            self._timers.discard(pool.backoff_timer)
            pool.backoff_timer = None
            pool.connecting -= 1

    def open_connections(self) -> int:
        return sum(len(pool.open) for pool in self.pools)

    def snapshot(self) -> list[dict[str, object]]:
        return [pool.snapshot() for pool in self.pools]

    async def close(self) -> None:
        """Stops reconnecting and cancels connects in progress."""
        self.closed = True
        for handle in self._timers:
            handle.cancel()
        self._timers.clear()
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
