"""Processes and clients for the pellix.edge end-to-end tests.

Every process started here is ended by its own pid when the test is done;
every wait is bounded.
"""

from __future__ import annotations

import contextlib
import fcntl
import http.client
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator, Sequence

ROOT = pathlib.Path(__file__).resolve().parents[2]
NGINX = "/usr/sbin/nginx"


# Ports handed to processes that bind them later are reserved for as long as
# this process lives: one lock file per port, shared by every test process of
# the machine (other pytest workers, other runs of the suite).
_PORT_LOCKS = pathlib.Path("/tmp/pellix-test-ports")
_reserved: list[int] = []  # lock descriptors held until this process exits


def _ephemeral_low() -> int:
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def reserve_port(low: int, high: int) -> int:
    """A loopback port in [low, high) that nothing binds now and that no other
    test process of this machine is given until this one exits."""
    _PORT_LOCKS.mkdir(mode=0o1777, exist_ok=True)
    ports = list(range(low, high))
    random.shuffle(ports)
    for port in ports:
        fd = os.open(_PORT_LOCKS / str(port), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            with socket.socket() as sock:
                sock.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)  # bound by something that takes no reservation
            continue
        _reserved.append(fd)
        return port
    raise RuntimeError(f"no free port in [{low}, {high})")


def free_port() -> int:
    """A port for a process to bind later. It is never one of the kernel's
    ephemeral ports: those go to every connect() and bind to port 0 on the
    machine, and one taken in the meantime would be served by a stranger."""
    low = _ephemeral_low()
    return reserve_port(max(1024, low - 16384), low)


