"""What the time-outs cost: one sweep over many idle connections, and the
clock read per receive on the request path.

    PYTHONPATH=src .venv/bin/python bench/timeouts_cost.py [--connections 10000] [--wrk]

Without --wrk everything runs in this process on stand-in transports
(writes go nowhere), so the figures are the native code's own cost, without
sockets:

- sweep: UpstreamTable's periodic sweep, called directly, over N idle client
  connections and over N idle pooled origin connections (nothing expires, so
  this is the steady cost paid once per period);
- exchange: one small GET and its 13-byte response through EdgeProtocol and
  UpstreamConnection (two receives, one on each side), with every production
  setting off and with all of them on. The difference is the clock reads and
  time stamps the time-outs add per exchange.

With --curl, curl uploads 2 MiB (it sends Expect: 100-continue for that)
through pellix-edge to the demo origin's /echo, with --expect-continue and
with --no-expect-continue.

With --wrk, the small-request benchmark end to end: wrk (16 connections)
against two pellix-edge processes (uvloop, pool 16) in front of one nginx
origin (`/small`, a 13-byte body), one with the host's production defaults
and one with all of them off. Needs wrk and nginx.

Runs of the two settings alternate and the best of each is kept, so that a
burst of other load on the machine does not land on one side only.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable

ON = {
    "header_timeout": 60.0,
    "body_timeout": 60.0,
    "idle_timeout": 75.0,
    "response_timeout": 60.0,
    "upstream_idle_timeout": 50.0,
    "retry_idempotent": True,
    "expect_continue": True,
}
REQUEST = b"GET /small HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n"
RESPONSE = (
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n"
)


class Sink:
    """A transport that takes everything and does nothing."""

    def write(self, data):
        pass

    def close(self):
        pass

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass

    def get_extra_info(self, name, default=None):
        return ("127.0.0.1", 40000) if name == "peername" else default


class Handle:
    def __init__(self, callback):
        self.callback = callback

    def cancel(self):
        pass


class Loop:
    """call_later only; keeps the last armed callback."""

    def __init__(self):
        self.armed = None

    def call_later(self, delay, callback, *args):
        self.armed = Handle(callback)
        return self.armed


def table(loop, settings):
    return UpstreamTable([b"origin:80"], b"1.1 bench", b"http", loop=loop, **settings)


def sweep_cost(count: int, kind: str, rounds: int) -> float:
    """Seconds per sweep over `count` idle connections of one kind."""
    loop = Loop()
    t = table(loop, ON)
    keep = []
    for _ in range(count):
        proto = EdgeProtocol(t) if kind == "client" else UpstreamConnection(t, 0)
        proto.connection_made(Sink())
        keep.append(proto)
    best = float("inf")
    for _ in range(rounds):
        sweep = loop.armed.callback
        started = time.perf_counter()
        sweep()
        best = min(best, time.perf_counter() - started)
    assert t.stats()["connections"] == (count if kind == "upstream" else 0)
    t.close()
    return best


def exchange_cost(settings: dict, exchanges: int) -> float:
    """Seconds per exchange through one client and one origin connection."""
    t = table(Loop(), settings)
    client, conn = EdgeProtocol(t), UpstreamConnection(t, 0)
    client.connection_made(Sink())
    conn.connection_made(Sink())
    client_receive, origin_receive = client.data_received, conn.data_received
    started = time.perf_counter()
    for _ in range(exchanges):
        client_receive(REQUEST)
        origin_receive(RESPONSE)
    elapsed = time.perf_counter() - started
    assert t.stats()["requests"] == exchanges
    t.close()
    return elapsed / exchanges


# ---- end to end with wrk ---------------------------------------------------

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /small {{ return 200 "hello, world\\n"; }}
    }}
}}
"""
OFF_FLAGS = [
    "--header-timeout",
    "0",
    "--body-timeout",
    "0",
    "--idle-timeout",
    "0",
    "--response-timeout",
    "0",
    "--upstream-idle-timeout",
    "0",
    "--no-retry-idempotent",
    "--no-expect-continue",
]


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_port(port: int) -> None:
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.5):
            return
        time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port}")


