"""The admin listener: GET /stats (JSON) and GET /metrics (Prometheus text).

Off unless `--admin` is given. A single process serves its own counters on
the admin address. Under a supervisor, the supervisor listens on the admin
address and answers each request by scraping its workers' own admin
listeners (each on a port of its own choosing, reported to the supervisor
when it starts serving): the sum over the workers (the workers that are gone
included, see ledger.py), then each worker's series labelled with `worker`. One request per connection; nothing here
touches the data path. The listener knows the process only through the
function that reads its counters (`EdgeServer.stats`).
"""

from __future__ import annotations

import asyncio
import json
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from pellix.edge.config import Address
from pellix.edge.ledger import Ledger
from pellix.edge.metrics import render_metrics, render_sum

# Reads the process's counters afresh for each request.
Stats = Callable[[], Mapping[str, Any]]

HEAD_LIMIT = 8192
_READ_TIMEOUT = 5.0


def _response(status: str, content_type: str, body: bytes) -> bytes:
    head = (
        f"HTTP/1.1 {status}\r\n"
        f"content-type: {content_type}\r\n"
        f"content-length: {len(body)}\r\n"
        "cache-control: no-store\r\n"
        "connection: close\r\n\r\n"
    )
    return head.encode("ascii") + body


def _refuse(method: str, path: str) -> bytes | None:
    if path not in ("/stats", "/metrics"):
        return _response("404 Not Found", "text/plain; charset=utf-8", b"not found\n")
    if method not in ("GET", "HEAD"):
        return _response(
            "405 Method Not Allowed", "text/plain; charset=utf-8", b"method not allowed\n"
        )
    return None


def answer(read_stats: Stats, method: str, target: str) -> bytes:
    path = target.split("?", 1)[0]
    refused = _refuse(method, path)
    if refused is not None:
        return refused
    stats = read_stats()
    if path == "/stats":
        body = json.dumps(stats, indent=2).encode() + b"\n"
        response = _response("200 OK", "application/json", body)
    else:
        body = render_metrics(stats).encode()
        response = _response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body)
    if method == "HEAD":
        response = response[: response.index(b"\r\n\r\n") + 4]
    return response


async def _handle(
    read_stats: Stats, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
) -> None:
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), _READ_TIMEOUT)
        parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            response = _response("400 Bad Request", "text/plain; charset=utf-8", b"bad request\n")
        else:
            response = answer(read_stats, parts[0], parts[1])
        writer.write(response)
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, TimeoutError, ConnectionError):
        pass
    finally:
        writer.close()


async def start_admin(
    read_stats: Stats, address: Address, *, reuse_port: bool = False
) -> asyncio.Server:
    """Opens the admin listener on `address`, answering with `read_stats()`."""
    return await asyncio.start_server(
        lambda r, w: _handle(read_stats, r, w),
        address.host,
        address.port,
        limit=HEAD_LIMIT,
        reuse_port=reuse_port or None,
    )


# ---- the supervisor's side (sum_admin.py drives its sockets) -----------------------


def parse_request_line(head: bytes) -> tuple[str, str, bytes | None]:
    """Method, target and, for a request not answered with stats, its answer."""
    parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        return "", "", _response("400 Bad Request", "text/plain; charset=utf-8", b"bad request\n")
    method, target = parts[0], parts[1]
    return method, target, _refuse(method, target.split("?", 1)[0])


def stats_of(reply: bytes) -> dict[str, Any] | None:
    """The stats in a worker's answer to GET /stats; None for anything else."""
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep or head.split(b" ", 2)[1:2] != [b"200"]:
        return None
    try:
        stats = json.loads(body)
    except ValueError:
        return None
    return stats if isinstance(stats, dict) else None


def sum_response(
    method: str,
    target: str,
    stats: Sequence[dict[str, Any]],
    unanswered: int,
    ledger: Ledger | None = None,
) -> bytes:
    """The supervisor's answer: the workers' `stats` summed (with what
    `ledger` keeps of the workers that are gone or did not answer) and
    listed; `unanswered` workers did not answer (or have no admin listener
    yet, starting or restarting), so an empty sum never looks like a quiet one."""
    path = target.split("?", 1)[0]
    refused = _refuse(method, path)
    if refused is not None:
        return refused
    total, workers = (ledger if ledger is not None else Ledger()).view(stats)
    if path == "/stats":
        body = (
            json.dumps(
                {**total, "workers_unanswered": unanswered, "workers": list(stats)}, indent=2
            ).encode()
            + b"\n"
        )
        response = _response("200 OK", "application/json", body)
    else:
        body = render_sum(total, workers, unanswered=unanswered).encode()
        response = _response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body)
    if method == "HEAD":
        response = response[: response.index(b"\r\n\r\n") + 4]
    return response
