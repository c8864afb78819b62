"""The supervisor's admin listener, driven by the supervisor's own select().

The supervisor has no event loop, and it must never wait on an admin client:
while it waits, a dead worker stays dead and a signal stays unhandled. So
every admin connection here is a small state machine on non-blocking
sockets, watched in the supervisor's select() with its other descriptors:

- reading: the request head, which must be whole within REQUEST_TIMEOUT of
  the accept (a deadline for the whole head, not for each read: a client
  that trickles is closed all the same);
- scraping: GET /stats from every worker's own admin listener at once, for
  at most SCRAPE_TIMEOUT; a worker that has not answered by then is counted
  as unanswered;
- writing: the answer, within SEND_TIMEOUT, then the connection is closed.

At most MOST connections are served at once; more wait in the listener's
queue. `clock` (time.monotonic) is the only source of time, so a test can
drive the deadlines.
"""

from __future__ import annotations

import dataclasses
import errno
import socket
import time
from collections.abc import Callable, Sequence
from typing import Any

from pellix.edge.admin import HEAD_LIMIT, parse_request_line, stats_of, sum_response
from pellix.edge.config import Address
from pellix.edge.ledger import Ledger

REQUEST_TIMEOUT = 1.0
"""Seconds from the accept until the request head must be whole."""
SCRAPE_TIMEOUT = 1.0
"""Seconds the workers get to answer, all at once."""
SEND_TIMEOUT = 5.0
"""Seconds the client gets to take the answer."""
MOST = 32
"""Admin connections served at once."""
ACCEPT_PAUSE = 1.0
"""Seconds without accepting after accept() found no descriptor left (the
listener would be ready again at once, and the supervisor would spin)."""

_SCRAPE_REQUEST = b"GET /stats HTTP/1.0\r\nhost: pellix\r\n\r\n"

Workers = Callable[[], tuple[Sequence[Address], int]]
"""The serving workers' admin addresses, and how many have none yet."""


@dataclasses.dataclass(eq=False)
class _Scrape:
    """One worker's GET /stats."""

    sock: socket.socket
    sent: bool = False
    reply: bytearray = dataclasses.field(default_factory=bytearray)


@dataclasses.dataclass(eq=False)
class _Client:
    """One admin connection."""

    sock: socket.socket
    deadline: float
    head: bytearray = dataclasses.field(default_factory=bytearray)
    request: tuple[str, str] | None = None
    """Method and target, once the head is whole and asks for a sum."""
    scrapes: list[_Scrape] = dataclasses.field(default_factory=list)
    answered: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    unanswered: int = 0
    out: bytes = b""
    writing: bool = False


