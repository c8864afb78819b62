"""The admin listener: GET /stats (JSON) and GET /metrics (Prometheus text).

Off unless `--admin` is given. A single process serves its own counters on
the admin address. Under a supervisor, the supervisor listens on the admin
address and answers each request by scraping its workers' own admin
listeners (each on a port of its own choosing, reported to the supervisor
when it starts serving): the sum over the workers, then each worker's series
labelled with `pid` and `worker`. One request per connection; nothing here
touches the data path.
"""

from __future__ import annotations

import asyncio
import json
import selectors
import socket
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from pellix.edge.config import Address
from pellix.edge.metrics import merge, render_metrics, render_sum

if TYPE_CHECKING:
    from pellix.edge.server import EdgeServer

_HEAD_LIMIT = 8192
_READ_TIMEOUT = 5.0
SCRAPE_TIMEOUT = 1.0
"""How long the supervisor waits for its workers' stats, all at once."""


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
        return _response("405 Method Not Allowed", "text/plain; charset=utf-8",
                         b"method not allowed\n")
    return None


def answer(server: EdgeServer, method: str, target: str) -> bytes:
    path = target.split("?", 1)[0]
    refused = _refuse(method, path)
    if refused is not None:
        return refused
    stats = server.stats()
    if path == "/stats":
        body = json.dumps(stats, indent=2).encode() + b"\n"
        response = _response("200 OK", "application/json", body)
    else:
        body = render_metrics(stats).encode()
        response = _response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body)
    if method == "HEAD":
        response = response[: response.index(b"\r\n\r\n") + 4]
    return response


async def _handle(server: EdgeServer, reader: asyncio.StreamReader,
                  writer: asyncio.StreamWriter) -> None:
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), _READ_TIMEOUT)
        parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            response = _response("400 Bad Request", "text/plain; charset=utf-8",
                                 b"bad request\n")
        else:
            response = answer(server, parts[0], parts[1])
        writer.write(response)
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, TimeoutError,
            ConnectionError):
        pass
    finally:
        writer.close()


async def start_admin(server: EdgeServer, address: Address, *,
                      reuse_port: bool = False) -> asyncio.Server:
    """Opens the admin listener for `server` on `address`."""
    return await asyncio.start_server(
        lambda r, w: _handle(server, r, w), address.host, address.port, limit=_HEAD_LIMIT,
        reuse_port=reuse_port or None,
    )


# ---- the supervisor's side: blocking sockets, no event loop ------------------------

def _stats_of(reply: bytes) -> dict[str, Any] | None:
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep or head.split(b" ", 2)[1:2] != [b"200"]:
        return None
    try:
        stats = json.loads(body)
    except ValueError:
        return None
    return stats if isinstance(stats, dict) else None


def scrape(addresses: Sequence[Address], timeout: float = SCRAPE_TIMEOUT
           ) -> tuple[list[dict[str, Any]], int]:
    """GET /stats from every address at once; returns the stats of those that
    answered within `timeout` and the number of those that did not."""
    request = b"GET /stats HTTP/1.0\r\nhost: pellix\r\n\r\n"
    deadline = time.monotonic() + timeout
    replies: dict[socket.socket, bytearray] = {}
    answered: list[dict[str, Any]] = []
    unanswered = 0
    with selectors.DefaultSelector() as selector:
        for address in addresses:
            family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.connect_ex((address.host, address.port))
            except OSError:
                sock.close()
                unanswered += 1
                continue
            replies[sock] = bytearray()
            selector.register(sock, selectors.EVENT_WRITE, sock)
        while replies:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, events in selector.select(left):
                sock = key.data
                try:
                    if events & selectors.EVENT_WRITE:
                        error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if error:
                            raise OSError(error, "connect")
                        sock.send(request)  # a few bytes into an empty buffer
                        selector.modify(sock, selectors.EVENT_READ, sock)
                        continue
                    data = sock.recv(65536)
                    if data:
                        replies[sock] += data
                        continue
                    stats = _stats_of(bytes(replies[sock]))
                except OSError:
                    stats = None
                selector.unregister(sock)
                del replies[sock]
                sock.close()
                if stats is None:
                    unanswered += 1
                else:
                    answered.append(stats)
        for sock in replies:
            sock.close()
        unanswered += len(replies)
    answered.sort(key=lambda stats: stats.get("worker", 0))
    return answered, unanswered


def answer_sum(method: str, target: str, workers: Sequence[Address],
               starting: int = 0) -> bytes:
    """The supervisor's answer: its workers scraped, summed and listed.
    `starting` workers have no admin listener yet (starting or restarting);
    they count as unanswered, so an empty sum never looks like a quiet one."""
    path = target.split("?", 1)[0]
    refused = _refuse(method, path)
    if refused is not None:
        return refused
    stats, unanswered = scrape(workers)
    unanswered += starting
    if path == "/stats":
        body = json.dumps({**merge(stats), "workers_unanswered": unanswered,
                           "workers": stats}, indent=2).encode() + b"\n"
        response = _response("200 OK", "application/json", body)
    else:
        body = render_sum(merge(stats), stats, unanswered=unanswered).encode()
        response = _response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body)
    if method == "HEAD":
        response = response[: response.index(b"\r\n\r\n") + 4]
    return response


def serve_sum_once(listener: socket.socket, workers: Sequence[Address],
                   starting: int = 0) -> None:
    """Takes one connection waiting on the supervisor's admin `listener` and
    answers it; at most about a second for the request and one for the scrape."""
    try:
        conn, _ = listener.accept()
    except (BlockingIOError, InterruptedError, ConnectionAbortedError):
        return
    with conn:
        try:
            conn.settimeout(1.0)
            head = bytearray()
            while b"\r\n\r\n" not in head:
                data = conn.recv(_HEAD_LIMIT)
                if not data or len(head) + len(data) > _HEAD_LIMIT:
                    return
                head += data
            parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
                response = _response("400 Bad Request", "text/plain; charset=utf-8",
                                     b"bad request\n")
            else:
                response = answer_sum(parts[0], parts[1], workers, starting)
            conn.settimeout(5.0)
            conn.sendall(response)
        except OSError:
            pass
