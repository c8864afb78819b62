"""The access log: one line per exchange, drained from the table's batch.

The native table records each finished exchange into a bounded batch; it
never calls Python for that. `AccessLog` takes the batch every few
milliseconds on the loop (`table.take_access_log(kind)`, one call that
returns the lines, written natively as text or JSON) and hands the bytes to
a writer thread in chunks (every HANDOFF seconds or HANDOFF_BYTES), which
writes them with buffered I/O. A slow disk or a
reader of standard output that stalls holds up that thread only: the loop
never waits for a write. The lines waiting for the thread are bounded in
bytes (`backlog`, `--access-log-backlog`): lines beyond it are dropped and
counted, as the table drops and counts records when the host does not take
them.

A line holds the fields of `FIELDS`, in that order (see the README's
"Observing pellix" for both formats).
"""

from __future__ import annotations

import asyncio
import logging
import os
import pathlib
import sys
import threading
import time
from collections import deque
from typing import Any, BinaryIO

from pellix.edge.config import ConfigError

log = logging.getLogger("pellix.edge")

BATCH = 4096
"""Records the table holds before it drops (`UpstreamTable(access_log=BATCH)`)."""

BACKLOG = 8 * 2**20
"""Bytes of lines taken from the table but not yet written, by default; lines
beyond it are dropped. A line is up to about 1.5 KiB (a long target escaped),
so records would not bound the memory the same way."""

POLL = 0.005
"""Seconds between two takes while exchanges finish."""

HANDOFF = 0.05
"""Seconds taken lines may wait on the loop before they go to the writer
thread: each hand-over wakes the thread, which then has to win the interpreter
lock from the loop, so lines go over in chunks rather than with every take."""

FAILURE_INTERVAL = 1.0
"""Seconds between two lines about failed writes."""

HANDOFF_BYTES = 65536
"""Bytes of taken lines that go to the writer thread at once, whatever their age."""

IDLE_POLL = 0.05
"""Seconds between two takes once a second went by without a record. A take
on an empty batch is one cheap call; the batch still holds a burst of BATCH
records arriving within this time."""

FIELDS = (
    "time",
    "client",
    "method",
    "target",
    "protocol",
    "status",
    "sent",
    "received",
    "duration",
    "origin",
    "error",
    "ending",
    "route",
)
"""The fields of a record, in the table's order and the JSON lines' order."""

KINDS = ("text", "json")
"""The line formats."""


def _open(target: pathlib.Path | str) -> BinaryIO:
    if target == "-":
        # A stream of its own on standard output: buffered by us, flushed
        # after each batch, and closing it leaves sys.stdout alone.
        return open(os.dup(sys.stdout.fileno()), "wb", buffering=65536)  # noqa: SIM115
    try:
        return open(target, "ab", buffering=65536)  # noqa: SIM115
    except OSError as exc:
        raise ConfigError(f"cannot open access log {target}: {exc.strerror or exc}") from None


def check_access_log(target: pathlib.Path | str | None) -> None:
    """Raises ConfigError when the access log file cannot be opened for appending."""
    if isinstance(target, pathlib.Path):
        _open(target).close()


class _Writer(threading.Thread):
    """Writes batches of lines in order; reopens the file when told."""

    def __init__(self, stream: BinaryIO, target: pathlib.Path | str) -> None:
        super().__init__(name="pellix-access-log", daemon=True)
        self.stream = stream
        self.target = target
        self.queue: deque[tuple[bytes, int] | str] = deque()
        self.pending = 0  # records queued, not yet written
        self.pending_bytes = 0  # their size
        self.lost = 0  # lines whose write failed
        self.unlogged = 0  # of those, lines lost since the last line logged about it
        self.logged_at: float | None = None
        self.ready = threading.Condition(threading.Lock())

    def put(self, item: tuple[bytes, int] | str) -> None:
        """Queues (lines, their number), "reopen" or "close"."""
        with self.ready:
            self.queue.append(item)
            if isinstance(item, tuple):
                self.pending += item[1]
                self.pending_bytes += len(item[0])
            self.ready.notify()

    def run(self) -> None:
        stream = self.stream
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                item = self.queue.popleft()
            if isinstance(item, tuple):
                lines, count = item
                try:
                    stream.write(lines)
                    if not self.queue:
                        stream.flush()
                except (OSError, ValueError) as exc:
                    self._failed(exc, count)
                with self.ready:
                    self.pending -= count
                    self.pending_bytes -= len(lines)
            elif item == "reopen":
                stream = self._reopen(stream)
            else:  # "close"
                try:
                    stream.close()
                except OSError as exc:
                    log.error("access log: cannot write: %s", exc)
                return

    def _failed(self, exc: Exception, count: int) -> None:
        """A write failed: its lines are lost. A reader gone for good fails
        every write, so the log says so at most once per FAILURE_INTERVAL."""
        self.lost += count
        self.unlogged += count
        now = time.monotonic()
        if self.logged_at is None or now - self.logged_at >= FAILURE_INTERVAL:
            log.error(
                "access log: cannot write: %s (%d lines lost since the last line)",
                exc,
                self.unlogged,
            )
            self.logged_at = now
            self.unlogged = 0

    def _reopen(self, stream: BinaryIO) -> BinaryIO:
        if self.target == "-":
            return stream
        try:
            fresh = _open(self.target)
        except ConfigError as exc:
            log.error("%s; still writing to the old file", exc)
            return stream
        try:
            stream.close()
        except OSError as exc:
            log.error("access log: cannot write: %s", exc)
        self.stream = fresh
        return fresh


