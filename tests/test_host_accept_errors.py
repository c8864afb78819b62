"""Out of descriptors: one failed accept and one log line a second, on every loop and io."""

from __future__ import annotations

import asyncio
import errno
import logging
import re
import socket
import sys
import time

import pytest

from pellix.edge.loop_errors import ACCEPT_FAILED, AcceptErrors
from rig.processes import Process, free_port, request, wait_for

LINE = f"{ACCEPT_FAILED}: [Errno 24] Too many open files"


class Clock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def test_failed_accepts_make_one_line_a_second_and_other_errors_pass(caplog):
    clock = Clock()
    handler = AcceptErrors(clock)
    loop = asyncio.new_event_loop()
    try:
        failed = OSError(errno.EMFILE, "Too many open files")
        with caplog.at_level(logging.ERROR):
            # A thousand failed accepts over two seconds, as a burst each 2 ms.
            for i in range(1000):
                clock.now = i / 500
                handler(loop, {"message": ACCEPT_FAILED, "exception": failed})
            handler(loop, {"message": "something else broke"})
    finally:
        loop.close()
    ours = [r for r in caplog.records if r.name == "pellix.edge"]
    assert [r.getMessage() for r in ours] == [LINE, f"{LINE} (499 more since the last line)"]
    assert all(r.exc_info is None for r in ours)  # one line each, no traceback
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == [
        "something else broke"
    ]


_RUN_WITH_FEW_DESCRIPTORS = """
import resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
from pellix.edge.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    ("loop", "io"), [("asyncio", "loop"), ("asyncio", "native"), ("uvloop", "native")]
)
def test_out_of_descriptors_logs_one_line_a_second(origin, tmp_path, loop, io):
    edge_port = free_port()
    edge = Process(
        [
            sys.executable,
            "-c",
            _RUN_WITH_FEW_DESCRIPTORS,
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--loop",
            loop,
            "--io",
            io,
            "--access-log",
            "off",
        ],
        tmp_path / "edge.log",
    )
    clients: list[socket.socket] = []
    try:
        wait_for(lambda: "listening on" in edge.output(), what="the proxy")
        # More connections than the proxy has descriptors left; they stay.
        for _ in range(100):
            clients.append(socket.create_connection(("127.0.0.1", edge_port), timeout=5))
        wait_for(lambda: edge.output().count(LINE), what="the first line")
        started = time.monotonic()
        wait_for(lambda: edge.output().count(LINE) >= 2, what="a second line")
        output = edge.output()
        elapsed = time.monotonic() - started
        assert output.count(LINE) <= 2 + int(elapsed)
        assert "Traceback" not in output
        assert len(re.findall(r"out of system resource", output)) == output.count(LINE)
        # One try a second, not one per connection waiting: no line counts more.
        assert "more since the last line" not in output
        # Descriptors free again: the connections still queued are served.
        for client in clients:
            client.close()
        clients.clear()
        assert request(edge_port)[0] == 200
    finally:
        for client in clients:
            client.close()
        edge.stop()
    assert edge.proc.returncode == 0
