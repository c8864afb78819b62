"""Requests sent to another origin: one log line a second at most.

The table calls `on_next_origin(failed, index)` each time a request its
origin failed before anything of an answer was relayed goes to another
origin (`next_origin_tries`). While an origin dies, every request in flight
there moves at once; one line names the first move of a second and the next
line says how many more there were.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Sequence

log = logging.getLogger("pellix.edge")

INTERVAL = 1.0
"""Seconds between two lines about requests sent to another origin."""


class NextOriginLog:
    """The table's `on_next_origin`: logs a move at most once per INTERVAL
    of `clock` (the loop's time), naming origins by their authority."""

    def __init__(self, origins: Sequence[str], clock: Callable[[], float]) -> None:
        self.origins = list(origins)
        self.clock = clock
        self.logged_at: float | None = None
        self.unlogged = 0
        """Moves since the last line, not logged on their own."""

    def __call__(self, failed: int, index: int) -> None:
        now = self.clock()
        if self.logged_at is not None and now - self.logged_at < INTERVAL:
            self.unlogged += 1
            return
        more = f" ({self.unlogged} more since the last line)" if self.unlogged else ""
        log.warning(
            "origin %s failed a request before any answer: sent to origin %s%s",
            self.origins[failed],
            self.origins[index],
            more,
        )
        self.logged_at = now
        self.unlogged = 0