class AccessLog:
    """Drains `table`'s batch of finished exchanges into the log `target`.

    `start()` opens the target and starts taking; `reopen()` (SIGUSR1) opens
    the file again; `close()` takes what is left, writes it and stops.
    """

    def __init__(
        self,
        table: Any,
        target: pathlib.Path | str,
        kind: str,
        *,
        loop: asyncio.AbstractEventLoop,
        backlog: int = BACKLOG,
    ) -> None:
        if kind not in KINDS:
            raise ValueError(f"access log format must be one of {', '.join(KINDS)}: {kind!r}")
        self.backlog = backlog
        """Bytes of lines the writer may have waiting; beyond it lines are dropped."""
        self.table = table
        self.target = target
        self.kind = kind
        self.loop = loop
        self.dropped = 0
        """Records taken from the table but dropped because the writer fell behind."""
        self.written = 0
        self._writer: _Writer | None = None
        self._timer: asyncio.TimerHandle | None = None
        self._last_record = 0.0
        self._held: list[bytes] = []  # lines taken, not yet handed to the writer
        self._held_bytes = 0
        self._handed = 0.0  # loop time of the last hand-over
        self._lost = 0  # lines a closed writer could not write

    def start(self) -> None:
        self._writer = _Writer(_open(self.target), self.target)
        self._writer.start()
        self._last_record = self.loop.time()
        self._timer = self.loop.call_later(POLL, self._take)

    def _take(self) -> None:
        self.flush()
        now = self.loop.time()
        self._timer = self.loop.call_later(
            IDLE_POLL if now - self._last_record > 1.0 else POLL, self._take
        )

    def flush(self) -> None:
        """Takes the table's batch; hands what was taken to the writer once
        HANDOFF seconds or HANDOFF_BYTES have gathered."""
        if self._writer is not None:
            self._queue(self._writer, at_once=False)

    def _queue(self, writer: _Writer, *, at_once: bool) -> None:
        lines = self.table.take_access_log(self.kind)
        now = self.loop.time()
        if lines:
            self._last_record = now
            self._held.append(lines)
            self._held_bytes += len(lines)
        if self._held and (
            at_once or self._held_bytes >= HANDOFF_BYTES or now - self._handed >= HANDOFF
        ):
            self._hand_over(writer, now)

    def _hand_over(self, writer: _Writer, now: float) -> None:
        lines = b"".join(self._held)
        self._held.clear()
        self._held_bytes = 0
        self._handed = now
        room = self.backlog - writer.pending_bytes  # read unlocked: it only shrinks meanwhile
        if len(lines) > room:
            # The whole lines that fit go; the rest are dropped.
            fit = lines.rfind(b"\n", 0, max(room, 0)) + 1
            self.dropped += lines.count(b"\n", fit)
            lines = lines[:fit]
            if not lines:
                return
        count = lines.count(b"\n")  # a line never holds a newline of its own
        self.written += count
        writer.put((lines, count))

    def reopen(self) -> None:
        if self._writer is not None:
            self._queue(self._writer, at_once=True)  # what came before goes to the old file
            self._writer.put("reopen")

    async def close(self) -> None:
        """Writes what the table still holds, then closes the file."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        writer, self._writer = self._writer, None
        if writer is None:
            return
        self._queue(writer, at_once=True)
        writer.put("close")
        await asyncio.to_thread(writer.join, 5.0)
        self._lost = writer.lost

    def snapshot(self) -> dict[str, object]:
        """`written`: lines handed to the writer, less those it failed to write;
        `dropped`: lines dropped for the backlog or lost to a failed write;
        `backlog` and `backlog_bytes`: lines waiting for the writer."""
        writer = self._writer
        lost = writer.lost if writer is not None else self._lost
        return {
            "target": str(self.target),
            "written": self.written - lost,
            "dropped": self.dropped + lost,
            "backlog": writer.pending if writer is not None else 0,
            "backlog_bytes": writer.pending_bytes if writer is not None else 0,
        }
