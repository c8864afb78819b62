"""A stand-in for the table's access-log batch and metrics(), and a small origin.

`StandInTable` wraps a real `UpstreamTable` (every other call goes to it)
and adds `take_access_log()` and `metrics()` with the shapes the native
table returns, fed by the test: the host parts that read them are tested
against it. `HealthOrigin` is a keep-alive HTTP/1.1 origin on loopback that
counts the requests it serves and answers its health path with a status the
test sets.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

from pellix.edge.access_log import FIELDS

BOUNDS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, float("inf"))


def record(
    status=200,
    *,
    when=1_700_000_000.25,
    client="127.0.0.1",
    method=b"GET",
    target=b"/",
    protocol="HTTP/1.1",
    sent=120,
    received=0,
    duration=0.0042,
    origin=0,
    error=None,
    ending="complete",
    route=None,
) -> tuple:
    return (
        when,
        client,
        method,
        target,
        protocol,
        status,
        sent,
        received,
        duration,
        origin,
        error,
        ending,
        route,
    )


class StandInTable:
    """What a table with `access_log=N` and metrics() gives, driven by the test."""

    def __init__(self, real: Any = None, *, origins: int = 1, batch: int = 4096) -> None:
        self.real = real
        self.batch = batch
        self.records: list[tuple] = []
        self.dropped = 0
        self.takes = 0
        self.responses: dict[int, int] = {}
        self.proxy_errors: dict[str, int] = {}
        self.durations: list[float] = []
        self.bytes_in = self.bytes_out = 0
        self.origins = [
            {
                "requests": 0,
                "failures": 0,
                "ejections": 0,
                "ejected_for": 0.0,
                "connections": 0,
                "idle": 0,
                "inflight": 0,
            }
            for _ in range(origins)
        ]

    def __getattr__(self, name: str) -> Any:
        return getattr(self.real, name)

    def exchange(
        self,
        status: int,
        duration: float,
        *,
        error: str | None = None,
        sent: int = 100,
        received: int = 0,
        origin: int = 0,
        **fields: Any,
    ) -> None:
        """One finished exchange, counted as the native table counts it."""
        self.responses[status] = self.responses.get(status, 0) + 1
        if origin < 0:
            key = f"{status} {error or '-'}"
            self.proxy_errors[key] = self.proxy_errors.get(key, 0) + 1
        else:
            self.origins[origin]["requests"] += 1
        self.durations.append(duration)
        self.bytes_in += received
        self.bytes_out += sent
        if len(self.records) < self.batch:
            self.records.append(
                record(
                    status,
                    duration=duration,
                    error=error,
                    sent=sent,
                    received=received,
                    origin=origin,
                    **fields,
                )
            )
        else:
            self.dropped += 1

    def take_access_log(self, format: str | None = None) -> list[tuple] | bytes:
        """The records; with a format, one JSON object per line of their
        fields (the native lines themselves are tested on the real table)."""
        self.takes += 1
        records, self.records = self.records, []
        if format is None:
            return records
        return b"".join(
            json.dumps(
                dict(zip(FIELDS, (*r[:2], r[2].decode(), r[3].decode(), *r[4:]), strict=True))
            ).encode()
            + b"\n"
            for r in records
        )

    def metrics(self) -> dict[str, Any]:
        buckets = [(le, sum(1 for d in self.durations if d <= le)) for le in BOUNDS]
        return {
            "responses": dict(self.responses),
            "proxy_errors": dict(self.proxy_errors),
            "duration_buckets": buckets,
            "duration_sum": float(sum(self.durations)),
            "duration_count": len(self.durations),
            "bytes_in": self.bytes_in,
            "bytes_out": self.bytes_out,
            "access_log_dropped": self.dropped,
            "origins": [dict(o) for o in self.origins],
        }


class HealthOrigin:
    """A keep-alive origin: `GET /health` answers `health_status`, anything
    else 200 "ok"; `served` counts the requests other than the health path."""

    def __init__(self) -> None:
        self.health_status = 200
        self.served = 0
        self.health_probes = 0
        self.server: asyncio.Server | None = None
        self.writers: set[asyncio.StreamWriter] = set()
        self.port = 0

    async def start(self, port: int = 0) -> HealthOrigin:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        """Stops listening and closes every connection, as an origin going down."""
        assert self.server is not None
        self.server.close()
        for writer in list(self.writers):
            writer.close()
        await self.server.wait_closed()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                target = head.split(b" ", 2)[1]
                close = b"connection: close" in head.lower()
                if target == b"/health":
                    self.health_probes += 1
                    status = self.health_status
                else:
                    self.served += 1
                    status = 200
                writer.write(b"HTTP/1.1 %d X\r\ncontent-length: 3\r\n\r\nok\n" % status)
                if close:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.writers.discard(writer)
            writer.close()
