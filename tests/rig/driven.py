"""The native objects driven by hand: exact byte sequences go in through a
chosen receive path, and stand-in transports and a stand-in loop record
what the proxy does to them."""

from __future__ import annotations

import pytest


class FakeTransport:
    """Records every call a protocol makes on it, in order.

    ``events`` holds ("write", bytes) and (method name,) tuples; ``writes``
    only the written bytes. ``fail`` names methods that raise RuntimeError.
    """

    def __init__(self, peername=("127.0.0.1", 50000), fail=()):
        self.peername = peername
        self.fail = set(fail)
        self.events: list[tuple] = []

    def _record(self, name, *args):
        self.events.append((name, *args))
        if name in self.fail:
            raise RuntimeError(f"{name} failed")

    def write(self, data):
        self._record("write", bytes(data))

    def close(self):
        self._record("close")

    def abort(self):
        self._record("abort")

    def pause_reading(self):
        self._record("pause_reading")

    def resume_reading(self):
        self._record("resume_reading")

    def get_extra_info(self, name, default=None):
        if name == "peername":
            return self.peername
        return default

    @property
    def writes(self) -> list[bytes]:
        return [e[1] for e in self.events if e[0] == "write"]

    @property
    def data(self) -> bytes:
        return b"".join(self.writes)

    @property
    def calls(self) -> list[str]:
        return [e[0] for e in self.events if e[0] != "write"]

    @property
    def kinds(self) -> list[str]:
        """Every event's name in order, writes included."""
        return [e[0] for e in self.events]

    @property
    def closed(self) -> bool:
        """Closed or aborted."""
        return "close" in self.calls or "abort" in self.calls


class HalfClosing(FakeTransport):
    """A recording transport that can half-close."""

    def can_write_eof(self):
        return True

    def write_eof(self):
        self._record("write_eof")


class TimerlessLoop:
    """A loop for a table that must arm no timer (settings refused, or no
    time-out set): call_later fails the test."""

    def call_later(self, delay, callback, *args):
        raise AssertionError("no timer expected")


class FakeLoop:
    """Only what the table takes from a loop: call_later, recording every
    handle it arms (in ``armed``), and a clock the test moves: ``time()``
    (a table's ``clock=loop.time``) reads it, ``advance()`` moves it and
    runs the handles that come due on the way."""

    class Handle:
        def __init__(self, delay, callback, args=(), when=0.0):
            self.delay = delay
            self.callback = callback
            self.args = args
            self.when = when
            self.cancelled = False
            self.ran = False

        def cancel(self):
            self.cancelled = True

    def __init__(self):
        self.armed: list[FakeLoop.Handle] = []
        self.now = 0.0

    def time(self) -> float:
        return self.now

    def call_later(self, delay, callback, *args):
        handle = FakeLoop.Handle(delay, callback, args, self.now + delay)
        self.armed.append(handle)
        return handle

    def advance(self, seconds: float) -> None:
        """Moves the clock `seconds` on, running each handle as its time
        comes (those armed on the way included), earliest first."""
        end = self.now + seconds
        while True:
            due = [h for h in self.armed if not (h.ran or h.cancelled) and h.when <= end]
            if not due:
                break
            handle = min(due, key=lambda h: h.when)
            self.now = max(self.now, handle.when)
            handle.ran = True
            handle.callback(*handle.args)
        self.now = end


def make_table(count=1, *, names=None, via=b"pellix", scheme=b"http", **kwargs):
    """A table of ``count`` origins named origin0, origin1, ... (or ``names``)."""
    from pellix._native import _edge

    entries = names if names is not None else [b"origin%d" % i for i in range(count)]
    return _edge.UpstreamTable(entries, via, scheme, **kwargs)


# The two ways bytes reach a client: data_received, or get_buffer and
# buffer_updated as asyncio's selector loop does it.
PATHS = ["data_received", "buffer_updated"]


@pytest.fixture(params=PATHS)
def path(request):
    return request.param


def feed(protocol, data: bytes, path: str) -> None:
    """Hands bytes to the client the way the given receive path does."""
    if path == "data_received":
        protocol.data_received(data)
        return
    view = protocol.get_buffer(-1)
    n = min(len(view), len(data))
    view[:n] = data[:n]
    protocol.buffer_updated(n)  # the view is still alive here, as in asyncio
    view.release()
    if n < len(data):
        feed(protocol, data[n:], path)


class Rig:
    """A table with ``origins`` origin connections over recording transports,
    and driven clients on it."""

    def __init__(self, origins=1, entries=1, *, table=make_table, **table_kw):
        self.table = table(entries, **table_kw)
        self.origins: list[tuple[object, FakeTransport]] = []
        for _ in range(origins):
            self.add_origin()

    def add_origin(self, index=0) -> FakeTransport:
        from pellix._native import _edge

        transport = FakeTransport(("10.9.9.9", 80))
        conn = _edge.UpstreamConnection(self.table, index)
        conn.connection_made(transport)
        self.origins.append((conn, transport))
        return transport

    def client(self, peername=("10.1.2.3", 5555)):
        from pellix._native import _edge

        transport = FakeTransport(peername)
        protocol = _edge.EdgeProtocol(self.table)
        protocol.connection_made(transport)
        return protocol, transport

    def origin_bytes(self) -> bytes:
        return b"".join(t.data for _, t in self.origins)


# A request the driven clients send.
GET = b"GET /x HTTP/1.1\r\nhost: example\r\n\r\n"


def feed_copy(proto, data):
    proto.data_received(data)


def feed_offer(proto, data):
    """Delivers ``data`` through get_buffer/buffer_updated, as asyncio's
    selector loop does, in as many reads as the offers need."""
    while data:
        view = proto.get_buffer(-1)
        n = min(len(view), len(data))
        view[:n] = data[:n]
        try:
            proto.buffer_updated(n)  # the view is still held, as asyncio holds it
        finally:
            view.release()
        data = data[n:]


# The same two receive paths as a `feed` parameter taking (protocol, data).
FEEDS = pytest.mark.parametrize("feed", [feed_copy, feed_offer], ids=["copy", "offer"])


class Setup:
    """A table with one origin connection and helpers to make clients."""

    def __init__(self, origins=1, connected=1, **table_kwargs):
        self.table = make_table(origins, **table_kwargs)
        self.origins = []
        for _ in range(connected):
            self.add_origin(0)

    def add_origin(self, index):
        from pellix._native._edge import UpstreamConnection

        conn = UpstreamConnection(self.table, index)
        transport = FakeTransport()
        conn.connection_made(transport)
        self.origins.append((conn, transport))
        return conn, transport

    def client(self, peername=("127.0.0.1", 50000)):
        from pellix._native._edge import EdgeProtocol

        proto = EdgeProtocol(self.table)
        transport = FakeTransport(peername=peername)
        proto.connection_made(transport)
        return proto, transport


def run_isolated(script: str) -> list[str]:
    """Runs ``script`` in a fresh interpreter (process-wide state starts
    anew) with the package and the test-only modules importable; returns the
    words it printed."""
    import os
    import pathlib
    import subprocess
    import sys
    import textwrap

    import pellix

    env = dict(os.environ)
    src = str(pathlib.Path(pellix.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [src, env.get("PYTHONPATH")]))
    preamble = textwrap.dedent(
        """
        import os, pathlib, pellix._native
        _extra = pathlib.Path(os.environ.get("PELLIX_TESTMODS", "")) / "pellix" / "_native"
        if os.environ.get("PELLIX_TESTMODS") and _extra.is_dir():
            pellix._native.__path__.append(str(_extra))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", preamble + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()
