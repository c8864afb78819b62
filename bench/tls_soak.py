"""10,000 TLS connections through one pellix-edge process with --io native,
ending in every way clients end them (close_notify, none, reset, resumed,
handshake refused by the client, plain HTTP on the TLS port, random bytes,
a ClientHello cut short),
then what is left: the proxy's open descriptors and resident memory against
the same after a warm-up of 1,000, and its TLS counters.

    PYTHONPATH=src .venv/bin/python bench/tls_soak.py [CONNECTIONS] [--loop uvloop]

Exits 1 when descriptors grew at all or memory by more than 8 MiB.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import json
import os
import pathlib
import random
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from tls_churn import ORIGIN, certificate, free_port, wait_port  # noqa: E402

RSS_BOUND = 8 << 20
MODES = [
    "close_notify",
    "no close_notify",
    "reset",
    "resumed",
    "refused",
    "plain",
    "random",
    "cut hello",
]


def client_hello(context: ssl.SSLContext) -> bytes:
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


REQUEST = b"GET / HTTP/1.1\r\nhost: soak\r\n\r\n"


def read_response(tls: ssl.SSLSocket) -> None:
    data = b""
    while b"hello" not in data:
        chunk = tls.recv(65536)
        if not chunk:
            raise RuntimeError(f"connection ended inside a response: {data!r}")
        data += chunk


def one(port: int, mode: str, context: ssl.SSLContext, strict: ssl.SSLContext, state: dict):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as clients that wait for answers do
    if mode in ("plain", "random", "cut hello"):
        if mode == "cut hello":
            hello = client_hello(context)
            raw.sendall(hello[: random.randrange(1, len(hello))])
        else:
            raw.sendall(REQUEST if mode == "plain" else random.randbytes(300))
        raw.shutdown(socket.SHUT_WR)
        while raw.recv(65536):
            pass
        raw.close()
        return
    if mode == "refused":
        try:
            strict.wrap_socket(raw, server_hostname="localhost")
        except ssl.SSLCertVerificationError:
            pass
        raw.close()
        return
    session = state.get("session") if mode == "resumed" else None
    tls = context.wrap_socket(raw, server_hostname="localhost", session=session)
    tls.sendall(REQUEST)
    read_response(tls)
    state["session"] = tls.session
    if mode in ("close_notify", "resumed"):
        tls.unwrap().close()
    elif mode == "reset":
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
    else:
        tls.close()


def batch(port: int, count: int, cert: pathlib.Path) -> None:
    context = ssl.create_default_context(cafile=str(cert))
    strict = ssl.create_default_context()
    modes = list(itertools.islice(itertools.cycle(MODES), count))

    def worker(chunk: list[str]) -> None:
        state: dict = {}
        for mode in chunk:
            one(port, mode, context, strict, state)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(worker, [modes[i::8] for i in range(8)]))


def probe(pid: int) -> tuple[int, int]:
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = next(
        int(line.split()[1]) << 10
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
        if line.startswith("VmRSS:")
    )
    return fds, rss


def settle(pid: int, fds_wanted: int | None) -> tuple[int, int]:
    # Closing connections finish within a turn or two of the proxy's loop.
    deadline = time.monotonic() + 10
    fds, rss = probe(pid)
    while fds_wanted is not None and fds > fds_wanted and time.monotonic() < deadline:
        time.sleep(0.05)
        fds, rss = probe(pid)
    return fds, rss


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("connections", type=int, nargs="?", default=10_000)
    parser.add_argument("--loop", default="asyncio")
    args = parser.parse_args(argv[1:])
    src = str(pathlib.Path(__file__).resolve().parents[1] / "src")
    env = dict(os.environ, PYTHONPATH=src)
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = pathlib.Path(tmp_name)
        cert, key = certificate(tmp)
        origin_port, port, admin = free_port(), free_port(), free_port()
        origin = subprocess.Popen([sys.executable, "-c", ORIGIN.format(port=origin_port)], env=env)
        proxy = None
        try:
            wait_port(origin_port, origin)
            proxy = subprocess.Popen(
                [sys.executable, "-m", "pellix.edge", "--upstream", f"127.0.0.1:{origin_port}"]
                + ["--listen", f"127.0.0.1:{port}", "--tls-cert", str(cert), "--tls-key", str(key)]
                + ["--io", "native", "--loop", args.loop, "--pool", "4", "--log-level", "warning"]
                + ["--admin", f"127.0.0.1:{admin}", "--access-log", "off"],
                env=env,
            )
            wait_port(port, proxy)
            wait_port(admin, proxy)
            batch(port, 1000, cert)
            fds_before, rss_before = settle(proxy.pid, None)
            started = time.perf_counter()
            batch(port, args.connections, cert)
            took = time.perf_counter() - started
            fds_after, rss_after = settle(proxy.pid, fds_before)
            with urllib.request.urlopen(f"http://127.0.0.1:{admin}/stats", timeout=5) as r:
                counts = json.loads(r.read())["tls"]
        finally:
            for proc in (proxy, origin):
                if proc is not None:
                    proc.terminate()
                    proc.wait(10)
    grown = rss_after - rss_before
    print(f"connections   {args.connections} in {took:.1f} s ({args.loop})")
    print(f"descriptors   {fds_before} -> {fds_after}")
    print(
        f"RSS           {rss_before >> 10} KiB -> {rss_after >> 10} KiB "
        f"({grown / 1024:+.0f} KiB, bound {RSS_BOUND >> 20} MiB)"
    )
    print(f"TLS counters  {counts}")
    ok = fds_after <= fds_before and grown <= RSS_BOUND
    print("no growth" if ok else "GROWTH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
