"""The client listeners of one process, the client connections they accepted,
and `--max-connections`: at the limit, accepting pauses and the kernel's
queue holds the connections that arrive; below it, accepting resumes.

Each listening socket stays open for the whole life of its listener, and a
server (the native reactor's, or the loop's own) serves a duplicate of it.
Pausing never closes the socket, so its queue and the connections already
accepted stay; a paused listener gets a new server on a new duplicate when
it resumes.

- The native reactor's servers hold the limit themselves (`native_limit`):
  the first is given `max_connections` and the others share its count
  (`share_limit_with`); at the limit they stop watching their sockets and
  resume the moment one of their connections is lost, and the first counts
  the pauses (`accept_pauses`); nothing is polled.
- The loop's own server (TLS listeners, `--io loop`) on asyncio's loop
  calls accept() of the listening socket object it is given: `ClientSocket`
  counts each accepted socket until it is closed, and at the limit the loop
  stops watching the socket (remove_reader) and accept() says "nothing
  waiting". It resumes once a counted connection closed. asyncio's server
  takes no transport once closed, so a paused server (or one stopped by a
  drain) is closed only once every connection it accepted has its transport.
- uvloop accepts natively, where nothing here can count or pause it:
  `--max-connections` refuses to start with it, and the count is unknown.
"""

from __future__ import annotations

import asyncio
import errno
import logging
import socket
import time
from collections.abc import Callable
from typing import Any

from pellix.edge.loop_errors import PausingListener

log = logging.getLogger("pellix.edge")

Factory = Callable[[], asyncio.BaseProtocol]

RESUME_POLL = 0.05
"""Seconds between two looks at the count while the loop's servers are paused."""
RETIRE_POLL = 0.001
"""Seconds between two looks at a paused loop server's connections that
wait for their transports (they get them in the loop's next turn)."""
LOG_INTERVAL = 1.0
"""Seconds between two log lines about a pause."""


class LimitNotHeld(ValueError):
    """`--max-connections` with a server that accepts where it cannot be paused."""


