"""One request per connection: req/s, CPU and system calls per connection.

wrk sends every request with `Connection: close`, so each request is a new connection:
accept, read, forward, answer, close. The proxies run side by side in one run (each
pellix tree given, and nginx as the reference) behind one nginx origin, and the rounds
alternate between them, so that a machine loaded by other work weighs on all alike; the
figures to compare are the ratios to nginx of the same run. CPU per connection is the
proxy process's utime + stime over a round divided by its requests; system calls per
connection come from one extra round per proxy under `strace -c -f`.

    .venv/bin/python bench/accept_path.py [--tree NAME=SRC ...] [--seconds 5] [--rounds 3]
        [--proxy-cpu 1] [--wrk-cpus 0]

Without --tree the one pellix is this checkout's src/ (--io native, asyncio loop).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from procs import LOOPBACK, Proc, cpu_seconds, exit_on_sigterm, free_port, raise_nofile, wait_http
from servers import (
    PELLIX_POOL,
    REPO,
    SMALL_BODY,
    Running,
    nginx_argv,
    nginx_common,
    nginx_worker,
    start_origin,
    taskset,
)

SCRIPT = Path(__file__).resolve().parent / "report.lua"


def start_pellix_tree(name: str, src: Path, tmp: Path, origin: int, cpu: int) -> Running:
    port = free_port()
    argv = [
        sys.executable,
        "-m",
        "pellix.edge",
        *("--listen", f"{LOOPBACK}:{port}", "--upstream", f"{LOOPBACK}:{origin}"),
        *("--loop", "asyncio", "--io", "native", "--pool", str(PELLIX_POOL)),
        *("--backlog", "4096", "--drain-timeout", "1", "--log-level", "warning"),
        *("--access-log", "off"),
    ]
    env = dict(os.environ, PYTHONPATH=str(src))
    proc = Proc(name, taskset(cpu, argv), tmp / f"{name}.log", env=env, cwd=src.parent)
    try:
        proc.wait_port(port, timeout=20)
        wait_http(proc, port, "/small", len(SMALL_BODY), timeout=20)
    except BaseException:
        proc.stop()
        raise
    return Running(name, port, proc, proc.pid)


def start_nginx(tmp: Path, origin: int, cpu: int) -> Running:
    port = free_port()
    conf = (
        nginx_common(tmp, "nginx-proxy")
        + f"""
    upstream origin {{ server {LOOPBACK}:{origin}; keepalive 128; }}
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
        access_log off;
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""
    )
    proc = Proc("nginx", taskset(cpu, nginx_argv(tmp, "nginx-proxy", conf)), tmp / "nginx.log")
    proc.wait_port(port)
    wait_http(proc, port, "/small", len(SMALL_BODY))
    return Running("nginx", port, proc, nginx_worker(proc))


def wrk_close(port: int, connections: int, seconds: int, cpu: str) -> dict:
    """One wrk run, a thread per CPU of `cpu` (a taskset list), in which every
    request closes its connection."""
    threads = len(cpu.split(","))
    argv = [
        *("taskset", "-c", cpu, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"),
        *("--timeout=10s", "-H", "Connection: close", "-s", str(SCRIPT)),
        f"http://{LOOPBACK}:{port}/small",
    ]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    line = next((out for out in done.stdout.splitlines() if out.startswith("WRK_JSON ")), None)
    if done.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({done.returncode}): {done.stderr or done.stdout[-500:]}")
    raw = json.loads(line.split(" ", 1)[1])
    errors = sum(raw["errors"].values())
    return {"requests": raw["requests"], "seconds": raw["duration_us"] / 1e6, "errors": errors}


def one_round(target: Running, connections: int, seconds: int, cpu: str) -> dict:
    before = cpu_seconds(target.measured_pid)
    run = wrk_close(target.port, connections, seconds, cpu)
    used = cpu_seconds(target.measured_pid) - before
    return {
        **run,
        "rps": run["requests"] / run["seconds"],
        "cpu_us_per_conn": used / run["requests"] * 1e6 if run["requests"] else None,
    }


SUMMARY = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$")


def syscalls(target: Running, connections: int, seconds: int, cpu: str) -> dict:
    """System calls of the proxy process per connection, by name, over one round."""
    out = Path(tempfile.mktemp(prefix="strace-", suffix=".txt"))
    tracer = subprocess.Popen(
        ["strace", "-c", "-f", "-o", str(out), "-p", str(target.measured_pid)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    time.sleep(0.5)  # attached
    run = wrk_close(target.port, connections, seconds, cpu)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    calls = {}
    for line in out.read_text().splitlines():
        m = SUMMARY.match(line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    out.unlink()
    n = run["requests"] or 1
    per = {name: round(count / n, 2) for name, count in sorted(calls.items()) if count / n >= 0.01}
    return {"requests": run["requests"], "per_conn": round(sum(calls.values()) / n, 2), **per}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="append", default=[], help="NAME=SRC of a pellix tree")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--proxy-cpu", type=int, default=1)
    parser.add_argument(
        "--wrk-cpus", default="0", help="taskset list for wrk, a thread each (the origin is on 0)"
    )
    parser.add_argument("--no-strace", action="store_true")
    args = parser.parse_args(argv)
    trees = [t.split("=", 1) for t in args.tree] or [["pellix", str(REPO / "src")]]
    raise_nofile()
    exit_on_sigterm()
    with tempfile.TemporaryDirectory(prefix="accept-path-") as tmp_name:
        tmp = Path(tmp_name)
        origin = start_origin(tmp)
        targets = []
        try:
            for name, src in trees:
                targets.append(start_pellix_tree(name, Path(src), tmp, origin.port, args.proxy_cpu))
            targets.append(start_nginx(tmp, origin.port, args.proxy_cpu))
            rounds: dict[str, list[dict]] = {t.name: [] for t in targets}
            for target in targets:  # warm-up: lazily built state, the pool's blocks
                wrk_close(target.port, args.connections, 1, args.wrk_cpus)
            for _ in range(args.rounds):
                for target in targets:
                    rounds[target.name].append(
                        one_round(target, args.connections, args.seconds, args.wrk_cpus)
                    )
            traced = {}
            if not args.no_strace:
                for target in targets:
                    traced[target.name] = syscalls(target, args.connections, 2, args.wrk_cpus)
        finally:
            for target in targets:
                target.proc.stop()
            origin.proc.stop()
    best = {name: max(rs, key=lambda r: r["rps"]) for name, rs in rounds.items()}
    nginx = best["nginx"]
    report = {"rounds": rounds, "syscalls": traced, "summary": {}}
    for name, r in best.items():
        cpu = [x["cpu_us_per_conn"] for x in rounds[name] if x["cpu_us_per_conn"] is not None]
        summary = {
            "best_rps": round(r["rps"]),
            "rps_x_nginx": round(r["rps"] / nginx["rps"], 3),
            "cpu_us_per_conn_median": round(sorted(cpu)[len(cpu) // 2], 1),
            "errors": sum(x["errors"] for x in rounds[name]),
            "syscalls_per_conn": traced.get(name, {}).get("per_conn"),
        }
        report["summary"][name] = summary
        print(
            f"{name:>12}  {summary['best_rps']:>7} req/s  {summary['rps_x_nginx']:.3f}x nginx"
            f"  {summary['cpu_us_per_conn_median']:6.1f} us CPU/conn"
            f"  {summary['syscalls_per_conn']} syscalls/conn  errors {summary['errors']}"
        )
    for name, calls in traced.items():
        print(f"{name:>12}  " + ", ".join(f"{k} {v}" for k, v in calls.items()))
    print("JSON " + json.dumps(report))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
