"""Bodies relayed kernel to kernel: pellix-edge --io native with --splice and with
--no-splice, beside nginx and HAProxy (option splice-auto), one run, rounds alternated.

Three loads, each measured as throughput and as the proxy's CPU time (user +
system, from /proc) per MiB relayed:
  download  one 100 MiB GET at a time (curl), DOWNLOADS per round
  1m        GET /1m on 4 keep-alive connections (wrk, one thread), SECONDS per round
  upload    one 10 MiB POST at a time (curl --data-binary), UPLOADS per round

The origin is nginx (static files; uploads are read and discarded). The proxy runs
on PROXY_CPU, the origin and the client share ORIGIN_CPU (as bench/servers.py pins
them). Every proxy stays up for the whole run and the rounds visit them in turn, a
different one first each round, so that load from other processes on the machine
falls on all of them alike; the medians over the rounds are reported.

    .venv/bin/python bench/splice.py [--rounds 5] [--json bench/results/splice.json]
        [--body-temp-dir /dev/shm]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from procs import LOOPBACK, Proc, exit_on_sigterm, free_port, raise_nofile
from servers import (
    ORIGIN_CPU,
    PROXY_CPU,
    REPO,
    SMALL_BODY,
    Running,
    make_docroot,
    nginx_argv,
    nginx_common,
    nginx_worker,
    python_env,
    taskset,
)
from wrk import run_wrk

MIB = 1 << 20
UPLOAD = 10 * MIB


def start_origin(tmp: Path) -> Running:
    root = make_docroot(tmp)
    port = free_port()
    conf = (
        nginx_common(tmp, "origin")
        + f"""
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
        root {root};
        client_max_body_size 0;
        location = /small {{ return 200 "{SMALL_BODY.decode().rstrip()}\\n"; }}
        location = /upload {{ return 200 "ok\\n"; }}
        location / {{ }}
    }}
}}
"""
    )
    proc = Proc("origin", taskset(ORIGIN_CPU, nginx_argv(tmp, "origin", conf)), tmp / "origin.log")
    proc.wait_port(port)
    return Running("origin", port, proc, nginx_worker(proc))


def start_nginx(tmp: Path, origin: int) -> Running:
    port = free_port()
    conf = (
        nginx_common(tmp, "nginx")
        + f"""
    upstream origin {{ server {LOOPBACK}:{origin}; keepalive 128; }}
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
        client_max_body_size 0;
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_max_temp_file_size 0;
        }}
    }}
}}
"""
    )
    proc = Proc("nginx", taskset(PROXY_CPU, nginx_argv(tmp, "nginx", conf)), tmp / "nginx.log")
    proc.wait_port(port)
    return Running("nginx", port, proc, nginx_worker(proc))


def start_haproxy(tmp: Path, origin: int) -> Running:
    port = free_port()
    conf = f"""
global
    nbthread 1
defaults
    mode http
    option splice-auto
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout http-keep-alive 1h
frontend fe
    bind {LOOPBACK}:{port}
    default_backend be
backend be
    http-reuse always
    server origin {LOOPBACK}:{origin}
"""
    path = tmp / "haproxy.cfg"
    path.write_text(conf)
    argv = ["haproxy", "-f", str(path), "-db"]
    proc = Proc("haproxy", taskset(PROXY_CPU, argv), tmp / "haproxy.log")
    proc.wait_port(port)
    return Running("haproxy-splice", port, proc, proc.pid)


def start_pellix(tmp: Path, origin: int, splice: bool, temp_dir: str | None = None) -> Running:
    port = free_port()
    name = "pellix-splice" if splice else "pellix-copy"
    argv = [
        sys.executable,
        "-m",
        "pellix.edge",
        "--listen",
        f"{LOOPBACK}:{port}",
        "--upstream",
        f"{LOOPBACK}:{origin}",
        "--io",
        "native",
        "--splice" if splice else "--no-splice",
        "--pool",
        "8",
        "--max-body",
        "64M",
        "--log-level",
        "warning",
    ]
    if temp_dir is not None:
        argv += ["--body-temp-dir", temp_dir]
    proc = Proc(name, taskset(PROXY_CPU, argv), tmp / f"{name}.log", env=python_env(), cwd=REPO)
    proc.wait_port(port, timeout=20)
    return Running(name, port, proc, proc.pid)


def cpu_seconds(pid: int) -> float:
    """CPU time of every thread of a process, in seconds, to the nanosecond
    (/proc's schedstat; the tick counts of /proc/PID/stat are too coarse for
    a 100 MiB transfer)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def curl(port: int, path: str, upload: Path | None = None) -> tuple[int, float]:
    """One transfer: bytes moved and seconds taken (curl's own timing)."""
    argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{size_upload} %{time_total}"]
    if upload is not None:
        argv += ["--data-binary", f"@{upload}", "-H", "content-type: application/octet-stream"]
    argv.append(f"http://{LOOPBACK}:{port}{path}")
    out = subprocess.run(taskset(ORIGIN_CPU, argv), capture_output=True, text=True, check=True)
    down, up, seconds = out.stdout.split()
    return int(float(down)) + int(float(up)), float(seconds)