class ClientListeners:
    """Every client listener of a process and the count of its client
    connections; `limit` (None for none) is `--max-connections`."""

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop,
        limit: int | None,
        *,
        backlog: int,
        clock: Callable[[], float] = time.monotonic,
        native_limit: bool = False,
    ) -> None:
        """`backlog` is given to listen() again by every server made here;
        `native_limit`: the listeners are the reactor's, whose servers hold
        the limit themselves."""
        self.loop = loop
        self.limit = limit
        self.backlog = backlog
        self.clock = clock
        self.native_limit = native_limit and limit is not None
        self._pauses = 0
        self._limit_root: Any = None
        """The native server that holds the limit the others share."""
        self.paused = False
        self.counted = 0
        """Open connections accepted through a ClientSocket."""
        self.countable = True
        """False once a server accepts where nothing here can count."""
        self._listeners: list[_Listener] = []
        self._closed = False
        self._poll: asyncio.TimerHandle | None = None
        self._logged_at: float | None = None
        self._unlogged = 0

    # ---- opening ------------------------------------------------------------------

    def serve_native(
        self, reactor: Any, factory: Factory, sock: socket.socket, **arguments: Any
    ) -> None:
        """Serves `sock` (a listening socket, owned from now) with the reactor;
        `arguments` go to the reactor's create_server()."""
        listener = _NativeListener(self, sock, reactor, factory, arguments)
        self._listeners.append(listener)
        listener.open()

    async def serve_loop(self, factory: Factory, sock: socket.socket, **arguments: Any) -> None:
        """Serves `sock` (owned from now) with the loop's transports;
        `arguments` go to loop.create_server()."""
        if not isinstance(self.loop, asyncio.selector_events.BaseSelectorEventLoop):
            if self.limit is not None:
                sock.close()
                raise LimitNotHeld(
                    "max_connections: uvloop accepts the connections of its own "
                    "transports (TLS listeners, --io loop) where they cannot be paused; "
                    "use --loop asyncio, or --io native without TLS"
                )
            self.countable = False
        listener = _LoopListener(self, sock, factory, arguments)
        self._listeners.append(listener)
        await listener.open()

    def native_servers(self) -> list[Any]:
        """The reactor's servers of every native listener: the one accepting
        and those a pause closed that still hold connections."""
        servers: list[Any] = []
        for listener in self._listeners:
            if isinstance(listener, _NativeListener):
                servers += listener.earlier
                if listener.serving is not None:
                    servers.append(listener.serving)
        return servers

    # ---- the count ----------------------------------------------------------------

    @property
    def pauses(self) -> int:
        """Times accepting paused at the limit."""
        if self.native_limit:
            return sum(int(server.accept_pauses) for server in self.native_servers())
        return self._pauses

    def open(self) -> int | None:
        """Client connections open now; None when some cannot be counted."""
        if not self.countable:
            return None
        return self.counted + sum(listener.active() for listener in self._listeners)

    def full(self, accepting: int = 0) -> bool:
        """Whether the limit is reached with `accepting` more connections."""
        if self.limit is None:
            return False
        count = self.open()
        return count is not None and count + accepting >= self.limit

    def reached(self) -> None:
        """The limit is reached: accepting pauses everywhere (once)."""
        if self.paused or self._closed:
            return
        self.paused = True
        self._pauses += 1
        for listener in self._listeners:
            listener.pause()
        self._say_paused()
        self._poll = self.loop.call_later(RESUME_POLL, self._look)

    def ended(self) -> None:
        """A counted connection closed."""
        self.counted -= 1
        if self.paused and not self.full():
            self.loop.call_soon(self._look)

    def _look(self) -> None:
        if self._poll is not None:
            self._poll.cancel()
            self._poll = None
        if not self.paused or self._closed:
            return
        if self.full():
            self._poll = self.loop.call_later(RESUME_POLL, self._look)
            return
        self.paused = False
        for listener in self._listeners:
            listener.resume()

    def native_paused(self, pauses: int) -> None:
        """The reactor's server stopped at the limit (`pauses` times in all);
        it calls at most once a second."""
        more = pauses - self._pauses - 1
        self._pauses = pauses
        self._log_pause(more)

    def _say_paused(self) -> None:
        now = self.clock()
        if self._logged_at is not None and now - self._logged_at < LOG_INTERVAL:
            self._unlogged += 1
            return
        self._log_pause(self._unlogged)
        self._logged_at = now
        self._unlogged = 0

    def _log_pause(self, unlogged: int) -> None:
        more = f" ({unlogged} more pauses since the last line)" if unlogged else ""
        log.warning(
            "%d client connections open (--max-connections): accepting paused, "
            "new connections wait in the listen queue%s",
            self.limit,
            more,
        )

    # ---- closing ------------------------------------------------------------------

    def close(self) -> None:
        """Stops accepting for good; the connections accepted stay open."""
        self._closed = True
        if self._poll is not None:
            self._poll.cancel()
            self._poll = None
        for listener in self._listeners:
            listener.close()

    async def wait_closed(self) -> None:
        """Until every connection accepted here is gone (bound it with a time-out)."""
        for listener in self._listeners:
            await listener.wait_closed()
        while self.counted > 0:
            await asyncio.sleep(RESUME_POLL)


