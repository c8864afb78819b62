"""The proxies of the HTTP/2 benchmark, each serving h2 to its clients and
HTTP/1.1 (keep-alive) to the nginx origin of servers.py: on a TLS listener
(ALPN h2) or on a cleartext one with prior knowledge (h2c).

Each proxy is pinned to servers.PROXY_CPU as it is when the proxy starts
(bench/h2_load.py's --cpus moves it). Every starter has the shape
start(tmp, origin, port, tls, cleartext) and returns the process and the pid
that does the work, once the listener answers a GET over h2. A pellix build that does not speak h2 on the listener asked
for raises Unavailable: its rows are skipped, not failed.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import servers
from procs import LOOPBACK, Proc
from servers import (
    PELLIX_POOL,
    nginx_argv,
    nginx_common,
    nginx_worker,
    python_env,
    taskset,
)

# Idle origin connections nginx keeps: more than the requests in flight
# (h2load -c 50 -m 10 has 500), so that none is closed after its response.
NGINX_KEEPALIVE = int(os.environ.get("BENCH_H2_NGINX_KEEPALIVE", "1024"))


class Unavailable(Exception):
    """This build of the proxy does not speak h2 on that kind of listener."""


@dataclass(frozen=True)
class Tls:
    cert: Path
    key: Path


def url(port: int, cleartext: bool, path: str) -> str:
    return f"{'http' if cleartext else 'https'}://{LOOPBACK}:{port}{path}"


def probe(port: int, cleartext: bool) -> tuple[int, str]:
    """curl's status code and HTTP version of one GET /small, asking for h2
    (by ALPN over TLS, by prior knowledge in cleartext)."""
    argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{http_version}"]
    argv += ["--max-time", "5", "--http2-prior-knowledge" if cleartext else "--http2", "-k"]
    done = subprocess.run([*argv, url(port, cleartext, "/small")], capture_output=True, text=True)
    code, _, version = done.stdout.partition(" ")
    return (int(code) if code.isdigit() else 0), version.strip()


def wait_h2(proc: Proc, port: int, cleartext: bool, timeout: float = 20.0) -> None:
    """Waits until the listener answers 200 over h2; Unavailable when it
    answers over another version."""
    proc.wait_port(port, timeout=timeout)
    deadline = time.monotonic() + timeout
    last = (0, "")
    while time.monotonic() < deadline:
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited:\n{proc.log_tail()}")
        last = probe(port, cleartext)
        if last[0] == 200:
            if last[1] != "2":
                raise Unavailable(f"answered over HTTP/{last[1]}")
            return
        time.sleep(0.1)
    raise RuntimeError(f"{proc.name}: GET /small over h2 never answered 200 (last {last})")


def start_nginx(tmp: Path, origin: int, port: int, tls: Tls, cleartext: bool):
    """nginx 1.22, one worker: `listen ... ssl http2` (or `listen ... http2`
    for prior knowledge), upstream keep-alive, no temp files for big bodies."""
    listen = f"{LOOPBACK}:{port} {'' if cleartext else 'ssl '}http2 backlog=4096"
    conf = (
        nginx_common(tmp, "nginx-h2")
        + f"""
    upstream origin {{
        server {LOOPBACK}:{origin};
        keepalive {NGINX_KEEPALIVE};
        keepalive_requests 1000000;
        keepalive_timeout 3600s;
    }}
    server {{
        listen {listen};
        ssl_certificate {tls.cert};
        ssl_certificate_key {tls.key};
        ssl_protocols TLSv1.2 TLSv1.3;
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
    argv = taskset(servers.PROXY_CPU, nginx_argv(tmp, "nginx-h2", conf))
    proc = Proc("nginx-h2", argv, tmp / "nginx-h2.log")
    return proc, nginx_worker


def start_haproxy(tmp: Path, origin: int, port: int, tls: Tls, cleartext: bool):
    """HAProxy 2.6, one thread: `bind ... ssl crt ... alpn h2,http/1.1` (the
    chain and key in one file) or `bind ... proto h2`; origin connections
    reused."""
    if cleartext:
        bind = f"bind {LOOPBACK}:{port} proto h2"
    else:
        bundle = tmp / "haproxy-h2.pem"
        bundle.write_bytes(tls.cert.read_bytes() + tls.key.read_bytes())
        bind = f"bind {LOOPBACK}:{port} ssl crt {bundle} alpn h2,http/1.1"
    conf = f"""
global
    nbthread 1
    maxconn 10100
    no strict-limits
    ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
    mode http
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout http-keep-alive 1h
frontend fe
    {bind}
    default_backend be
backend be
    http-reuse always
    server origin {LOOPBACK}:{origin} maxconn 10000
"""
    path = tmp / "haproxy-h2.cfg"
    path.write_text(conf)
    proc = Proc(
        "haproxy-h2",
        taskset(servers.PROXY_CPU, ["haproxy", "-f", str(path), "-db"]),
        tmp / "haproxy-h2.log",
    )
    return proc, lambda p: p.pid


def pellix_env(src: Path | None) -> dict:
    """The environment of a pellix process: the package from `src` (another
    tree's src/, built) before this tree's."""
    env = python_env()
    if src is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(src.resolve()), env["PYTHONPATH"]])
    return env