def wrk(port: int, seconds: int) -> float:
    out = subprocess.run(
        ["wrk", "-t1", "-c16", f"-d{seconds}s", f"http://127.0.0.1:{port}/small"],
        capture_output=True,
        text=True,
        timeout=seconds + 30,
        check=True,
    ).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def wrk_compare(rounds: int, seconds: int) -> None:
    procs: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            origin = free_port()
            (pathlib.Path(tmp) / "nginx.conf").write_text(NGINX_CONF.format(d=tmp, port=origin))
            procs.append(
                subprocess.Popen(
                    ["nginx", "-p", tmp, "-e", f"{tmp}/error.log", "-c", f"{tmp}/nginx.conf"]
                )
            )
            wait_port(origin)
            ports = {}
            for name, flags in (("defaults", []), ("off", OFF_FLAGS)):
                proc, ports[name] = start_edge(origin, flags)
                procs.append(proc)
            for port in ports.values():
                wrk(port, 1)  # warm up
            results: dict[str, list[float]] = {name: [] for name in ports}
            for i in range(rounds):
                order = list(ports) if i % 2 == 0 else list(reversed(ports))
                for name in order:
                    results[name].append(wrk(ports[name], seconds))
        finally:
            for proc in reversed(procs):
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
    best = {name: max(values) for name, values in results.items()}
    for name, values in results.items():
        print(
            f"wrk -c16 /small, {name:8}: best {best[name]:.0f} req/s, "
            f"runs {', '.join(f'{v:.0f}' for v in values)}"
        )
    print(f"defaults vs off: {(best['defaults'] / best['off'] - 1) * 100:+.1f} %")


def start_edge(origin: int, flags: list[str]) -> tuple[subprocess.Popen, int]:
    port = free_port()
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "pellix.edge",
            "--loop",
            "uvloop",
            "--pool",
            "16",
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            f"127.0.0.1:{port}",
            "--log-level",
            "warning",
            *flags,
        ],
        env=os.environ,
    )
    wait_port(port)
    return proc, port


def curl_compare(rounds: int) -> None:
    procs: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory() as tmp:
        payload = pathlib.Path(tmp) / "upload.bin"
        payload.write_bytes(bytes(range(256)) * (2 * 1024 * 1024 // 256))
        try:
            origin = free_port()
            procs.append(
                subprocess.Popen(
                    [sys.executable, "-m", "pellix.edge.demo", "--port", str(origin)],
                    env=os.environ,
                )
            )
            wait_port(origin)
            ports = {}
            for name, flags in (("on", ["--expect-continue"]), ("off", ["--no-expect-continue"])):
                proc, ports[name] = start_edge(origin, flags)
                procs.append(proc)
            results: dict[str, list[float]] = {name: [] for name in ports}
            for _ in range(rounds):
                for name, port in ports.items():
                    out = subprocess.run(
                        [
                            "curl",
                            "-sS",
                            "--data-binary",
                            f"@{payload}",
                            "-o",
                            os.devnull,
                            "-w",
                            "%{time_total}",
                            f"http://127.0.0.1:{port}/echo",
                        ],
                        capture_output=True,
                        text=True,
                        timeout=60,
                        check=True,
                    ).stdout
                    results[name].append(float(out))
        finally:
            for proc in reversed(procs):
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
    for name, values in results.items():
        print(
            f"curl 2 MiB upload, expect_continue {name:3}: median "
            f"{statistics.median(values) * 1000:.0f} ms, runs "
            f"{', '.join(f'{v * 1000:.0f}' for v in values)} ms"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument("--sweeps", type=int, default=50)
    parser.add_argument("--exchanges", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--wrk", action="store_true", help="the end-to-end comparison only")
    parser.add_argument("--curl", action="store_true", help="the upload comparison only")
    parser.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    args = parser.parse_args()
    if args.wrk:
        wrk_compare(args.rounds, args.seconds)
        return
    if args.curl:
        curl_compare(args.rounds)
        return

    for kind in ("client", "upstream"):
        seconds = sweep_cost(args.connections, kind, args.sweeps)
        print(
            f"sweep over {args.connections} idle {kind} connections: "
            f"{seconds * 1e6:.0f} us ({seconds / args.connections * 1e9:.1f} ns each), "
            f"best of {args.sweeps}"
        )

    off, on = [], []
    for _ in range(args.rounds):
        off.append(exchange_cost({}, args.exchanges))
        on.append(exchange_cost(ON, args.exchanges))
    best_off, best_on = min(off), min(on)
    print(
        f"exchange, settings off: {best_off * 1e9:.0f} ns "
        f"(median {statistics.median(off) * 1e9:.0f})"
    )
    print(
        f"exchange, settings on:  {best_on * 1e9:.0f} ns (median {statistics.median(on) * 1e9:.0f})"
    )
    print(
        f"difference: {(best_on - best_off) * 1e9:+.0f} ns per exchange "
        f"({(best_on / best_off - 1) * 100:+.1f} %), two receives"
    )


if __name__ == "__main__":
    main()
