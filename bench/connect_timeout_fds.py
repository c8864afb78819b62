"""Descriptors of a proxy whose origin connects all time out: the origin is a
listener whose accept queue is full (backlog 0, one connection never
accepted), so every SYN is dropped and every connect attempt ends by
`--connect-timeout`. The proxy runs as its own process; its descriptor count
(/proc/PID/fd) is read once it is up and again after DURATION seconds.

    PYTHONPATH=src .venv/bin/python bench/connect_timeout_fds.py [DURATION] [--io native|loop] \
        [--loop asyncio|uvloop] [--connect-timeout S]

Exits 1 when the count grew by more than 2.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from rig.loopback import full_listener  # noqa: E402


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("duration", type=float, nargs="?", default=60.0)
    parser.add_argument("--io", default="native")
    parser.add_argument("--loop", default="asyncio")
    parser.add_argument("--connect-timeout", default="1")
    args = parser.parse_args(argv[1:])
    with full_listener() as (host, port):
        return measure(args, host, port)


def measure(args: argparse.Namespace, host: str, port: int) -> int:
    command = [
        sys.executable,
        "-m",
        "pellix.edge",
        "--upstream",
        f"{host}:{port}",
        "--listen",
        "127.0.0.1:0",
        "--io",
        args.io,
        "--loop",
        args.loop,
        "--connect-timeout",
        args.connect_timeout,
        "--reconnect-max",
        "1",
        "--log-level",
        "error",
    ]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5.0)  # started, first pool round under way
        before = descriptors(proc.pid)
        time.sleep(args.duration)
        after = descriptors(proc.pid)
    finally:
        proc.terminate()
        proc.wait(10)
    print(f"{' '.join(command[1:])}")
    print(
        f"io {args.io}, loop {args.loop}: descriptors {before} -> {after} "
        f"over {args.duration:g} s of timed-out connects"
    )
    return 0 if after - before <= 2 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
