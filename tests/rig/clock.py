"""An asyncio loop whose time the test drives: `DrivenLoop`.

Its time() is virtual. Whenever the loop would block waiting for its next
timer, it first looks for ready sockets for a moment of real time (so bytes
already on their way over loopback are read first); if none is ready, the
virtual clock jumps to that timer instead of sleeping until it. A table
built with `clock=loop.time` (the loopback Proxy does it on this loop) then
times out on the same clock: a 30-second time-out passes at once, and the
order of events is the one the real clock would give.

Only for scenarios that run in this process: a peer in another process
keeps the real clock and would be overtaken. Work the loop itself hands to
threads (run_in_executor, the executor's shutdown) is waited for in real
time: while any is under way the clock does not jump.
"""

from __future__ import annotations

import asyncio
import contextlib
import selectors
from collections.abc import Iterator

# Real seconds the loop waits for ready sockets before it jumps.
SETTLE = 0.002


class _JumpingSelector(selectors.BaseSelector):
    """The platform selector, with select() jumping the clock when idle."""

    def __init__(self, loop: DrivenLoop):
        self._inner = selectors.DefaultSelector()
        self._loop = loop

    def register(self, fileobj, events, data=None):
        return self._inner.register(fileobj, events, data)

    def unregister(self, fileobj):
        return self._inner.unregister(fileobj)

    def modify(self, fileobj, events, data=None):
        return self._inner.modify(fileobj, events, data)

    def get_key(self, fileobj):
        return self._inner.get_key(fileobj)

    def get_map(self):
        return self._inner.get_map()

    def close(self) -> None:
        self._inner.close()

    def select(self, timeout=None):
        if timeout is None or timeout <= 0 or not self._loop.may_jump():
            return self._inner.select(timeout)
        ready = self._inner.select(min(timeout, SETTLE))
        if not ready:
            self._loop.jump(timeout)
        return ready


class DrivenLoop(asyncio.SelectorEventLoop):
    """A selector loop on a virtual clock that jumps to its next timer
    when nothing else is ready (see the module's doc)."""

    def __init__(self) -> None:
        self._virtual = 1000.0  # any start: nothing may take 0.0 for "never"
        self._in_threads = 0  # executor work under way: real time passes
        super().__init__(_JumpingSelector(self))

    def time(self) -> float:
        return self._virtual

    def may_jump(self) -> bool:
        return self._in_threads == 0

    def run_in_executor(self, executor, func, *args):
        future = super().run_in_executor(executor, func, *args)
        self._in_threads += 1
        future.add_done_callback(self._thread_done)
        return future

    def _thread_done(self, _future) -> None:
        self._in_threads -= 1

    async def shutdown_default_executor(self, timeout=None):
        # The executor's threads join in real time; a jump would overtake
        # the join and report it as timed out.
        self._in_threads += 1
        try:
            await super().shutdown_default_executor(timeout)
        finally:
            self._in_threads -= 1

    def jump(self, seconds: float) -> None:
        self._virtual += seconds


def is_driven(loop: asyncio.AbstractEventLoop) -> bool:
    return isinstance(loop, DrivenLoop)


@contextlib.contextmanager
def host_tables_on_the_loop_clock() -> Iterator[None]:
    """While inside, the tables pellix.edge builds read the running loop's
    clock when that loop is driven (the host itself has no such setting)."""
    from pellix.edge import server

    made = server.UpstreamTable

    def table(*args, **kwargs):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is not None and is_driven(loop):
            kwargs.setdefault("clock", loop.time)
        return made(*args, **kwargs)

    server.UpstreamTable = table
    try:
        yield
    finally:
        server.UpstreamTable = made


def loop_clock(loop: asyncio.AbstractEventLoop) -> dict:
    """The table arguments that put a table on `loop`'s clock when the loop
    is driven (none otherwise): `UpstreamTable(..., **loop_clock(loop))`."""
    return {"clock": loop.time} if is_driven(loop) else {}