class SumAdmin:
    """Answers /stats and /metrics on `listener` with the sum over the workers
    `workers()` names. Call readers() and writers() for select(), ready() for
    each descriptor select() gave, and expire() after each select()."""

    def __init__(
        self,
        listener: socket.socket,
        workers: Workers,
        *,
        clock: Callable[[], float] = time.monotonic,
        ledger: Ledger | None = None,
    ) -> None:
        """`ledger` keeps the counters of workers gone or not answering, so
        that the sums never go back (a fresh one per answer without it)."""
        listener.setblocking(False)
        self.listener = listener
        self.workers = workers
        self.ledger = ledger
        self.clock = clock
        self._clients: dict[int, _Client] = {}
        self._owners: dict[int, tuple[_Client, _Scrape | None]] = {}
        """Every descriptor watched but the listener: its client and scrape."""
        self._paused_until: float | None = None

    # ---- what select() watches ----------------------------------------------------

    def readers(self) -> list[int]:
        fds = [
            fd
            for fd, (client, scrape) in self._owners.items()
            if (scrape is None and client.request is None and not client.writing)
            or (scrape is not None and scrape.sent)
        ]
        if len(self._clients) < MOST and self._paused_until is None:
            fds.append(self.listener.fileno())
        return fds

    def writers(self) -> list[int]:
        return [
            fd
            for fd, (client, scrape) in self._owners.items()
            if (scrape is None and client.writing) or (scrape is not None and not scrape.sent)
        ]

    def next_deadline(self) -> float | None:
        deadlines = [client.deadline for client in self._clients.values()]
        if self._paused_until is not None:
            deadlines.append(self._paused_until)
        return min(deadlines, default=None)

    def owns(self, fd: int) -> bool:
        return fd == self.listener.fileno() or fd in self._owners

    # ---- events ---------------------------------------------------------------------

    def ready(self, fd: int) -> None:
        """select() named `fd` (readable or writable): one step, never a wait."""
        if fd == self.listener.fileno():
            self._accept()
            return
        owner = self._owners.get(fd)
        if owner is None:
            return
        client, scrape = owner
        if self.clock() >= client.deadline:
            self.expire()  # late bytes do not count
        elif scrape is not None:
            self._scrape_step(client, scrape)
        elif client.writing:
            self._send(client)
        elif client.request is None:
            self._read(client)

    def expire(self) -> None:
        """Ends what passed its deadline: a head not whole is closed unanswered,
        a scrape is answered with the workers that answered, an answer not
        taken is cut off."""
        now = self.clock()
        if self._paused_until is not None and now >= self._paused_until:
            self._paused_until = None
        for client in [c for c in self._clients.values() if now >= c.deadline]:
            if client.request is not None and not client.writing:
                client.unanswered += len(client.scrapes)
                for scrape in client.scrapes[:]:
                    self._end_scrape(client, scrape)
                self._answer(client)
            else:
                self._close(client)

    def close(self) -> None:
        """Closes every admin connection (the listener is the caller's)."""
        for client in list(self._clients.values()):
            self._close(client)

    # ---- the client -----------------------------------------------------------------

    def _accept(self) -> None:
        while len(self._clients) < MOST:
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in (errno.ECONNABORTED, errno.EPROTO):
                    continue
                # Out of descriptors and the like: the queue keeps them.
                self._paused_until = self.clock() + ACCEPT_PAUSE
                return
            sock.setblocking(False)
            client = _Client(sock, self.clock() + REQUEST_TIMEOUT)
            self._clients[sock.fileno()] = client
            self._owners[sock.fileno()] = (client, None)

    def _read(self, client: _Client) -> None:
        try:
            data = client.sock.recv(HEAD_LIMIT)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data or len(client.head) + len(data) > HEAD_LIMIT:
            self._close(client)
            return
        client.head += data
        if b"\r\n\r\n" not in client.head:
            return
        method, target, refused = parse_request_line(bytes(client.head))
        if refused is not None:
            self._write(client, refused)
            return
        client.request = (method, target)
        client.deadline = self.clock() + SCRAPE_TIMEOUT
        addresses, starting = self.workers()
        client.unanswered = starting
        for address in addresses:
            self._start_scrape(client, address)
        if not client.scrapes:
            self._answer(client)

    def _answer(self, client: _Client) -> None:
        assert client.request is not None
        method, target = client.request
        stats = sorted(client.answered, key=lambda s: s.get("worker", 0))
        self._write(client, sum_response(method, target, stats, client.unanswered, self.ledger))

    def _write(self, client: _Client, response: bytes) -> None:
        client.out = response
        client.writing = True
        client.deadline = self.clock() + SEND_TIMEOUT
        self._send(client)

    def _send(self, client: _Client) -> None:
        try:
            sent = client.sock.send(client.out)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._close(client)
            return
        client.out = client.out[sent:]
        if not client.out:
            self._close(client)

    def _close(self, client: _Client) -> None:
        for scrape in client.scrapes[:]:
            self._end_scrape(client, scrape)
        fd = client.sock.fileno()
        self._clients.pop(fd, None)
        self._owners.pop(fd, None)
        client.sock.close()

    # ---- the workers ----------------------------------------------------------------

    def _start_scrape(self, client: _Client, address: Address) -> None:
        family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
        try:
            sock = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            client.unanswered += 1
            return
        sock.setblocking(False)
        error = sock.connect_ex((address.host, address.port))
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            client.unanswered += 1
            return
        scrape = _Scrape(sock)
        client.scrapes.append(scrape)
        self._owners[sock.fileno()] = (client, scrape)

    def _scrape_step(self, client: _Client, scrape: _Scrape) -> None:
        stats = None
        try:
            if not scrape.sent:
                error = scrape.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    raise OSError(error, "connect")
                scrape.sock.send(_SCRAPE_REQUEST)  # a few bytes into an empty buffer
                scrape.sent = True
                return
            data = scrape.sock.recv(65536)
            if data:
                scrape.reply += data
                return
            stats = stats_of(bytes(scrape.reply))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            stats = None
        if stats is None:
            client.unanswered += 1
        else:
            client.answered.append(stats)
        self._end_scrape(client, scrape)
        if not client.scrapes:
            self._answer(client)

    def _end_scrape(self, client: _Client, scrape: _Scrape) -> None:
        client.scrapes.remove(scrape)
        self._owners.pop(scrape.sock.fileno(), None)
        scrape.sock.close()