@contextlib.contextmanager
def refusing_port() -> Iterator[int]:
    """A loopback port that refuses connections for as long as the block
    lasts: bound and never listening, so no other test can take it."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


def logged_ports(process: Process, pattern: str) -> list[int]:
    """The ports in the lines of `process`'s log that match `pattern` (one group, the
    port), in log order. A process given port 0 picks its own and reports it there."""
    return [int(port) for port in re.findall(pattern, process.output())]


def wait_listening(
    port: int,
    *,
    timeout: float = 15.0,
    proc: subprocess.Popen[bytes] | None = None,
    host: str = "127.0.0.1",
) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


def wait_refused(port: int, *, timeout: float = 15.0) -> None:
    """Returns once a connect to the port is refused: nothing listens there.

    A listener that closes resets the connections still in its accept queue,
    so a connect may complete its handshake and then be reset: the port is
    going away, not yet gone. Only a refusal shows it gone; a reset is looked
    at again at once, anything else is an error."""
    deadline = time.monotonic() + timeout
    seen = "accepts"
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                pass
        except ConnectionRefusedError:
            return
        except ConnectionResetError:
            seen = "resets"
            continue
        seen = "accepts"
        time.sleep(0.05)
    raise TimeoutError(f"127.0.0.1:{port} still {seen}")


def wait_for(predicate, *, timeout: float = 15.0, interval: float = 0.05, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


def env() -> dict[str, str]:
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "src"), *filter(None, [environment.get("PYTHONPATH")])]
    )
    environment["PYTHONUNBUFFERED"] = "1"
    return environment


class Process:
    """A child process with its stderr in a file, ended by pid on stop()."""

    def __init__(self, args: Sequence[str], log: pathlib.Path) -> None:
        self.log_path = log
        self._log = open(log, "wb")
        self.proc = subprocess.Popen(
            list(args),
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=env(),
            cwd=str(ROOT),
        )
        self.pid = self.proc.pid

    def output(self) -> str:
        return self.log_path.read_text(errors="replace")

    def signal(self, signum: int) -> None:
        if self.proc.poll() is None:
            os.kill(self.pid, signum)

    def wait(self, timeout: float = 30.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()


def start_origin(port: int, tmp: pathlib.Path, name: str = "origin") -> Process:
    process = Process(
        [sys.executable, "-m", "pellix.edge.demo", "--port", str(port)], tmp / f"{name}.log"
    )
    wait_listening(port, proc=process.proc)
    return process


def start_edge(
    args: Sequence[str],
    tmp: pathlib.Path,
    *,
    port: int | None = None,
    name: str = "edge",
    wait: bool = True,
) -> Process:
    process = Process([sys.executable, "-m", "pellix.edge", *args], tmp / f"{name}.log")
    if wait and port is not None:
        try:
            wait_listening(port, proc=process.proc)
        except Exception:
            process.stop()
            raise RuntimeError(f"pellix-edge did not start:\n{process.output()}") from None
    return process


def start_logged_edge(
    tmp: pathlib.Path, io: str, *extra: str, listen: str = ""
) -> tuple[int, pathlib.Path, Process, Process]:
    """A demo origin and pellix-edge before it on loopback, one pooled
    connection, an access log in `tmp`: (edge port, log path, edge, origin).
    `listen` follows the listen address (",proxy-protocol"); `extra` are more
    flags."""
    origin_port, edge_port = free_port(), free_port()
    origin = start_origin(origin_port, tmp)
    log = tmp / "access.log"
    process = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}{listen}",
            "--pool",
            "1",
            "--access-log",
            str(log),
            "--io",
            io,
            *extra,
        ],
        tmp,
        port=edge_port,
    )
    return edge_port, log, process, origin


def request(
    port: int,
    method: str = "GET",
    path: str = "/",
    body: bytes | None = None,
    headers: dict[str, str] | None = None,
) -> tuple[int, dict[str, str], bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


class KeepAliveLoad(threading.Thread):
    """GET requests one after the other on a keep-alive connection (http.client),
    opened again whenever the proxy closed it after a response, until stopped
    or `limit` requests were sent. Every answer is recorded with its time;
    every request without an answer is a failure. With `refused_ends`, a
    refused connect ends the loop (the server stopped listening) instead."""

    def __init__(
        self, port: int, path: str = "/", *, limit: int = 20000, refused_ends: bool = False
    ) -> None:
        super().__init__(daemon=True)
        self.port, self.path, self.limit, self.refused_ends = port, path, limit, refused_ends
        self.stopped = threading.Event()
        self.answers: list[tuple[float, int, bytes]] = []
        self.failures: list[str] = []
        self.connections = 0

    def run(self) -> None:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            for _ in range(self.limit):
                if self.stopped.is_set():
                    break
                if conn.sock is None:
                    try:
                        conn.connect()
                    except ConnectionRefusedError as exc:
                        if self.refused_ends:
                            break
                        self.failures.append(repr(exc))
                        time.sleep(0.01)
                        continue
                    self.connections += 1
                try:
                    conn.request("GET", self.path)
                    response = conn.getresponse()
                    body = response.read()
                except (OSError, http.client.HTTPException) as exc:
                    self.failures.append(repr(exc))
                    conn.close()
                    continue
                self.answers.append((time.monotonic(), response.status, body))
        finally:
            conn.close()


def nginx_available() -> bool:
    return os.access(NGINX, os.X_OK)


NGINX_PROCESS = """
daemon off;
master_process off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 256; }}
"""
"""The top of an nginx configuration (a str.format template of {tmp}): one
process in the foreground, its files in the test's directory."""

NGINX_TEMP_PATHS = """    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
"""
"""The lines of an http block that keep nginx's temporary files in {tmp}."""

NGINX_CONF = (
    NGINX_PROCESS
    + """http {{
    access_log off;
"""
    + NGINX_TEMP_PATHS
    + """    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/www;
        location = /post {{ return 200 "posted\\n"; }}
        location = /hello {{ return 200 "hello from nginx\\n"; }}
    }}
}}
"""
)


def start_nginx(port: int, tmp: pathlib.Path) -> Process:
    www = tmp / "www"
    www.mkdir(exist_ok=True)
    (www / "index.html").write_text("<h1>nginx behind pellix</h1>\n")
    (www / "big.bin").write_bytes(bytes(range(256)) * 4096)  # 1 MiB
    conf = tmp / "nginx.conf"
    conf.write_text(NGINX_CONF.format(tmp=tmp, port=port))
    process = Process(
        [NGINX, "-c", str(conf), "-p", str(tmp), "-e", str(tmp / "nginx-error.log")],
        tmp / "nginx.log",
    )
    wait_listening(port, proc=process.proc)
    return process


def curl_available() -> bool:
    return shutil.which("curl") is not None
