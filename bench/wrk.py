"""Runs wrk against one URL on loopback and returns its summary as a dict."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

from procs import LOOPBACK

SCRIPT = Path(__file__).resolve().parent / "report.lua"


def run_wrk(
    port: int,
    path: str,
    connections: int,
    duration: float,
    cpu: int,
    timeout: float = 30.0,
    scheme: str = "http",
    headers: tuple[str, ...] = (),
) -> dict:
    """One wrk run with one thread (wrk shares its core with the origin);
    `headers` are added to every request ("Connection: close": one request
    per connection)."""
    if not path.startswith("/"):
        raise ValueError(path)
    url = f"{scheme}://{LOOPBACK}:{port}{path}"
    seconds = max(1, round(duration))  # wrk takes whole seconds
    argv = [
        "taskset",
        "-c",
        str(cpu),
        "wrk",
        "-t1",
        f"-c{connections}",
        f"-d{seconds}s",
        f"--timeout={timeout:g}s",
        "--latency",
        *(arg for header in headers for arg in ("-H", header)),
        "-s",
        str(SCRIPT),
        url,
    ]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + timeout + 30)
    line = next((out for out in done.stdout.splitlines() if out.startswith("WRK_JSON ")), None)
    if done.returncode != 0 or line is None:
        raise RuntimeError(
            f"wrk failed ({done.returncode}): {done.stderr.strip() or done.stdout[-500:]}"
        )
    raw = json.loads(line.split(" ", 1)[1])
    seconds = raw["duration_us"] / 1e6
    return {
        "requests": raw["requests"],
        "seconds": seconds,
        "bytes": raw["bytes"],
        "rps": raw["requests"] / seconds if seconds else 0.0,
        "mib_per_s": raw["bytes"] / seconds / (1 << 20) if seconds else 0.0,
        "latency_us": raw["latency_us"],
        "errors": raw["errors"],
        "wrk_text": done.stdout.split("WRK_JSON", 1)[0].strip(),
    }
