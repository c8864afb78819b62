"""Failed accepts (out of descriptors): one try and one log line a second.

When descriptors run out, a listener's accept() fails for every connection
waiting in its queue. The native reactor then pauses accepting for a second
and reports one error. asyncio's own accept loop (the stock loop with
`--io loop`) pauses too, but on this Python it goes on calling accept()
for the rest of its backlog after the first failure, reporting each one
with its traceback and scheduling a retry for each: megabytes of log a
second and a growing share of the CPU.

`AcceptErrors`, the exception handler of the loop serve() runs, logs the
first failed accept of a second as one line, counts the others and names
their number in the next line; everything else goes to the loop's default
handler as before. `PausingListener` is the listening socket given to the
loop's own server: after a failed accept it says "nothing waiting" for a
while, which ends asyncio's accept loop after its first failure.
"""

from __future__ import annotations

import asyncio
import errno
import logging
import socket
import time
from collections.abc import Callable
from typing import Any

log = logging.getLogger("pellix.edge")

ACCEPT_FAILED = "socket.accept() out of system resource"
"""The message both the native reactor and asyncio give a failed accept."""

INTERVAL = 1.0
"""Seconds between two lines about failed accepts."""


class AcceptErrors:
    """An exception handler (`loop.set_exception_handler`) that logs failed
    accepts at most once per INTERVAL of `clock` (the loop's time)."""

    def __init__(self, clock: Callable[[], float]) -> None:
        self.clock = clock
        self.logged_at: float | None = None
        self.unlogged = 0
        """Failed accepts since the last line, not logged on their own."""

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        if context.get("message") != ACCEPT_FAILED:
            loop.default_exception_handler(context)
            return
        now = self.clock()
        if self.logged_at is not None and now - self.logged_at < INTERVAL:
            self.unlogged += 1
            return
        exc = context.get("exception")
        more = f" ({self.unlogged} more since the last line)" if self.unlogged else ""
        log.error("%s: %s%s", ACCEPT_FAILED, exc if exc is not None else "", more)
        self.logged_at = now
        self.unlogged = 0


def limit_accept_errors(loop: asyncio.AbstractEventLoop) -> None:
    """Makes `loop` log its failed accepts at most once a second."""
    loop.set_exception_handler(AcceptErrors(loop.time))


_OUT_OF_RESOURCES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)

PAUSE = 0.5
"""Seconds a PausingListener says "nothing waiting" after a failed accept:
the rest of that accept loop, not the loop's own retry a second later."""


class PausingListener(socket.socket):
    """A listening socket whose accept(), for PAUSE seconds after it failed
    for want of descriptors or memory, raises BlockingIOError at once."""

    __slots__ = ("_paused_until",)

    def __init__(self, sock: socket.socket) -> None:
        """Takes over `sock`'s descriptor (`sock` is left detached)."""
        super().__init__(sock.family, sock.type, sock.proto, fileno=sock.detach())
        self._paused_until = 0.0

    def accept(self) -> tuple[socket.socket, Any]:
        now = time.monotonic()
        if now < self._paused_until:
            raise BlockingIOError(errno.EAGAIN, "accepting paused: out of descriptors")
        try:
            return super().accept()
        except OSError as exc:
            if exc.errno in _OUT_OF_RESOURCES:
                self._paused_until = now + PAUSE
            raise
