"""Log output of pellix-edge: standard error or a file that can be reopened.

With a log file, SIGUSR1 makes every process of the proxy open the path
again, so a rotated file (renamed away by logrotate or an operator) stops
receiving lines and a new file at the same path takes them.
"""

from __future__ import annotations

import logging
import os
import pathlib
import sys
from typing import TextIO

from pellix.edge.config import ConfigError

FORMAT = "%(asctime)s %(levelname)s pellix-edge[%(process)d] %(message)s"

log = logging.getLogger("pellix.edge")


class ReopenableFileHandler(logging.StreamHandler[TextIO]):
    """Appends to `path`; reopen() switches to whatever file is at `path` now."""

    def __init__(self, path: pathlib.Path) -> None:
        self.path = path
        super().__init__(_open(path))

    def reopen(self) -> None:
        """Opens the path again; on failure the old file keeps the lines."""
        try:
            stream = _open(self.path)
        except ConfigError as exc:
            log.error("%s; still writing to the old file", exc)
            return
        old = self.setStream(stream)
        if old is not None:
            old.close()

    def close(self) -> None:
        try:
            self.acquire()
            try:
                self.stream.close()
            finally:
                self.release()
        finally:
            super().close()


def _open(path: pathlib.Path) -> TextIO:
    try:
        return open(path, "a", buffering=1, encoding="utf-8", errors="backslashreplace")
    except OSError as exc:
        raise ConfigError(f"cannot open log file {path}: {exc.strerror or exc}") from None


def check_log_file(path: pathlib.Path | None) -> None:
    """Raises ConfigError when `path` cannot be opened for appending."""
    if path is not None:
        _open(path).close()


def setup_logging(level: str, path: pathlib.Path | None = None) -> None:
    """Sends the root logger's records to `path`, or to standard error.

    Called again (a reload, a new worker) it replaces the handlers it set
    before. Raises ConfigError when the file cannot be opened.
    """
    handler: logging.Handler = (
        ReopenableFileHandler(path) if path is not None else logging.StreamHandler(sys.stderr)
    )
    handler.setFormatter(logging.Formatter(FORMAT))
    root = logging.getLogger()
    for old in root.handlers[:]:
        root.removeHandler(old)
        old.close()
    root.addHandler(handler)
    root.setLevel(getattr(logging, level.upper()))


def reopen_log_files() -> None:
    """SIGUSR1: reopens the log file of this process, if it writes to one."""
    reopened = False
    for handler in logging.getLogger().handlers:
        if isinstance(handler, ReopenableFileHandler):
            handler.reopen()
            reopened = True
    if reopened:
        log.info("SIGUSR1: log file reopened (pid %d)", os.getpid())
