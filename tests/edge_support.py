"""Helpers for driving the protocol objects: recording transports, tables."""

from __future__ import annotations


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
    def closed(self) -> bool:
        """Closed or aborted."""
        return "close" in self.calls or "abort" in self.calls


def make_table(count=1, **kwargs):
    """A table of ``count`` origins named origin0, origin1, ..."""
    from pellix._native import _edge

    entries = [b"origin%d" % i for i in range(count)]
    return _edge.UpstreamTable(entries, b"pellix", b"http", **kwargs)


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
    done = subprocess.run([sys.executable, "-c", preamble + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()
