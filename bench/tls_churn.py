"""CPU of the proxy per TLS connection: handshake, one GET, a close with
close_notify, one connection after the other. The proxy serves TLS with a
self-signed P-256 certificate in front of the demo origin (its own
process); the proxy's user + system CPU over CONNECTIONS connections (after
a warm-up) is divided by their number. Errors are the proxy's log lines
that report a failed connection ("Fatal error", "Traceback").

    PYTHONPATH=src .venv/bin/python bench/tls_churn.py [--connections N] [--runs R] \
        [--loops asyncio,uvloop] [--ios native,loop] [--builds after=src,before=/tmp/base/src]

Each build is a source tree pellix is imported from; `--ios` the TLS layers
(`native`: the reactor's, `loop`: the loop's ssl transport); runs alternate
between builds and layers. Prints one line per run and a Markdown table of the medians.
"""

from __future__ import annotations

import argparse
import itertools
import os
import pathlib
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
ORIGIN = (
    "import asyncio\nfrom pellix.edge.demo import start_origin\n"
    "async def main():\n    s = await start_origin('127.0.0.1', {port})\n"
    "    await asyncio.Event().wait()\nasyncio.run(main())\n"
)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port: int, proc: subprocess.Popen, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def certificate(where: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    cert, key = where / "edge.pem", where / "edge.key"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "1",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
        ],
        check=True,
        capture_output=True,
        timeout=60,
    )
    return cert, key


def one_connection(port: int, context: ssl.SSLContext) -> None:
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls = context.wrap_socket(raw, server_hostname="127.0.0.1")
    tls.sendall(b"GET / HTTP/1.1\r\nhost: bench\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended before the response")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(
        int(line.split(b":")[1])
        for line in head.lower().split(b"\r\n")
        if line.startswith(b"content-length:")
    )
    while len(body) < length:
        body += tls.recv(65536)
    try:
        tls.unwrap().close()
    except (OSError, ssl.SSLError):  # the proxy aborted instead of closing
        raw.close()


def run(
    build: str,
    src: str,
    loop: str,
    io: str,
    origin_port: int,
    cert,
    key,
    connections: int,
    tmp: pathlib.Path,
) -> dict:
    port = free_port()
    log = tmp / f"proxy-{build}-{loop}-{io}.log"
    env = dict(os.environ, PYTHONPATH=src)
    with open(log, "wb") as out:
        proxy = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "pellix.edge",
                "--upstream",
                f"127.0.0.1:{origin_port}",
                "--listen",
                f"127.0.0.1:{port}",
                "--tls-cert",
                str(cert),
                "--tls-key",
                str(key),
                "--loop",
                loop,
                "--io",
                io,
                "--pool",
                "4",
                "--log-level",
                "warning",
            ],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=out,
        )
    try:
        wait_port(port, proxy)
        context = ssl.create_default_context(cafile=str(cert))
        for _ in range(200):
            one_connection(port, context)
        before = cpu_seconds(proxy.pid)
        errors_before = log.read_text(errors="replace").count("Fatal error")
        started = time.monotonic()
        for _ in range(connections):
            one_connection(port, context)
        took = time.monotonic() - started
        cpu = cpu_seconds(proxy.pid) - before
        text = log.read_text(errors="replace")
    finally:
        proxy.terminate()
        proxy.wait(10)
    return {
        "build": build,
        "loop": loop,
        "io": io,
        "us": cpu / connections * 1e6,
        "errors": text.count("Fatal error") - errors_before,
        "per_s": connections / took,
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--loops", default="asyncio,uvloop")
    parser.add_argument("--ios", default="native")
    parser.add_argument("--builds", default=f"after={ROOT / 'src'}")
    args = parser.parse_args(argv[1:])
    builds = [b.split("=", 1) for b in args.builds.split(",")]
    results = []
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = pathlib.Path(tmp_name)
        cert, key = certificate(tmp)
        origin_port = free_port()
        origin = subprocess.Popen(
            [sys.executable, "-c", ORIGIN.format(port=origin_port)],
            env=dict(os.environ, PYTHONPATH=builds[0][1]),
        )
        try:
            wait_port(origin_port, origin)
            for _ in range(args.runs):
                for loop, io, (build, src) in itertools.product(
                    args.loops.split(","), args.ios.split(","), builds
                ):
                    r = run(build, src, loop, io, origin_port, cert, key, args.connections, tmp)
                    print(
                        f"{r['build']:8} {r['loop']:8} {r['io']:6} "
                        f"{r['us']:7.0f} us CPU/connection  "
                        f"{r['errors']:5} errors  {r['per_s']:6.0f} connections/s",
                        flush=True,
                    )
                    results.append(r)
        finally:
            origin.terminate()
            origin.wait(10)
    print("\n| loop | io | build | us CPU per connection (median, range) | errors per run |")
    print("| --- | --- | --- | --- | --- |")
    for loop, io, (build, _) in itertools.product(
        args.loops.split(","), args.ios.split(","), builds
    ):
        mine = [r for r in results if (r["loop"], r["io"], r["build"]) == (loop, io, build)]
        us = [r["us"] for r in mine]
        print(
            f"| {loop} | {io} | {build} | {statistics.median(us):.0f} "
            f"({min(us):.0f}-{max(us):.0f}) | {max(r['errors'] for r in mine)} |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
