"""The access log: one line per exchange, drained from the table's batch.

The native table records each finished exchange into a bounded batch; it
never calls Python for that. `AccessLog` takes the batch every few
milliseconds on the loop (`table.take_access_log()`, one call) and hands it
to a writer thread, which formats the lines and writes them with buffered
I/O. A slow disk or a reader of standard output that stalls holds up that
thread only: the loop never waits for a write. When the thread falls more
than `BACKLOG` records behind, further batches are dropped and counted, as
the table drops and counts records when the host does not take them.

Each record is a tuple `(time, client, method, target, protocol, status,
sent, received, duration, origin, error, ending, route)`; see `FIELDS`.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import pathlib
import sys
import re
import threading
import time
from collections import deque
from collections.abc import Sequence
from typing import Any, TextIO

from pellix.edge.config import ConfigError

log = logging.getLogger("pellix.edge")

BATCH = 4096
"""Records the table holds before it drops (`UpstreamTable(access_log=BATCH)`)."""

BACKLOG = 65536
"""Records taken from the table but not yet written; beyond it batches are dropped."""

POLL = 0.005
"""Seconds between two takes while exchanges finish."""

IDLE_POLL = 0.05
"""Seconds between two takes once a second went by without a record. A take
on an empty batch is one cheap call; the batch still holds a burst of BATCH
records arriving within this time."""

FIELDS = ("time", "client", "method", "target", "protocol", "status", "sent", "received",
          "duration", "origin", "error", "ending", "route")
"""The fields of a record, in the table's order and the JSON lines' order."""

# Bytes a text line writes as \\xHH: controls, DEL, the quote, the backslash
# and everything above ASCII (latin-1 decoding keeps one character per byte).
_ESCAPES = {b: f"\\x{b:02X}" for b in (*range(0x20), 0x22, 0x5C, *range(0x7F, 0x100))}


_PLAIN = re.compile(rb"[ !#-\[\]-~]*")
"""Bytes written as they are: visible ASCII and the space, but the quote and the backslash."""


def _escape(raw: bytes) -> str:
    if _PLAIN.fullmatch(raw):
        return raw.decode("ascii")
    return raw.decode("latin-1").translate(_ESCAPES)


class _Clock:
    """Formats wall-clock seconds; the text of the current second is cached."""

    def __init__(self) -> None:
        self._second = -1
        self._text = ""
        self._iso = ("", "")

    def _load(self, when: float) -> None:
        second = int(when)
        if second != self._second:
            moment = time.localtime(second)
            self._second = second
            self._text = time.strftime("%d/%b/%Y:%H:%M:%S %z", moment)
            zone = time.strftime("%z", moment)
            self._iso = time.strftime("%Y-%m-%dT%H:%M:%S", moment), f"{zone[:3]}:{zone[3:]}"

    def text(self, when: float) -> str:
        self._load(when)
        return self._text

    def iso(self, when: float) -> str:
        self._load(when)
        stamp, zone = self._iso
        return f"{stamp}.{int((when % 1) * 1000):03d}{zone}"


class Formatter:
    """Turns records into lines; `origins` names the table's entries."""

    def __init__(self, kind: str, origins: Sequence[str]) -> None:
        self.origins = tuple(origins)
        self.format = self.json_line if kind == "json" else self.text_line
        self._clock = _Clock()

    def _origin(self, index: int) -> str | None:
        return self.origins[index] if 0 <= index < len(self.origins) else None

    def text_line(self, record: Sequence[Any]) -> str:
        """`client - - [time] "method target protocol" status sent received duration
        origin error ending route`, "-" for what is missing."""
        (when, client, method, target, protocol, status, sent, received, duration,
         origin, error, ending, route) = record
        return (f'{client or "-"} - - [{self._clock.text(when)}] '
                f'"{_escape(method)} {_escape(target)} {protocol}" {status or "-"} {sent} '
                f'{received} {duration:.3f} {self._origin(origin) or "-"} {error or "-"} '
                f'{ending} {route or "-"}\n')

    def json_line(self, record: Sequence[Any]) -> str:
        """One JSON object per line with the keys of FIELDS in order; method and
        target as text (bytes outside visible ASCII written \\xHH); the route
        "-" when none."""
        (when, client, method, target, protocol, status, sent, received, duration,
         origin, error, ending, route) = record
        return json.dumps({
            "time": self._clock.iso(when), "client": client, "method": _escape(method),
            "target": _escape(target), "protocol": protocol, "status": status,
            "sent": sent, "received": received, "duration": round(duration, 6),
            "origin": self._origin(origin), "error": error, "ending": ending,
            "route": route or "-",
        }, separators=(",", ":")) + "\n"


