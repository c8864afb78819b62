"""The exception handler of the loop pellix-edge runs: accept errors at most once a second.

When descriptors run out, a listener's accept() fails for every connection
waiting in its queue. The native reactor then pauses accepting for a second
and reports one error; asyncio's own accept loop (the stock loop with
`--io loop`) reports every failed accept, each with its traceback, megabytes
a second. Both come to the loop's exception handler with the same message;
this one logs the first of a second as one line, counts the others, and
names their number in the next line. Everything else goes to the loop's
default handler as before.
"""

from __future__ import annotations

import asyncio
import logging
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
