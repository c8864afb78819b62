"""The origin and the proxies under test: their configurations and how each is started.

Pinning is the same for every proxy: the proxy runs on PROXY_CPU, the origin and the
load generator share ORIGIN_CPU. Every server listens on 127.0.0.1 only.
"""

from __future__ import annotations

import os
import resource
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from procs import LOOPBACK, Proc, children, free_port, wait_http

PROXY_CPU = 1
ORIGIN_CPU = 0
REPO = Path(__file__).resolve().parent.parent
SMALL_BODY = b"hello, world\n"  # 13 bytes
FILES = {"/1m": 1 << 20, "/100m": 100 << 20}


def taskset(cpu: int, argv: list[str]) -> list[str]:
    return ["taskset", "-c", str(cpu), *argv]


def nofile() -> int:
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def nginx_common(tmp: Path, name: str) -> str:
    temp = tmp / f"{name}-temp"
    temp.mkdir(exist_ok=True)
    return f"""
worker_processes 1;
daemon off;
pid {tmp}/{name}.pid;
error_log {tmp}/{name}-error.log warn;
worker_rlimit_nofile {nofile()};
events {{ worker_connections {nofile() - 64}; multi_accept on; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 3600s;
    client_max_body_size 0;
    default_type application/octet-stream;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
"""


def nginx_argv(tmp: Path, name: str, conf: str) -> list[str]:
    path = tmp / f"{name}.conf"
    path.write_text(conf)
    return ["nginx", "-p", str(tmp), "-e", str(tmp / f"{name}-error.log"), "-c", str(path)]


