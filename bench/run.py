"""make bench: pellix beside nginx, HAProxy, a plain asyncio proxy and the bare origin.

Every process is started here and stopped at the end; all traffic stays on 127.0.0.1.
The proxy under test runs on CPU 1, the origin (nginx, 1 worker) and wrk share CPU 0.

    .venv/bin/python bench/run.py [--quick] [--duration S] [--repeat N] [--proxies a,b,...]
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import resource
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import report
from procs import cpu_seconds, exit_on_sigterm, memory_kib, raise_nofile
from servers import ORIGIN_CPU, PROXIES, PROXY_CPU, REPO, start_origin, start_proxy
from wrk import run_wrk

# (point name, path, connections)
FULL_POINTS = [
    ("small-c1", "/small", 1),
    ("small-c16", "/small", 16),
    ("small-c64", "/small", 64),
    ("small-c256", "/small", 256),
    ("1m-c4", "/1m", 4),
    ("100m-c1", "/100m", 1),
]
QUICK_POINTS = [p for p in FULL_POINTS if p[0] in ("small-c1", "small-c64", "1m-c4", "100m-c1")]


def busy_seconds() -> dict[int, float]:
    """Busy time of each CPU, in seconds."""
    busy = {}
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name != "cpu":
            user, nice, system, idle, iowait, irq, softirq, steal = map(int, fields[:8])
            busy[int(name[3:])] = (user + nice + system + irq + softirq + steal) / os.sysconf(
                "SC_CLK_TCK"
            )
    return busy


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure_point(target, origin, path: str, connections: int, duration: float) -> dict:
    pid = target.measured_pid
    cpu0, origin0 = cpu_seconds(pid), cpu_seconds(origin.measured_pid)
    busy0, wrk0 = busy_seconds(), children_cpu()
    result = run_wrk(target.port, path, connections, duration, ORIGIN_CPU)
    cpu1, origin1 = cpu_seconds(pid), cpu_seconds(origin.measured_pid)
    busy1, wrk1 = busy_seconds(), children_cpu()
    proxy_cpu = cpu1 - cpu0
    origin_cpu = origin1 - origin0
    # Load that is not ours on the cores in use: origin and wrk on one, the proxy on the
    # other. Approximate: loopback softirq time is counted as busy but not as any process's.
    other = busy1[ORIGIN_CPU] - busy0[ORIGIN_CPU] - origin_cpu - (wrk1 - wrk0)
    if target is not origin:
        other += busy1[PROXY_CPU] - busy0[PROXY_CPU] - proxy_cpu
    mem = memory_kib(pid)
    result.update(
        {
            "proxy_cpu_s": proxy_cpu,
            "cpu_s_per_10k": proxy_cpu / result["requests"] * 1e4 if result["requests"] else None,
            "cpu_us_per_req": proxy_cpu / result["requests"] * 1e6 if result["requests"] else None,
            "cpu_s_per_gib": proxy_cpu / (result["bytes"] / (1 << 30)) if result["bytes"] else None,
            "origin_cpu_s": origin_cpu,
            "other_cpu_cores": max(0.0, other / result["seconds"]) if result["seconds"] else None,
            # Busy fraction of each core: near 1.0 on the origin's core means the point was
            # bound by origin + wrk, not by the proxy.
            "origin_core_busy": (busy1[ORIGIN_CPU] - busy0[ORIGIN_CPU]) / result["seconds"]
            if result["seconds"]
            else None,
            "proxy_core_busy": (busy1[PROXY_CPU] - busy0[PROXY_CPU]) / result["seconds"]
            if result["seconds"]
            else None,
            "rss_kib": mem.get("VmRSS"),
            "hwm_kib": mem.get("VmHWM"),
        }
    )
    return result


def print_point(name: str, point: str, r: dict) -> None:
    errors = sum(r["errors"].values())
    print(
        f"  {name:15} {point:11} {r['rps']:10.0f} req/s  p50 {r['latency_us']['p50'] / 1e3:7.2f} ms"
        f"  p99 {r['latency_us']['p99'] / 1e3:7.2f} ms  {r['mib_per_s']:8.1f} MiB/s"
        f"  cpu {r['cpu_us_per_req'] or 0:7.1f} us/req"
        f"  cores busy {r['origin_core_busy']:.2f}/{r['proxy_core_busy']:.2f}"
        f"{f'  errors {errors}' if errors else ''}",
        flush=True,
    )


def start_targets(names: list[str], tmp: Path, origin, warmup: float, entries: dict) -> dict:
    """Starts and warms every target; those that cannot start are marked unavailable."""
    targets = {}
    for name in names:
        entries[name] = {"description": PROXIES[name][1], "status": "ok", "points": {}}
        try:
            target = start_proxy(name, tmp, origin)
        except Exception as exc:  # a proxy that cannot start is reported, the others still run
            entries[name].update(status="unavailable", error=str(exc).strip())
            print(f"  {name}: unavailable: {str(exc).splitlines()[0]}", flush=True)
            continue
        targets[name] = target
        if warmup > 0:
            try:
                run_wrk(target.port, "/small", 64, warmup, ORIGIN_CPU)
            except RuntimeError as exc:
                print(f"  {name}: warm-up failed: {exc}", flush=True)
        entries[name]["rss_after_warmup_kib"] = memory_kib(target.measured_pid).get("VmRSS")
    return targets


def run_points(targets: dict, origin, points, duration: float, repeat: int, entries: dict) -> None:
    """Every point on every target, interleaved so that a burst of other load on the
    machine hits all targets alike; of repeated runs the one with most requests/s is kept."""
    for point, path, connections in points:
        for rep in range(repeat):
            names = list(targets)
            names = names[rep % len(names) :] + names[: rep % len(names)]
            for name in names:
                target, entry = targets[name], entries[name]
                if entry["status"] != "ok":
                    continue
                try:
                    r = measure_point(target, origin, path, connections, duration)
                except Exception as exc:
                    print(f"  {name:15} {point:11} failed: {exc}", flush=True)
                    entry["points"].setdefault(point, {"error": str(exc)})
                    if target is not origin and not target.proc.alive():
                        entry.update(status="crashed", error=target.proc.log_tail())
                    continue
                print_point(name, point, r)
                best = entry["points"].get(point)
                runs = (best or {}).get("runs", []) + [
                    {
                        "rps": round(r["rps"], 1),
                        "p99_us": r["latency_us"]["p99"],
                        "mib_per_s": round(r["mib_per_s"], 1),
                        "cpu_us_per_req": r["cpu_us_per_req"],
                        "other_cpu_cores": r["other_cpu_cores"],
                    }
                ]
                if not best or "error" in best or r["rps"] > best["rps"]:
                    entry["points"][point] = best = r
                best["runs"] = runs
    for name, target in targets.items():
        if entries[name]["status"] == "ok":
            entries[name]["peak_rss_kib"] = memory_kib(target.measured_pid).get("VmHWM")


def tool_version(argv: list[str]) -> str:
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (done.stdout + done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "unknown"


def environment() -> dict:
    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    config = sysconfig.get_config_var("CONFIG_ARGS") or ""
    try:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=REPO, capture_output=True, text=True
        ).stdout.strip()
    except OSError:
        commit = ""
    return {
        "python": sys.version.split()[0],
        "python_executable": sys.executable,
        "python_pgo": "--enable-optimizations" in config,
        "python_lto": "--with-lto" in config,
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "nginx": tool_version(["nginx", "-v"]),
        "haproxy": tool_version(["haproxy", "-v"]),
        "wrk": tool_version(["wrk", "-v"]),
        "loadavg_at_start": Path("/proc/loadavg").read_text().split()[:3],
        "commit": commit,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="pellix beside nginx, HAProxy and a plain asyncio proxy"
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        default=bool(os.environ.get("BENCH_QUICK")),
        help="fewer points, 2 s each (also BENCH_QUICK=1)",
    )
    parser.add_argument(
        "--duration", type=float, help="whole seconds per point (default 5, quick 2)"
    )
    parser.add_argument("--warmup", type=float, help="seconds of warm-up per proxy (default 1)")
    parser.add_argument(
        "--repeat", type=int, help="runs of each point, the best kept (default 2, quick 1)"
    )
    parser.add_argument(
        "--proxies",
        default=",".join(PROXIES),
        help=f"comma-separated subset of {','.join(PROXIES)}",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=REPO / "bench" / "results",
        help="directory for <date>.json and <date>.png",
    )
    args = parser.parse_args(argv)
    names = [n for n in args.proxies.split(",") if n]
    unknown = [n for n in names if n not in PROXIES]
    if unknown:
        parser.error(f"unknown proxies: {', '.join(unknown)}")
    points = QUICK_POINTS if args.quick else FULL_POINTS
    duration = args.duration or (2.0 if args.quick else 5.0)
    warmup = args.warmup if args.warmup is not None else 1.0
    repeat = max(1, args.repeat or (1 if args.quick else 2))

    raise_nofile()
    exit_on_sigterm()
    os.sched_setaffinity(0, {ORIGIN_CPU})  # the harness itself stays off the proxy's core
    started = time.monotonic()
    results = {
        "date": dt.datetime.now().isoformat(timespec="seconds"),
        "quick": args.quick,
        "duration_s": duration,
        "warmup_s": warmup,
        "repeat": repeat,
        "pinning": {
            "proxy_cpu": PROXY_CPU,
            "origin_cpu": ORIGIN_CPU,
            "wrk_cpu": ORIGIN_CPU,
            "wrk_threads": 1,
        },
        "points": [{"name": n, "path": p, "connections": c} for n, p, c in points],
        "env": environment(),
        "proxies": {},
    }
    print(
        f"bench: {len(names)} proxies x {len(points)} points x {repeat} x {duration:g} s; "
        f"proxy on CPU {PROXY_CPU}, origin and wrk on CPU {ORIGIN_CPU}",
        flush=True,
    )
    with tempfile.TemporaryDirectory(prefix="pellix-bench-") as tmpdir:
        tmp = Path(tmpdir)
        origin = start_origin(tmp)
        targets = {}
        try:
            targets = start_targets(names, tmp, origin, warmup, results["proxies"])
            run_points(targets, origin, points, duration, repeat, results["proxies"])
        finally:
            for target in targets.values():
                if target is not origin:
                    target.proc.stop()
            origin.proc.stop()
    results["elapsed_s"] = round(time.monotonic() - started, 1)

    args.out.mkdir(parents=True, exist_ok=True)
    stem = report.free_stem(
        args.out, dt.date.today().isoformat() + ("-quick" if args.quick else "")
    )
    json_path = args.out / f"{stem}.json"
    json_path.write_text(json.dumps(results, indent=1) + "\n")
    print()
    print(report.tables(results))
    png = report.chart(results, args.out / f"{stem}.png")
    print(
        f"\nresults: {json_path.relative_to(REPO) if json_path.is_relative_to(REPO) else json_path}"
        f"{f', chart: {png.name}' if png else ''}; {results['elapsed_s']:.0f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