def _open(target: pathlib.Path | str) -> TextIO:
    if target == "-":
        # A stream of its own on standard output: buffered by us, flushed
        # after each batch, and closing it leaves sys.stdout alone.
        return open(os.dup(sys.stdout.fileno()), "w", buffering=65536,  # noqa: SIM115
                    encoding="utf-8", errors="backslashreplace")
    try:
        return open(target, "a", buffering=65536, encoding="utf-8",  # noqa: SIM115
                    errors="backslashreplace")
    except OSError as exc:
        raise ConfigError(f"cannot open access log {target}: {exc.strerror or exc}") from None


def check_access_log(target: pathlib.Path | str | None) -> None:
    """Raises ConfigError when the access log file cannot be opened for appending."""
    if isinstance(target, pathlib.Path):
        _open(target).close()


class _Writer(threading.Thread):
    """Formats and writes batches in order; reopens the file when told."""

    def __init__(self, stream: TextIO, target: pathlib.Path | str,
                 formatter: Formatter) -> None:
        super().__init__(name="pellix-access-log", daemon=True)
        self.stream = stream
        self.target = target
        self.formatter = formatter
        self.queue: deque[list[tuple[Any, ...]] | str] = deque()
        self.pending = 0  # records queued, not yet written
        self.ready = threading.Condition(threading.Lock())

    def put(self, item: list[tuple[Any, ...]] | str) -> None:
        with self.ready:
            self.queue.append(item)
            if isinstance(item, list):
                self.pending += len(item)
            self.ready.notify()

    def run(self) -> None:
        stream = self.stream
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                item = self.queue.popleft()
            if isinstance(item, list):
                try:
                    stream.write("".join(map(self.formatter.format, item)))
                    if not self.queue:
                        stream.flush()
                except (OSError, ValueError) as exc:
                    log.error("access log: cannot write: %s", exc)
                with self.ready:
                    self.pending -= len(item)
            elif item == "reopen":
                stream = self._reopen(stream)
            else:  # "close"
                try:
                    stream.close()
                except OSError as exc:
                    log.error("access log: cannot write: %s", exc)
                return

    def _reopen(self, stream: TextIO) -> TextIO:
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

    def __init__(self, table: Any, target: pathlib.Path | str, kind: str,
                 origins: Sequence[str], *, loop: asyncio.AbstractEventLoop) -> None:
        self.table = table
        self.target = target
        self.formatter = Formatter(kind, origins)
        self.loop = loop
        self.dropped = 0
        """Records taken from the table but dropped because the writer fell behind."""
        self.written = 0
        self._writer: _Writer | None = None
        self._timer: asyncio.TimerHandle | None = None
        self._last_record = 0.0

    def start(self) -> None:
        self._writer = _Writer(_open(self.target), self.target, self.formatter)
        self._writer.start()
        self._last_record = self.loop.time()
        self._timer = self.loop.call_later(POLL, self._take)

    def _take(self) -> None:
        self.flush()
        now = self.loop.time()
        self._timer = self.loop.call_later(
            IDLE_POLL if now - self._last_record > 1.0 else POLL, self._take)

    def flush(self) -> None:
        """Takes the table's batch and queues it for writing."""
        if self._writer is not None:
            self._queue(self._writer)

    def _queue(self, writer: _Writer) -> None:
        records = self.table.take_access_log()
        if not records:
            return
        self._last_record = self.loop.time()
        if writer.pending >= BACKLOG:
            self.dropped += len(records)
            return
        self.written += len(records)
        writer.put(records)

    def reopen(self) -> None:
        if self._writer is not None:
            self._writer.put("reopen")

    async def close(self) -> None:
        """Writes what the table still holds, then closes the file."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        writer, self._writer = self._writer, None
        if writer is None:
            return
        self._queue(writer)
        writer.put("close")
        await asyncio.to_thread(writer.join, 5.0)

    def snapshot(self) -> dict[str, object]:
        return {"target": str(self.target), "written": self.written, "dropped": self.dropped,
                "backlog": self._writer.pending if self._writer is not None else 0}
