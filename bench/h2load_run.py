"""Runs h2load (nghttp2-client) against one URL on loopback and returns its summary."""

from __future__ import annotations

import re
import resource
import subprocess

UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def h2load_argv(
    url: str,
    *,
    connections: int,
    streams: int,
    cpus: str,
    seconds: float | None = None,
    requests: int | None = None,
) -> list[str]:
    """One h2load thread per listed CPU, offering only h2 by ALPN (a server that
    cannot speak it fails the run instead of being measured over HTTP/1.1)."""
    threads = len(cpus.split(","))
    argv = ["taskset", "-c", cpus, "h2load", "--npn-list=h2", f"-t{threads}"]
    argv += [f"-c{max(connections, threads)}", f"-m{streams}"]
    if seconds is not None:
        argv.append(f"-D{max(1, round(seconds))}")  # h2load takes whole seconds
    else:
        argv.append(f"-n{requests or 1}")
    return [*argv, url]


def parse(out: str) -> dict:
    """The figures of one h2load report (raises when it has none)."""
    finished = re.search(r"^finished in ([\d.]+)(us|ms|s),", out, re.M)
    counts = re.search(
        r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
        r"(\d+) failed, (\d+) errored, (\d+) timeout",
        out,
        re.M,
    )
    status = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out, re.M)
    traffic = re.search(r"^traffic: .*?\((\d+)\) total, .*\((\d+)\) data", out, re.M)
    protocol = re.search(r"^Application protocol: (\S+)", out, re.M)
    tls = re.search(r"^TLS Protocol: (\S+)\nCipher: (\S+)", out, re.M)
    if not (finished and counts and status and traffic):
        raise RuntimeError(f"h2load printed no report: {out[-600:]!r}")
    seconds = float(finished[1]) * UNITS[finished[2]]
    ok = int(status[1])
    return {
        "seconds": seconds,
        "requests": ok,
        "failed": int(counts[5]) + int(counts[6]) + int(counts[7]),
        "non_2xx": int(status[2]) + int(status[3]) + int(status[4]),
        "rps": ok / seconds if seconds else 0.0,
        "bytes": int(traffic[2]),
        "mib_per_s": int(traffic[2]) / seconds / (1 << 20) if seconds else 0.0,
        "protocol": protocol[1] if protocol else None,
        "tls": f"{tls[1]} {tls[2]}" if tls else None,
    }


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_h2load(url: str, *, timeout: float = 120.0, **options) -> dict:
    """One h2load run; its report, which must say the run spoke h2, and
    h2load's own CPU over the run (near 1 per thread: the client was the limit)."""
    before = children_cpu()
    done = subprocess.run(
        h2load_argv(url, **options), capture_output=True, text=True, timeout=timeout
    )
    report = parse(done.stdout)
    if report["protocol"] not in ("h2", "h2c"):
        raise RuntimeError(f"h2load spoke {report['protocol']!r}, not h2: {done.stdout[-400:]!r}")
    report["client_cpu"] = (
        (children_cpu() - before) / report["seconds"] if report["seconds"] else 0.0
    )
    return report