def make_docroot(tmp: Path) -> Path:
    root = tmp / "www"
    root.mkdir(exist_ok=True)
    block = os.urandom(1 << 20)
    for path, size in FILES.items():
        with open(root / path.lstrip("/"), "wb") as out:
            for _ in range(size // len(block)):
                out.write(block)
    # nginx workers run as an unprivileged user when the master is root.
    for p in (tmp, root):
        p.chmod(0o755)
    for p in root.iterdir():
        p.chmod(0o644)
    return root


@dataclass
class Running:
    name: str
    port: int
    proc: Proc
    measured_pid: int  # the process that does the work (nginx: its one worker)


def nginx_worker(proc: Proc, timeout: float = 5.0) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kids = children(proc.pid)
        if kids:
            return kids[0]
        time.sleep(0.05)
    raise RuntimeError("nginx started no worker")


def start_origin(tmp: Path) -> Running:
    root = make_docroot(tmp)
    port = free_port()
    conf = (
        nginx_common(tmp, "origin")
        + f"""
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
        root {root};
        location = /small {{
            default_type text/plain;
            return 200 "{SMALL_BODY.decode().rstrip()}\\n";
        }}
        # Uploads: the body is read and discarded; the answer is the small one.
        location = /upload {{
            default_type text/plain;
            return 200 "{SMALL_BODY.decode().rstrip()}\\n";
        }}
        location / {{ }}
    }}
}}
"""
    )
    proc = Proc("origin", taskset(ORIGIN_CPU, nginx_argv(tmp, "origin", conf)), tmp / "origin.log")
    proc.wait_port(port)
    wait_http(proc, port, "/small", len(SMALL_BODY))
    return Running("origin", port, proc, nginx_worker(proc))


def start_nginx_proxy(tmp: Path, origin: int, port: int) -> tuple[Proc, callable]:
    conf = (
        nginx_common(tmp, "nginx")
        + f"""
    upstream origin {{
        server {LOOPBACK}:{origin};
        keepalive 128;
        keepalive_requests 1000000;
        keepalive_timeout 3600s;
    }}
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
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
    return proc, nginx_worker


def haproxy_starter(*options: str, name: str = "haproxy"):
    """A starter of HAProxy with `options` added to its defaults section
    (e.g. "option splice-auto")."""

    def start(tmp: Path, origin: int, port: int) -> tuple[Proc, callable]:
        return start_haproxy(tmp, origin, port, options=options, name=name)

    return start


def start_haproxy(
    tmp: Path, origin: int, port: int, *, options=(), name: str = "haproxy"
) -> tuple[Proc, callable]:
    extra = "".join(f"\n    {option}" for option in options)
    conf = f"""
global
    nbthread 1
    # Room for the 10,000 idle clients of idle_memory.py. HAProxy reserves a server-side
    # descriptor per client; without strict limits it only warns when the open-file limit
    # is lower than that reservation (idle keep-alive clients hold no server connection).
    maxconn 10100
    no strict-limits
defaults
    mode http
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout http-keep-alive 1h{extra}
frontend fe
    bind {LOOPBACK}:{port}
    default_backend be
backend be
    http-reuse always
    server origin {LOOPBACK}:{origin} maxconn 10000
"""
    path = tmp / f"{name}.cfg"
    path.write_text(conf)
    argv = ["haproxy", "-f", str(path), "-db"]
    proc = Proc(name, taskset(PROXY_CPU, argv), tmp / f"{name}.log")
    return proc, lambda p: p.pid


def python_env(src: Path | None = None) -> dict:
    """The environment of a Python process run from `src` (this checkout's by default)."""
    env = dict(os.environ)
    src = str(src or REPO / "src")
    env["PYTHONPATH"] = src + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


# Pre-warmed origin connections of pellix. Clients beyond this many in flight wait in the
# origin's queue; nginx (keepalive 128) and HAProxy open more connections on demand instead.
PELLIX_POOL = int(os.environ.get("BENCH_PELLIX_POOL", "64"))


def start_pellix(loop: str, io: str = "loop", *, extra=(), src: Path | None = None, name=None):
    """A starter of pellix-edge on `loop` with `io`, `extra` flags added, run
    from the package in `src` (this checkout's by default)."""
    name = name or (f"pellix-{loop}" if io == "loop" else f"pellix-{io}-{loop}")

    def start(tmp: Path, origin: int, port: int) -> tuple[Proc, callable]:
        argv = [
            sys.executable,
            "-m",
            "pellix.edge",
            "--listen",
            f"{LOOPBACK}:{port}",
            "--upstream",
            f"{LOOPBACK}:{origin}",
            "--loop",
            loop,
            "--io",
            io,
            "--pool",
            str(PELLIX_POOL),
            "--backlog",
            "4096",
            "--drain-timeout",
            "1",
            "--log-level",
            "warning",
            *extra,
        ]
        env = python_env(src)
        proc = Proc(name, taskset(PROXY_CPU, argv), tmp / f"{name}.log", env=env, cwd=REPO)
        return proc, lambda p: p.pid

    return start


def start_plain(tmp: Path, origin: int, port: int) -> tuple[Proc, callable]:
    argv = [
        sys.executable,
        str(REPO / "bench" / "plain_proxy.py"),
        "--listen",
        f"{LOOPBACK}:{port}",
        "--upstream",
        f"{LOOPBACK}:{origin}",
    ]
    proc = Proc("plain", taskset(PROXY_CPU, argv), tmp / "plain.log", env=python_env(), cwd=REPO)
    return proc, lambda p: p.pid


# name -> (starter, description). "direct" is the origin itself, measured without a proxy.
PROXIES = {
    "pellix-native-asyncio": (
        start_pellix("asyncio", "native"),
        "pellix.edge, sockets on the native reactor, default asyncio loop",
    ),
    "pellix-native-uvloop": (
        start_pellix("uvloop", "native"),
        "pellix.edge, sockets on the native reactor, uvloop",
    ),
    "pellix-asyncio": (
        start_pellix("asyncio"),
        "pellix.edge on the default asyncio loop's transports (--io loop)",
    ),
    "pellix-uvloop": (start_pellix("uvloop"), "pellix.edge on uvloop's transports (--io loop)"),
    "nginx": (start_nginx_proxy, "nginx reverse proxy, 1 worker, upstream keepalive, HTTP/1.1"),
    "haproxy": (start_haproxy, "HAProxy, 1 thread, http-reuse always"),
    "plain": (start_plain, "bench/plain_proxy.py, stdlib asyncio streams (the floor)"),
    "direct": (None, "the origin itself, no proxy (the ceiling)"),
}


def start_proxy(name: str, tmp: Path, origin: Running, proxies: dict | None = None) -> Running:
    """Starts one proxy of `proxies` (PROXIES by default) in front of the origin and
    waits until it relays both body kinds."""
    if name == "direct":
        return origin
    starter, _ = (proxies or PROXIES)[name]
    port = free_port()
    proc, measured = starter(tmp, origin.port, port)
    try:
        proc.wait_port(port, timeout=20)
        wait_http(proc, port, "/small", len(SMALL_BODY), timeout=20)
        wait_http(proc, port, "/1m", FILES["/1m"])
        return Running(name, port, proc, measured(proc))
    except BaseException:
        proc.stop()
        raise