def measure(target: Running, load: str, args, upload: Path) -> dict[str, float]:
    """One round of one load through one proxy: MiB/s and the proxy's CPU µs per MiB."""
    before = cpu_seconds(target.measured_pid)
    moved, seconds = 0, 0.0
    if load == "download":
        for _ in range(args.downloads):
            n, s = curl(target.port, "/100m")
            assert n == 100 * MIB, n
            moved, seconds = moved + n, seconds + s
    elif load == "upload":
        for _ in range(args.uploads):
            n, s = curl(target.port, "/upload", upload)
            assert n == UPLOAD + 3, n
            moved, seconds = moved + UPLOAD, seconds + s
    else:
        started = time.monotonic()
        result = run_wrk(target.port, "/1m", 4, args.seconds, ORIGIN_CPU)
        seconds = time.monotonic() - started
        moved = int(result["requests"]) * MIB
    cpu = cpu_seconds(target.measured_pid) - before
    mib = moved / MIB
    return {"mib_s": mib / seconds, "cpu_us_per_mib": cpu * 1e6 / mib}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--downloads", type=int, default=3, help="100 MiB GETs per round")
    parser.add_argument("--uploads", type=int, default=10, help="10 MiB POSTs per round")
    parser.add_argument("--seconds", type=float, default=3.0, help="wrk seconds per round")
    parser.add_argument("--json", type=Path, default=None)
    parser.add_argument(
        "--body-temp-dir", default=None, help="pellix's --body-temp-dir (default: its own)"
    )
    args = parser.parse_args(argv)
    exit_on_sigterm()
    raise_nofile()
    loads = ("download", "1m", "upload")
    with tempfile.TemporaryDirectory(prefix="pellix-splice-") as tmpdir:
        tmp = Path(tmpdir)
        tmp.chmod(0o755)
        upload = tmp / "upload.bin"
        upload.write_bytes((bytes(range(256)) * 4096) * (UPLOAD // MIB))
        origin = start_origin(tmp)
        targets: list[Running] = []
        try:
            targets = [
                start_pellix(tmp, origin.port, True, args.body_temp_dir),
                start_pellix(tmp, origin.port, False, args.body_temp_dir),
                start_nginx(tmp, origin.port),
                start_haproxy(tmp, origin.port),
            ]
            for target in targets:  # warm: pools filled, files in the page cache
                curl(target.port, "/100m")
                curl(target.port, "/upload", upload)
            samples: dict[str, dict[str, list[dict]]] = {
                t.name: {load: [] for load in loads} for t in targets
            }
            for r in range(args.rounds):
                order = targets[r % len(targets) :] + targets[: r % len(targets)]
                for load in loads:
                    for target in order:
                        samples[target.name][load].append(measure(target, load, args, upload))
                print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
        finally:
            for target in targets:
                target.proc.stop()
            origin.proc.stop()
    report = {
        name: {
            load: {
                key: statistics.median(s[key] for s in runs) for key in ("mib_s", "cpu_us_per_mib")
            }
            for load, runs in by_load.items()
        }
        for name, by_load in samples.items()
    }
    print_table(report, loads)
    if args.json is not None:
        args.json.write_text(json.dumps({"rounds": args.rounds, "report": report}, indent=2))
    return 0


def print_table(report: dict, loads) -> None:
    base = report["pellix-copy"]
    print("| load | proxy | MiB/s | CPU µs/MiB | CPU vs copy | CPU vs HAProxy |")
    print("|---|---|---:|---:|---:|---:|")
    for load in loads:
        for name, by_load in report.items():
            m = by_load[load]
            vs_copy = m["cpu_us_per_mib"] / base[load]["cpu_us_per_mib"]
            vs_haproxy = m["cpu_us_per_mib"] / report["haproxy-splice"][load]["cpu_us_per_mib"]
            print(
                f"| {load} | {name} | {m['mib_s']:,.0f} | {m['cpu_us_per_mib']:,.0f} "
                f"| {vs_copy:.2f} | {vs_haproxy:.2f} |"
            )


if __name__ == "__main__":
    sys.exit(main())
