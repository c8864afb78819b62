"""CPU per request of one proxy at one load point, optionally with a perf profile.

The short loop behind the optimisation work: the origin and the proxies are started as
`make bench` starts them (same pinning), then wrk runs the point `--runs` times; each run
prints requests/s and the proxy's user and system CPU per request from /proc. With
`--perf FILE` the last run is also sampled by `perf record -g` (software clock, works
without hardware counters); read it with `perf report -i FILE`.

    .venv/bin/python bench/cpu_profile.py --proxies pellix-uvloop,nginx --runs 3

A pellix name may carry another source tree after an @ (`pellix-uvloop@/tmp/base/src`):
that process imports pellix from there, so that two builds run side by side, alternating.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import servers
from procs import exit_on_sigterm, raise_nofile
from servers import ORIGIN_CPU, start_origin, start_proxy
from wrk import run_wrk


def cpu_split(pid: int) -> tuple[float, float]:
    """(user, system) CPU seconds of a process."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def start_target(name: str, tmp: Path, origin):
    """start_proxy, with pellix imported from another source tree for `name@dir`."""
    name, _, src = name.partition("@")
    if not src:
        return start_proxy(name, tmp, origin)
    plain_env = servers.python_env

    def env() -> dict:
        e = plain_env()
        e["PYTHONPATH"] = src + os.pathsep + e["PYTHONPATH"]
        return e

    servers.python_env = env
    try:
        target = start_proxy(name, tmp, origin)
    finally:
        servers.python_env = plain_env
    target.name = f"{name}@{Path(src).parent.name}"
    return target


def one_run(target, path: str, connections: int, duration: float, perf: str | None) -> dict:
    pid = target.measured_pid
    recorder = None
    if perf:
        recorder = subprocess.Popen(
            ["perf", "record", "-q", "-g", "-F", "2000", "-p", str(pid), "-o", perf],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    u0, s0 = cpu_split(pid)
    result = run_wrk(target.port, path, connections, duration, ORIGIN_CPU)
    u1, s1 = cpu_split(pid)
    if recorder is not None:
        recorder.send_signal(2)
        recorder.wait(timeout=60)
    n = max(1, result["requests"])
    return {
        "rps": result["rps"],
        "user_us": (u1 - u0) / n * 1e6,
        "sys_us": (s1 - s0) / n * 1e6,
        "errors": result["errors"],
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--proxies", default="pellix-uvloop")
    parser.add_argument("--path", default="/small")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--duration", type=float, default=5)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--perf", help="perf.data file for a profile of the last run (one proxy)")
    args = parser.parse_args(argv)
    exit_on_sigterm()
    raise_nofile()
    names = args.proxies.split(",")
    with tempfile.TemporaryDirectory(prefix="pellix-cpu-") as tmpdir:
        tmp = Path(tmpdir)
        origin = start_origin(tmp)
        targets = []
        try:
            for name in names:
                targets.append(start_target(name, tmp, origin))
                run_wrk(targets[-1].port, args.path, args.connections, 1, ORIGIN_CPU)  # warm-up
            for i in range(args.runs):
                for target in targets:
                    last = i == args.runs - 1
                    r = one_run(
                        target,
                        args.path,
                        args.connections,
                        args.duration,
                        args.perf if last and len(targets) == 1 else None,
                    )
                    print(
                        f"{target.name:24} run {i + 1}: {r['rps']:8.0f} req/s  "
                        f"user {r['user_us']:5.2f} us  sys {r['sys_us']:5.2f} us  "
                        f"total {r['user_us'] + r['sys_us']:5.2f} us/request"
                        + (f"  errors {r['errors']}" if any(r["errors"].values()) else ""),
                        flush=True,
                    )
        finally:
            for target in targets:
                target.proc.stop()
            origin.proc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
