"""Active health checks: each origin probed with `GET PATH` on a connection of
its own, every `interval` seconds.

An origin that fails `fails` probes in a row is taken out: the table stops
choosing it at once (`hold()`), its pool opens no connection and clients
queued for it get 502 at once; its idle connections close at once and each
busy one as its exchange ends, so a request already sent there still gets
its response. With no connection, no request is sent there. After
`passes` probes in a row pass, the pool connects again at once. A probe that
passes while the pool waits out a connect back-off ends the wait.

A probe passes on a 2xx or 3xx status within `timeout` seconds, connect
included. It asks for `connection: close` and reads only the status line and
the head.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import ssl
from typing import Any

from pellix.edge.config import Address, Config, reached_over_tls
from pellix.edge.origin_tls import client_context, describe, verified_name
from pellix.edge.pools import OriginPools

log = logging.getLogger("pellix.edge.health")

_RETIRE_POLL = 0.002
"""Seconds between two looks for a moment when the origin has no exchange."""

_HEAD_LIMIT = 16384


class _Origin:
    """The probe state of one origin."""

    __slots__ = (
        "address",
        "index",
        "up",
        "fails",
        "passes",
        "passed",
        "failed",
        "downs",
        "ups",
        "last",
    )

    def __init__(self, address: Address, index: int) -> None:
        self.address = address
        self.index = index
        self.up = True
        self.fails = 0  # failed probes in a row
        self.passes = 0  # passed probes in a row
        self.passed = 0
        self.failed = 0
        self.downs = 0
        self.ups = 0
        self.last = ""  # the last probe's result

    def snapshot(self) -> dict[str, object]:
        return {
            "health_up": self.up,
            "health_passed": self.passed,
            "health_failed": self.failed,
            "health_downs": self.downs,
            "health_ups": self.ups,
            "health_last": self.last,
        }


async def probe(
    address: Address,
    path: str,
    timeout: float,
    *,
    context: ssl.SSLContext | None = None,
    server_name: str | None = None,
) -> tuple[bool, str]:
    """One probe: (passed, what happened in a few words); over TLS with
    `context`, the certificate verified for `server_name`."""
    request = (
        f"GET {path} HTTP/1.1\r\nhost: {address.authority}\r\n"
        "user-agent: pellix-edge health check\r\nconnection: close\r\n\r\n"
    ).encode()
    writer: asyncio.StreamWriter | None = None
    try:
        async with asyncio.timeout(timeout):
            reader, writer = await asyncio.open_connection(
                address.host,
                address.port,
                limit=_HEAD_LIMIT,
                ssl=context,
                server_hostname=server_name if context is not None else None,
            )
            writer.write(request)
            line = await reader.readline()
            if not line:
                return False, "closed without a response"
            parts = line.split(None, 2)
            if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
                return False, "not an HTTP/1 response"
            status = int(parts[1])
            await reader.readuntil(b"\r\n\r\n")
    except TimeoutError:
        return False, f"timed out after {timeout:g}s"
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        return False, "response head cut off or too long"
    except ssl.SSLError as exc:
        return False, describe(exc)
    except OSError as exc:
        return False, exc.strerror or str(exc) or type(exc).__name__
    finally:
        if writer is not None:
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()
    return 200 <= status < 400, f"HTTP {status}"


class HealthChecks:
    """Probes every origin of `pools` per `config` until `close()`."""

    def __init__(
        self, config: Config, pools: OriginPools, table: Any, *, loop: asyncio.AbstractEventLoop
    ) -> None:
        assert config.health_check is not None
        self.path = config.health_check
        self.interval = config.health_interval
        self.timeout = config.health_timeout
        self.fails = config.health_fails
        self.passes = config.health_passes
        self.config = config
        self.context = client_context(config)  # the origin connections' TLS settings
        self.pools = pools
        self.table = table
        self.loop = loop
        self.origins = [_Origin(pool.address, pool.index) for pool in pools.pools]
        self._tasks: list[asyncio.Task[None]] = []
        self._retiring: dict[int, asyncio.TimerHandle] = {}

    def start(self) -> None:
        self._tasks = [self.loop.create_task(self._run(origin)) for origin in self.origins]

    async def close(self) -> None:
        for handle in self._retiring.values():
            handle.cancel()
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._tasks = []

    def snapshot(self, index: int) -> dict[str, object]:
        return self.origins[index].snapshot()

    async def _run(self, origin: _Origin) -> None:
        while True:
            started = self.loop.time()
            passed, what = await probe(
                origin.address,
                self.path,
                self.timeout,
                context=self.context if reached_over_tls(self.config, origin.address) else None,
                server_name=verified_name(self.config, origin.address),
            )
            origin.last = what
            if passed:
                await self._passed(origin)
            else:
                await self._failed(origin, what)
            await asyncio.sleep(max(0.0, self.interval - (self.loop.time() - started)))

    async def _passed(self, origin: _Origin) -> None:
        origin.passed += 1
        origin.fails = 0
        origin.passes += 1
        if origin.up:
            self.pools.reconnect_now(origin.index)
        elif origin.passes >= self.passes:
            origin.up = True
            origin.ups += 1
            log.info(
                "origin %s: health check passed %d times in a row (%s); taking requests again",
                origin.address,
                origin.passes,
                origin.last,
            )
            self.pools.release(origin.index)

    async def _failed(self, origin: _Origin, what: str) -> None:
        origin.failed += 1
        origin.passes = 0
        origin.fails += 1
        if not origin.up or origin.fails < self.fails:
            log.debug("origin %s: health check failed (%s)", origin.address, what)
            return
        origin.up = False
        origin.downs += 1
        reason = f"health check failed {origin.fails} times in a row, last: {what}"
        log.warning(
            "origin %s: taken out, %s; no requests until %d checks pass",
            origin.address,
            reason,
            self.passes,
        )
        if self.pools.hold(origin.index, reason):
            return  # the table retires the origin's connections itself
        self._retiring[origin.index] = self.loop.call_later(
            0, self._retire, origin, self.loop.time() + self.timeout
        )

    def _busy(self, index: int) -> bool:
        """Whether an exchange may be under way on origin `index`: per origin
        when the table counts per origin, else anywhere in the table."""
        metrics = getattr(self.table, "metrics", None)
        if metrics is not None:
            counts = metrics()["origins"][index]
            return bool(counts["inflight"])
        counters = self.table.stats()
        return bool(counters["inflight"])

    def _retire(self, origin: _Origin, deadline: float) -> None:
        """Closes the connections of an origin taken out at a moment when none
        carries an exchange (after `deadline`, at once), then those of the
        connects that were under way, as they complete.

        This runs as a timer callback, not in a task, on purpose. The table
        learns that a connection is gone from its connection_lost, which the
        loop calls soon after close(). asyncio runs timers after the I/O
        callbacks of their turn and what they call soon at the start of the
        next, so no client request is read in between. A task's step runs
        before the I/O callbacks of its turn: a request read there could be
        given to a connection just closed and answered 502. Under uvloop that
        still happens now and then (two or three requests in some outages):
        only a table that stops choosing the origin itself closes the gap,
        and one with `hold()` does: then this is not used.
        """
        self._retiring.pop(origin.index, None)
        if origin.up or self.pools.closed:
            return
        pool = self.pools.pools[origin.index]
        if not self._busy(origin.index) or self.loop.time() >= deadline:
            self.pools.close_connections(origin.index)
            if pool.connecting == 0:
                return
        self._retiring[origin.index] = self.loop.call_later(
            _RETIRE_POLL, self._retire, origin, deadline
        )


EJECTION_POLL = 0.25
"""Seconds between two looks at the table's ejections."""


async def watch_ejections(table: Any, pools: OriginPools, eject_failures: int) -> None:
    """Logs each ejection of an origin by the table and each end of one, once.

    The table ejects an origin after consecutive failed exchanges; its
    metrics() tell the seconds left of each ejection, read here every
    EJECTION_POLL seconds (an ejection shorter than that may go unlogged,
    but it is counted in pellix_edge_origin_ejections_total).
    """
    ejected = [False] * len(pools.pools)
    seen = [0] * len(pools.pools)
    while True:
        for index, counts in enumerate(table.metrics()["origins"]):
            address = pools.pools[index].address
            now_ejected = counts["ejected_for"] > 0
            if now_ejected and (not ejected[index] or counts["ejections"] != seen[index]):
                log.warning(
                    "origin %s: ejected for %.3gs after failed exchanges (%d in "
                    "all; %d in a row eject it); other origins take its requests",
                    address,
                    counts["ejected_for"],
                    counts["failures"],
                    eject_failures,
                )
            elif ejected[index] and not now_ejected:
                log.info("origin %s: ejection over; taking requests again", address)
            ejected[index] = now_ejected
            seen[index] = counts["ejections"]
        await asyncio.sleep(EJECTION_POLL)
