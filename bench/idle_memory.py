"""make bench-idle: resident memory per idle keep-alive client connection.

For each proxy: warm it with a few requests, read its RSS, open N client connections
(10,000 by default) that each send one request, read the whole response and then stay
open and idle; read the RSS again. (after - before) / N is the cost of one idle client.
RSS is what counts, not capacity: buffers that were reserved but never touched cost
address space only. Loopback only; the proxy on CPU 1, origin and clients on CPU 0.

    .venv/bin/python bench/idle_memory.py [--connections N] [--rounds N] [--proxies a,b,...]
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import report
from procs import LOOPBACK, Proc, exit_on_sigterm, free_port, memory_kib, raise_nofile, wait_http
from servers import (
    ORIGIN_CPU,
    PROXIES,
    PROXY_CPU,
    REPO,
    SMALL_BODY,
    Running,
    python_env,
    start_origin,
    start_proxy,
    taskset,
)

REQUEST = b"GET /small HTTP/1.1\r\nHost: bench\r\n\r\n"
DEFAULT_PROXIES = [
    "pellix-native-asyncio",
    "pellix-native-uvloop",
    "pellix-asyncio",
    "pellix-uvloop",
    "nginx",
    "haproxy",
    "plain",
    "bare-asyncio",
    "bare-uvloop",
]
# References, not proxies: an asyncio server holding only its transports (bare_server.py).
BARE = {"bare-asyncio": "asyncio", "bare-uvloop": "uvloop"}


def start_bare(tmp: Path, loop: str) -> Running:
    port = free_port()
    argv = [
        sys.executable,
        str(REPO / "bench" / "bare_server.py"),
        "--listen",
        f"{LOOPBACK}:{port}",
        "--loop",
        loop,
    ]
    proc = Proc(
        f"bare-{loop}", taskset(PROXY_CPU, argv), tmp / f"bare-{loop}.log", env=python_env()
    )
    try:
        proc.wait_port(port)
        wait_http(proc, port, "/small", len(SMALL_BODY))
    except BaseException:
        proc.stop()
        raise
    return Running(f"bare-{loop}", port, proc, proc.pid)


async def open_one(port: int, gate: asyncio.Semaphore):
    async with gate:
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        writer.write(REQUEST)
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"unexpected response {head[:40]!r}")
        length = next(
            int(line.split(b":", 1)[1])
            for line in head.split(b"\r\n")
            if line.lower().startswith(b"content-length:")
        )
        await reader.readexactly(length)
        return reader, writer


async def hold_idle(port: int, count: int, pid: int, settle: float) -> dict:
    """Opens count idle keep-alive clients, measures the proxy, then closes them."""
    gate = asyncio.Semaphore(64)  # stays below any listen backlog
    started = time.monotonic()
    results = await asyncio.gather(
        *(open_one(port, gate) for _ in range(count)), return_exceptions=True
    )
    conns = [r for r in results if not isinstance(r, BaseException)]
    failures = [r for r in results if isinstance(r, BaseException)]
    opened_s = time.monotonic() - started
    await asyncio.sleep(settle)
    mem = memory_kib(pid)
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    held = sum(1 for reader, _ in conns if not reader.at_eof())
    for _, writer in conns:
        writer.close()
    await asyncio.sleep(0.2)
    return {
        "opened": len(conns),
        "held_open": held,
        "failed": len(failures),
        "first_failure": repr(failures[0]) if failures else None,
        "open_seconds": round(opened_s, 2),
        "rss_kib": mem["VmRSS"],
        "hwm_kib": mem["VmHWM"],
        "proxy_fds": fds,
    }


def measure(name: str, tmp: Path, origin, count: int, settle: float, rounds: int) -> dict:
    target = start_bare(tmp, BARE[name]) if name in BARE else start_proxy(name, tmp, origin)
    try:
        pid = target.measured_pid
        # Warm: a few connections and requests, so lazily built state exists before the baseline.
        asyncio.run(hold_idle(target.port, 64, pid, 0.2))
        time.sleep(settle)
        before = memory_kib(pid)["VmRSS"]
        held = asyncio.run(hold_idle(target.port, count, pid, settle))
        time.sleep(settle)
        after_close = memory_kib(pid)["VmRSS"]
        per_conn = (held["rss_kib"] - before) / held["held_open"] if held["held_open"] else None
        # Further rounds show whether closed connections give their memory back: RSS that
        # keeps rising from round to round is a leak or an allocator holding freed memory.
        later = []
        for _ in range(rounds - 1):
            again = asyncio.run(hold_idle(target.port, count, pid, settle))
            time.sleep(settle)
            later.append(
                {
                    "held_open": again["held_open"],
                    "rss_kib": again["rss_kib"],
                    "rss_after_close_kib": memory_kib(pid)["VmRSS"],
                }
            )
        return {
            "description": describe(name),
            "status": "ok",
            "rss_before_kib": before,
            **held,
            "rss_after_close_kib": after_close,
            "kib_per_connection": per_conn,
            "later_rounds": later,
        }
    finally:
        if target is not origin:
            target.proc.stop()


def describe(name: str) -> str:
    if name in BARE:
        return (
            f"bench/bare_server.py on {BARE[name]}: an asyncio server holding only its transports"
        )
    return PROXIES[name][1]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="RSS per idle keep-alive client connection")
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument(
        "--settle",
        type=float,
        default=2.5,
        help="seconds to wait before reading RSS; pellix frees an idle client's "
        "buffers once it has idled a full sweep period (1 s), so at least 2",
    )
    parser.add_argument("--proxies", default=",".join(DEFAULT_PROXIES))
    parser.add_argument(
        "--rounds",
        type=int,
        default=1,
        help="open, hold and close the connections this many times (RSS after each)",
    )
    parser.add_argument("--out", type=Path, default=REPO / "bench" / "results")
    args = parser.parse_args(argv)
    names = [n for n in args.proxies.split(",") if n]
    unknown = [n for n in names if n not in BARE and (n not in PROXIES or n == "direct")]
    if unknown:
        parser.error(f"unknown proxies: {', '.join(unknown)}")
    limit = raise_nofile()
    if limit < args.connections + 256:
        parser.error(f"open-file limit {limit} is too low for {args.connections} connections")
    exit_on_sigterm()
    os.sched_setaffinity(0, {ORIGIN_CPU})

    results = {
        "date": dt.datetime.now().isoformat(timespec="seconds"),
        "connections": args.connections,
        "rounds": args.rounds,
        "python": sys.version.split()[0],
        "nofile": limit,
        "proxies": {},
    }
    print(f"idle: {args.connections} idle keep-alive clients per proxy", flush=True)
    with tempfile.TemporaryDirectory(prefix="pellix-idle-") as tmpdir:
        tmp = Path(tmpdir)
        origin = start_origin(tmp)
        try:
            for name in names:
                try:
                    r = measure(
                        name, tmp, origin, args.connections, args.settle, max(1, args.rounds)
                    )
                except Exception as exc:
                    r = {
                        "description": describe(name),
                        "status": "unavailable",
                        "error": str(exc).strip(),
                    }
                    print(f"  {name:15} unavailable: {str(exc).splitlines()[0]}", flush=True)
                else:
                    per = r["kib_per_connection"]
                    failed = f"  failed {r['failed']} ({r['first_failure']})" if r["failed"] else ""
                    print(
                        f"  {name:15} {per if per is not None else float('nan'):6.2f} KiB/conn  "
                        f"RSS {r['rss_before_kib'] / 1024:6.1f} -> {r['rss_kib'] / 1024:6.1f} MiB"
                        f" (after close {r['rss_after_close_kib'] / 1024:.1f})  held {r['held_open']}"
                        f"/{args.connections}  fds {r['proxy_fds']}  opened in {r['open_seconds']} s"
                        f"{failed}",
                        flush=True,
                    )
                    for i, later in enumerate(r["later_rounds"], 2):
                        print(
                            f"  {'':15} round {i}: RSS held {later['rss_kib'] / 1024:6.1f} MiB, "
                            f"after close {later['rss_after_close_kib'] / 1024:.1f} MiB",
                            flush=True,
                        )
                results["proxies"][name] = r
        finally:
            origin.proc.stop()
    for name, bound in (
        ("pellix-native-asyncio", 1.5),
        ("pellix-native-uvloop", 1.5),
        ("pellix-asyncio", 8),
        ("pellix-uvloop", 8),
    ):
        per = results["proxies"].get(name, {}).get("kib_per_connection")
        if per is not None:
            print(
                f"target: {name} <= {bound:g} KiB per idle connection: {per:.2f} KiB, "
                f"{'met' if per <= bound else 'NOT met'}"
            )
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / f"{report.free_stem(args.out, dt.date.today().isoformat() + '-idle')}.json"
    path.write_text(json.dumps(results, indent=1) + "\n")
    print(f"results: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