def start_pellix(loop: str, pool: int, extra: tuple[str, ...] = (), src: Path | None = None):
    """pellix-edge as bench/tls_native.py starts it (`--io native`): its TLS
    listener with the benchmark's certificate and `--http2` (ALPN h2 before
    http/1.1), or a cleartext listener flagged `,h2c`; `pool` pre-warmed
    origin connections; `extra` are more flags and `src` another tree's
    package (h2_load.py's --pellix-arg and --pellix-src). A build without
    either exits on its command line, which start() reports as Unavailable."""

    def start(tmp: Path, origin: int, port: int, tls: Tls, cleartext: bool):
        listen = f"{LOOPBACK}:{port}" + (",h2c" if cleartext else "")
        argv = [sys.executable, "-m", "pellix.edge", "--listen", listen]
        argv += ["--upstream", f"{LOOPBACK}:{origin}", "--loop", loop, "--io", "native"]
        argv += ["--pool", str(pool), "--backlog", "4096", "--log-level", "warning"]
        argv += ["--drain-timeout", "1"]
        if not cleartext:
            argv += ["--tls-cert", str(tls.cert), "--tls-key", str(tls.key), "--http2"]
        name = f"pellix-native-{loop}"
        argv = taskset(servers.PROXY_CPU, [*argv, *extra])
        return Proc(name, argv, tmp / f"{name}.log", env=pellix_env(src)), lambda p: p.pid

    return start


PELLIX = ("pellix-native-asyncio", "pellix-native-uvloop")


def starters(
    in_flight: int = PELLIX_POOL,
    pellix_extra: tuple[str, ...] = (),
    pellix_src: Path | None = None,
) -> dict:
    """The proxies by name. pellix gets a pre-warmed origin connection per
    request in flight (unless BENCH_PELLIX_POOL says otherwise), as nginx
    keeps NGINX_KEEPALIVE idle ones and HAProxy opens what it needs."""
    pool = int(os.environ.get("BENCH_PELLIX_POOL", in_flight))
    return {
        "nginx": start_nginx,
        "haproxy": start_haproxy,
        "pellix-native-asyncio": start_pellix("asyncio", pool, pellix_extra, pellix_src),
        "pellix-native-uvloop": start_pellix("uvloop", pool, pellix_extra, pellix_src),
    }


def start(name: str, starter, tmp: Path, origin: int, port: int, tls: Tls, cleartext: bool):
    """Starts one proxy and waits until it answers over h2: (process, pid).
    A pellix that exits on the listener option or answers over HTTP/1.1 is
    Unavailable; a peer that does either is a failure of the benchmark."""
    proc, measured = starter(tmp, origin, port, tls, cleartext)
    try:
        try:
            wait_h2(proc, port, cleartext)
        except Unavailable as exc:
            if name not in PELLIX:
                raise RuntimeError(f"{name} does not speak h2 here: {exc}") from exc
            raise
        except RuntimeError as exc:
            if name in PELLIX and not proc.alive():
                raise Unavailable(f"exited: {proc.log_tail(3)}") from exc
            raise
        return proc, measured(proc)
    except BaseException:
        proc.stop()
        raise