class _Listener:
    """One listening socket; `serving` serves a duplicate of it, or none while paused."""

    def __init__(self, listeners: ClientListeners, sock: socket.socket) -> None:
        self.listeners = listeners
        self.sock = sock
        self.serving: Any = None
        self.closed = False

    def _duplicate(self) -> socket.socket:
        duplicate = self.sock.dup()
        duplicate.setblocking(False)
        return duplicate

    def active(self) -> int:
        return 0

    def pause(self) -> None:
        raise NotImplementedError

    def resume(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self.closed = True
        if self.serving is not None:
            self.serving.close()
        self.sock.close()

    async def wait_closed(self) -> None:
        if self.serving is not None:
            await self.serving.wait_closed()


class _NativeListener(_Listener):
    """Served by reactor servers, one at a time; those closed by a pause are
    kept while they have connections, which they count."""

    def __init__(
        self,
        listeners: ClientListeners,
        sock: socket.socket,
        reactor: Any,
        factory: Factory,
        arguments: dict[str, Any],
    ) -> None:
        super().__init__(listeners, sock)
        self.reactor = reactor
        self.factory = factory
        self.arguments = arguments
        self.earlier: list[Any] = []

    def open(self) -> None:
        duplicate = self._duplicate()
        listeners = self.listeners
        limit: dict[str, Any] = {}
        if listeners.native_limit and listeners._limit_root is None:
            limit = {"max_connections": listeners.limit, "limit_log": listeners.native_paused}
        elif listeners.native_limit:
            limit = {"share_limit_with": listeners._limit_root}
        try:
            self.serving = self.reactor.create_server(
                listeners.loop,
                self.factory if listeners.native_limit else self._protocol,
                sock=duplicate,
                backlog=listeners.backlog,
                **limit,
                **self.arguments,
            )
        except BaseException:
            duplicate.close()
            raise
        if listeners.native_limit and listeners._limit_root is None:
            listeners._limit_root = self.serving

    def _protocol(self) -> asyncio.BaseProtocol:
        protocol = self.factory()
        # The reactor counts this connection once the factory has returned.
        if self.listeners.full(accepting=1):
            self.listeners.reached()
        return protocol

    def active(self) -> int:
        self.earlier = [server for server in self.earlier if server.active_count]
        count = sum(int(server.active_count) for server in self.earlier)
        return count + (int(self.serving.active_count) if self.serving is not None else 0)

    def pause(self) -> None:
        if self.serving is not None:
            # The reactor checks before each accept whether its server is closed.
            self.serving.close()
            self.earlier.append(self.serving)
            self.serving = None

    def resume(self) -> None:
        if self.serving is None and not self.closed:
            self.open()

    def close(self) -> None:
        self.pause()
        super().close()

    async def wait_closed(self) -> None:
        for server in self.earlier:
            await server.wait_closed()


class _LoopListener(_Listener):
    """Served by the loop's own servers, one at a time."""

    def __init__(
        self,
        listeners: ClientListeners,
        sock: socket.socket,
        factory: Factory,
        arguments: dict[str, Any],
    ) -> None:
        super().__init__(listeners, sock)
        self.factory = factory
        self.arguments = arguments
        self.accepting: ClientSocket | None = None
        """The serving server's socket."""
        self.watched = False
        """Whether the loop watches `accepting` (False while paused)."""

    async def open(self) -> None:
        accepting = ClientSocket(self._duplicate(), self)

        def protocol() -> asyncio.BaseProtocol:
            # The loop makes the transport right after: the connection is the server's.
            accepting.pending -= 1
            return self.factory()

        try:
            server = await self.listeners.loop.create_server(
                protocol, sock=accepting, backlog=self.listeners.backlog, **self.arguments
            )
        except BaseException:
            accepting.close()
            raise
        self.serving, self.accepting, self.watched = server, accepting, True
        if self.closed:
            self.close()

    def pause(self) -> None:
        if self.watched and self.accepting is not None:
            self.listeners.loop.remove_reader(self.accepting.fileno())
            self.watched = False

    def resume(self) -> None:
        if not self.watched and self.serving is not None and not self.closed:
            # The paused server no longer accepts; its connections stay open.
            self._retire(self.serving, self.accepting)
            self.serving = self.accepting = None
            self.listeners.loop.create_task(self.open())

    def close(self) -> None:
        self.closed = True
        self.pause()
        if self.serving is not None:
            self._retire(self.serving, self.accepting)
        self.sock.close()

    def _retire(self, server: Any, accepting: ClientSocket | None) -> None:
        """Closes a server that no longer accepts once each connection it has
        accepted has its transport: asyncio's server takes no transport once
        closed, and the connection would be lost."""
        if accepting is not None and accepting.pending > 0 and not self.listeners.loop.is_closed():
            self.listeners.loop.call_later(RETIRE_POLL, self._retire, server, accepting)
            return
        server.close()


class ClientSocket(PausingListener):
    """The listening socket given to the loop's own server: counts what it
    accepts until closed, and accepts nothing while its listener is paused."""

    __slots__ = ("_listener", "pending")

    def __init__(self, sock: socket.socket, listener: _LoopListener) -> None:
        super().__init__(sock)
        self._listener = listener
        self.pending = 0
        """Connections accepted whose transport the loop has not made yet."""

    def accept(self) -> tuple[socket.socket, Any]:
        listener = self._listener
        listeners = listener.listeners
        if listener.watched and listener.accepting is self and listeners.full():
            listeners.reached()  # the loop stops watching this socket
        if not listener.watched or listener.accepting is not self:
            raise BlockingIOError(errno.EAGAIN, "accepting paused: --max-connections reached")
        sock, address = super().accept()
        counted = _CountedSocket(sock, listeners)
        listeners.counted += 1
        self.pending += 1
        if listeners.full():
            listeners.reached()
        return counted, address


class _CountedSocket(socket.socket):
    """An accepted client socket that tells its close, once."""

    __slots__ = ("_listeners",)

    def __init__(self, sock: socket.socket, listeners: ClientListeners) -> None:
        super().__init__(sock.family, sock.type, sock.proto, fileno=sock.detach())
        self._listeners: ClientListeners | None = listeners

    def close(self) -> None:
        listeners, self._listeners = self._listeners, None
        super().close()
        if listeners is not None:
            listeners.ended()

    def __del__(self) -> None:
        self.close()
