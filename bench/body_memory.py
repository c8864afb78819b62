"""Memory of request bodies held by pellix-edge under --body-memory.

Forty clients each send a request with a body of 8 MiB (Content-Length, then
chunked) and stop one byte short of its end; the proxy (a pellix-edge
process, --body-memory 64M) is measured (RSS, and its high-water mark); then
the clients finish one by one, and the origin answers each request with the
SHA-256 of the body it received, which the client compares with its own.
Then one client sends 4,095 one-byte chunks with 8 KB chunk extensions.

    .venv/bin/python bench/body_memory.py [--loop asyncio,uvloop] [--clients 40]
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import sys
import tempfile
from pathlib import Path

from procs import LOOPBACK, Proc, free_port, memory_kib
from servers import REPO, python_env

MIB = 1 << 20


async def origin_conn(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Answers every request with the hex SHA-256 of its body (the proxy always
    forwards a content-length)."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            digest = hashlib.sha256()
            while length:
                data = await reader.read(min(length, 1 << 16))
                if not data:
                    return
                digest.update(data)
                length -= len(data)
            body = digest.hexdigest().encode()
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def request(i: int, size: int, chunked: bool) -> tuple[bytes, bytes, str]:
    body = (b"%08d" % i) + bytes([i % 251]) * (size - 8)
    if chunked:
        whole = (
            b"POST /up HTTP/1.1\r\nhost: b\r\ntransfer-encoding: chunked\r\n\r\n"
            + b"%x\r\n" % size
            + body
            + b"\r\n0\r\n\r\n"
        )
        cut = len(whole) - 8
    else:
        whole = b"POST /up HTTP/1.1\r\nhost: b\r\ncontent-length: %d\r\n\r\n" % size + body
        cut = len(whole) - 1
    return whole[:cut], whole[cut:], hashlib.sha256(body).hexdigest()


async def response(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = next(
        (
            int(line.split(b":", 1)[1])
            for line in head.split(b"\r\n")
            if line.lower().startswith(b"content-length:")
        ),
        0,
    )
    return status, await reader.readexactly(length)


async def forty(port: int, pid: int, clients: int, chunked: bool) -> dict:
    before = memory_kib(pid)["VmRSS"]
    conns = []
    for i in range(clients):
        first, rest, digest = request(i, 8 * MIB, chunked)
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        writer.write(first)
        conns.append((reader, writer, rest, digest))
    await asyncio.sleep(4.0)  # what fits is read; the rest waits in the kernel
    held = memory_kib(pid)
    intact = 0
    for reader, writer, rest, digest in conns:
        writer.write(rest)
        status, body = await asyncio.wait_for(response(reader), 60)
        intact += status == 200 and body.decode() == digest
        writer.close()
    await asyncio.sleep(1.0)
    return {
        "framing": "chunked" if chunked else "content-length",
        "rss_before_kib": before,
        "rss_held_kib": held["VmRSS"],
        "growth_mib": round((held["VmRSS"] - before) / 1024, 1),
        "hwm_growth_mib": round((memory_kib(pid)["VmHWM"] - before) / 1024, 1),
        "intact": intact,
        "clients": clients,
    }


async def extensions(port: int, pid: int) -> dict:
    before = memory_kib(pid)
    reader, writer = await asyncio.open_connection(LOOPBACK, port)
    writer.write(b"POST /x HTTP/1.1\r\nhost: b\r\ntransfer-encoding: chunked\r\n\r\n")
    chunk = b"1;e=" + b"x" * 8186 + b"\r\nz\r\n"
    status = None
    try:
        for _ in range(4095):
            writer.write(chunk)
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        status, _ = await asyncio.wait_for(response(reader), 30)
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    if status is None:
        try:
            status, _ = await asyncio.wait_for(response(reader), 5)
        except (ConnectionError, asyncio.IncompleteReadError, TimeoutError):
            pass
    writer.close()
    after = memory_kib(pid)
    return {
        "status": status,
        "rss_growth_kib": after["VmRSS"] - before["VmRSS"],
        "hwm_growth_kib": after["VmHWM"] - before["VmHWM"],
    }


async def run_loop(loop: str, clients: int, tmp: Path) -> dict:
    server = await asyncio.start_server(origin_conn, LOOPBACK, 0)
    origin_port = server.sockets[0].getsockname()[1]
    port = free_port()
    argv = [
        sys.executable,
        "-m",
        "pellix.edge",
        "--listen",
        f"{LOOPBACK}:{port}",
        "--upstream",
        f"{LOOPBACK}:{origin_port}",
        "--pool",
        "4",
        "--loop",
        loop,
        "--body-memory",
        "64M",
        "--max-body",
        "8M",
        "--access-log",
        "off",
    ]
    proc = Proc(f"edge-{loop}", argv, tmp / f"edge-{loop}.log", env=python_env())
    try:
        await asyncio.to_thread(proc.wait_port, port)
        await asyncio.sleep(0.5)
        out = {"loop": loop, "runs": []}
        for chunked in (False, True):
            out["runs"].append(await forty(port, proc.pid, clients, chunked))
        out["extensions"] = await extensions(port, proc.pid)
        return out
    finally:
        proc.stop()
        server.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loop", default="asyncio,uvloop")
    parser.add_argument("--clients", type=int, default=40)
    parser.add_argument("--out", type=Path, default=REPO / "bench" / "results")
    args = parser.parse_args()
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for loop in args.loop.split(","):
            results.append(asyncio.run(run_loop(loop, args.clients, Path(tmp))))
            print(json.dumps(results[-1]), flush=True)
    (args.out / "body-memory.json").write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
