"""HTTP/2 to the clients of each proxy, HTTP/1.1 keep-alive to the nginx
origin of servers.py, beside nginx and HAProxy (bench/h2_peers.py):

- small responses over TLS (ALPN h2): `h2load -c 50 -m 10` on /small
  (13-byte body), requests per second and the proxy's CPU per request;
- the same in cleartext with prior knowledge (h2c);
- one 100 MiB download over h2 (TLS, `h2load -n 1 -c 1` on /100m): MiB/s
  and the proxy's CPU per MiB.

    PYTHONPATH=src .venv/bin/python bench/h2_load.py [--quick] [--rounds 3] \
        [--seconds 5] [--proxies nginx,haproxy,pellix-native-asyncio,...] \
        [--pellix-arg=--some-flag] [--pellix-src OTHER/src] [--cpus 1,0,2] \
        [--json bench/results/h2.json]

or `make bench-h2` (BENCH_H2_ARGS passes the options). Each proxy runs pinned
to one core, the origin to another, h2load to a third (--cpus; by default
servers.py's PROXY_CPU and ORIGIN_CPU, and CPU 2); all share one
certificate (ECDSA P-256, self-signed). Rounds alternate between the
proxies; the medians and their ratios to nginx are printed as a Markdown
table. A pellix build without h2 on a kind of listener gets a skipped row.

CPU is the measured process's user + system time from /proc/PID/stat over
the h2load run (its connection set-up included), divided by what it served.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import servers  # noqa: E402
from h2_peers import Tls, Unavailable, start, starters, url  # noqa: E402
from h2load_run import run_h2load  # noqa: E402
from procs import cpu_seconds, exit_on_sigterm, free_port, raise_nofile  # noqa: E402
from servers import FILES, start_origin  # noqa: E402
from tls_native import certificate  # noqa: E402

MIB = 1 << 20
# (result key, title) of the table's columns; a key's first word names the listener it
# was measured on (the download is over TLS).
COLUMNS = [
    ("tls_rps", "h2 TLS req/s"),
    ("tls_us", "CPU us/req"),
    ("h2c_rps", "h2c req/s"),
    ("h2c_us", "CPU us/req"),
    ("tls_download_mib_s", "100 MiB over h2, MiB/s"),
    ("tls_download_ms_per_mib", "CPU ms/MiB"),
]


def measured_cpu(pid: int, run) -> tuple[dict, float]:
    before = cpu_seconds(pid)
    report = run()
    return report, cpu_seconds(pid) - before


def small(port: int, pid: int, cleartext: bool, args) -> dict:
    """h2load -c C -m M on /small for --seconds, after a 1 s warm-up."""
    target = url(port, cleartext, "/small")
    options = {"connections": args.connections, "streams": args.streams, "cpus": args.client_cpus}
    run_h2load(target, seconds=1, **options)
    report, cpu = measured_cpu(pid, lambda: run_h2load(target, seconds=args.seconds, **options))
    return {
        "rps": report["rps"],
        "us": cpu / max(1, report["requests"]) * 1e6,
        "requests": report["requests"],
        "failed": report["failed"] + report["non_2xx"],
        "protocol": report["protocol"],
        "tls": report["tls"],
        "client_cpu": report["client_cpu"],
    }


def download(port: int, pid: int, args) -> dict:
    """--downloads GETs of /100m one after the other on one h2 connection."""
    target = url(port, False, "/100m")
    cpus = args.client_cpus.split(",")[0]
    report, cpu = measured_cpu(
        pid,
        lambda: run_h2load(
            target, connections=1, streams=1, requests=args.downloads, cpus=cpus, timeout=300
        ),
    )
    want = args.downloads * FILES["/100m"]
    if report["bytes"] != want or report["requests"] != args.downloads:
        raise RuntimeError(f"download: {report['requests']} answers, {report['bytes']} of {want} B")
    return {"mib_s": report["mib_per_s"], "ms_per_mib": cpu / (want / MIB) * 1e3}


def measure(name: str, starter, tmp: Path, origin: int, tls: Tls, cleartext: bool, args) -> dict:
    """One proxy on one kind of listener: its figures, or why it was skipped."""
    port = free_port()
    kind = "h2c" if cleartext else "tls"
    try:
        proc, pid = start(name, starter, tmp, origin, port, tls, cleartext)
    except Unavailable as why:
        return {"name": name, "kind": kind, "skipped": str(why)}
    try:
        out = {"name": name, "kind": kind, **small(port, pid, cleartext, args)}
        if not cleartext:
            out.update({f"download_{k}": v for k, v in download(port, pid, args).items()})
        return out
    finally:
        proc.stop()


def median_of(results: list[dict], name: str) -> dict:
    """The median of every column over the rounds of one proxy (absent when skipped)."""
    out: dict = {}
    for kind in ("tls", "h2c"):
        runs = [r for r in results if r["name"] == name and r["kind"] == kind and "rps" in r]
        if runs:
            out[f"{kind}_rps"] = statistics.median(r["rps"] for r in runs)
            out[f"{kind}_us"] = statistics.median(r["us"] for r in runs)
        if kind == "tls" and runs:
            out["tls_download_mib_s"] = statistics.median(r["download_mib_s"] for r in runs)
            out["tls_download_ms_per_mib"] = statistics.median(
                r["download_ms_per_mib"] for r in runs
            )
    return out


def cell(value: float | None, base: float | None, ratio: bool, skipped: bool) -> str:
    if value is None:
        return "skipped" if skipped else "-"
    text = f"{value:.0f}" if value >= 100 else f"{value:.2f}" if value < 10 else f"{value:.1f}"
    return text + (f" ({value / base:.2f}x)" if ratio and base else "")


def table(names: list[str], medians: dict, skipped: dict) -> str:
    """The medians by proxy, ratios to nginx; "skipped" where the build lacks
    that kind of listener, "-" where it was not measured."""
    base = medians.get("nginx", {})
    lines = [
        "| proxy | " + " | ".join(title for _, title in COLUMNS) + " |",
        "| --- |" + " --- |" * len(COLUMNS),
    ]
    for n in names:
        m = medians[n]
        cells = [
            cell(m.get(k), base.get(k), n != "nginx", (n, k.partition("_")[0]) in skipped)
            for k, _ in COLUMNS
        ]
        lines.append(f"| {n} | " + " | ".join(cells) + " |")
    notes = [
        f"- {n}, {listener}: skipped, pellix: {listener} not available in this build ({why})"
        for (n, kind), why in sorted(skipped.items())
        for listener in ["h2c" if kind == "h2c" else "h2"]
    ]
    return "\n".join(lines + ([""] + notes if notes else []))


def parse_args(argv: list[str]):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round of 2 s")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--streams", type=int, default=10, help="h2load -m")
    parser.add_argument("--downloads", type=int, default=1, help="100 MiB GETs per round")
    parser.add_argument(
        "--cpus",
        default=f"{servers.PROXY_CPU},{servers.ORIGIN_CPU},2",
        help="PROXY,ORIGIN,CLIENT[,CLIENT...]: the proxy's core, the origin's, h2load's "
        "(one thread each); other benchmarks take 1 and 0, so move off them when they run",
    )
    default = [n for n in starters() if n != "haproxy" or shutil.which("haproxy")]
    parser.add_argument("--proxies", default=",".join(default))
    parser.add_argument("--kinds", default="tls,h2c", help="listeners measured: tls, h2c")
    parser.add_argument("--pellix-arg", action="append", default=[], help="a flag for pellix")
    parser.add_argument(
        "--pellix-src", type=Path, help="measure the pellix package of another built tree's src/"
    )
    parser.add_argument("--json", type=Path, help="write the runs and medians here")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.seconds = 1, 2
    proxy, origin, *clients = args.cpus.split(",")
    if not clients:
        parser.error("--cpus needs PROXY,ORIGIN,CLIENT")
    servers.PROXY_CPU, servers.ORIGIN_CPU = int(proxy), int(origin)
    args.client_cpus = ",".join(clients)
    return args


def main(argv: list[str]) -> int:
    exit_on_sigterm()
    raise_nofile()
    if shutil.which("h2load") is None:
        print("h2load is not installed (tools/setup-system nghttp2-client)", file=sys.stderr)
        return 2
    args = parse_args(argv[1:])
    names = args.proxies.split(",")
    kinds = [k == "h2c" for k in ("tls", "h2c") if k in args.kinds.split(",")]
    in_flight = args.connections * args.streams
    table_of = starters(in_flight, tuple(args.pellix_arg), args.pellix_src)
    results: list[dict] = []
    skipped: dict[tuple[str, str], str] = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        tls = Tls(*certificate(tmp))
        origin = start_origin(tmp)
        try:
            for _ in range(args.rounds):
                for name in names:
                    for cleartext in kinds:
                        key = (name, "h2c" if cleartext else "tls")
                        if key in skipped:
                            continue
                        r = measure(name, table_of[name], tmp, origin.port, tls, cleartext, args)
                        results.append(r)
                        print(line(r), flush=True)
                        if "skipped" in r:
                            skipped[key] = r["skipped"]
        finally:
            origin.proc.stop()
    medians = {n: median_of(results, n) for n in names}
    print("\n" + table(names, medians, skipped))
    if args.json:
        record = {
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "cores": os.cpu_count(),
            "load_average": os.getloadavg(),
            "versions": versions(),
            "pinning": {
                "proxy": servers.PROXY_CPU,
                "origin": servers.ORIGIN_CPU,
                "h2load": args.client_cpus,
            },
            "args": {k: str(v) for k, v in vars(args).items()},
            "runs": results,
            "medians": medians,
        }
        args.json.write_text(json.dumps(record, indent=1) + "\n")
    return 0


def versions() -> dict[str, str]:
    """The first line each peer and the client print of their version."""
    out = {}
    for name, argv in (("nginx", ["nginx", "-v"]), ("haproxy", ["haproxy", "-v"])):
        if shutil.which(argv[0]):
            done = subprocess.run(argv, capture_output=True, text=True)
            out[name] = (done.stdout + done.stderr).strip().splitlines()[0]
    out["h2load"] = subprocess.run(
        ["h2load", "--version"], capture_output=True, text=True
    ).stdout.strip()
    out["python"] = sys.version.split()[0]
    return out


def line(r: dict) -> str:
    label = f"{r['name']:22} {r['kind']:4}"
    if "skipped" in r:
        listener = "h2c" if r["kind"] == "h2c" else "h2"
        return f"{label} skipped: pellix: {listener} not available in this build ({r['skipped']})"
    text = f"{label} {r['rps']:8.0f} req/s {r['us']:6.1f} us/req  failed {r['failed']}"
    text += f"  h2load CPU {r['client_cpu']:4.2f}"
    if "download_mib_s" in r:
        text += f"  100m {r['download_mib_s']:7.0f} MiB/s {r['download_ms_per_mib']:5.2f} ms/MiB"
    return text


if __name__ == "__main__":
    sys.exit(main(sys.argv))
