"""Request bodies spooled to unlinked files (--body-buffer) under forty slow uploads.

Forty clients each declare a body of 8 MiB (half Content-Length, half chunked),
send its first 100 KiB and then trickle one byte every 2 s. Meanwhile a 5-byte
POST and a 4 MiB POST are sent, and the time to their answers is measured. The
proxy (a pellix-edge process with the default --body-memory 256M and
--max-body 8M) is measured: RSS and its high-water mark, and its descriptors
open on the temp dir. The uploads then leave unfinished and the
descriptors are counted again; two whole 8 MiB uploads follow (the origin
answers with the SHA-256 of what it received, compared by the client). Last, with forty uploads spooled again,
the proxy is killed with SIGKILL and the temp dir is listed.

Each configuration runs with --body-buffer 64K (the default) and 0 (every body
in memory: the budget counts each body's declared size, so 32 fill it and the
small POST waits until --body-timeout, set to 10 s here).

    .venv/bin/python bench/body_spool.py [--loop asyncio,uvloop] [--io native,loop]

Results: bench/results/body-spool.json (and the table in body-spool.md by hand).
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

from body_memory import origin_conn, response
from procs import LOOPBACK, Proc, free_port, memory_kib
from servers import REPO, python_env

KIB, MIB = 1 << 10, 1 << 20
SIZE = 8 * MIB
START = 100 * KIB


def upload(i: int) -> tuple[bytes, str]:
    body = (b"%08d" % i + bytes(range(256)) * (SIZE // 256 + 1))[:SIZE]
    if i % 2:
        whole = (
            b"POST /up HTTP/1.1\r\nhost: b\r\ntransfer-encoding: chunked\r\n\r\n"
            + b"%x\r\n" % SIZE
            + body
            + b"\r\n0\r\n\r\n"
        )
    else:
        whole = b"POST /up HTTP/1.1\r\nhost: b\r\ncontent-length: %d\r\n\r\n" % SIZE + body
    return whole, hashlib.sha256(body).hexdigest()


def temp_fds(pid: int, directory: str) -> int:
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(directory + "/"):
                n += 1
        except OSError:
            pass
    return n


async def timed_post(port: int, body: bytes, limit: float) -> float | str:
    """Seconds to the answer of a POST with `body`, or what happened instead."""
    reader, writer = await asyncio.open_connection(LOOPBACK, port)
    began = time.perf_counter()
    writer.write(
        b"POST /small HTTP/1.1\r\nhost: b\r\ncontent-length: %d\r\n\r\n" % len(body) + body
    )
    try:
        status, digest = await asyncio.wait_for(response(reader), limit)
    except TimeoutError:
        return f"no answer in {limit:.0f} s"
    except (ConnectionError, asyncio.IncompleteReadError):
        return "closed"
    finally:
        writer.close()
    if status != 200:
        return f"status {status} after {time.perf_counter() - began:.1f} s"
    assert digest.decode() == hashlib.sha256(body).hexdigest()
    return round(time.perf_counter() - began, 4)


async def trickle(conns, stop: asyncio.Event) -> None:
    sent = START
    while not stop.is_set():
        for _, writer, whole, _ in conns:
            if not writer.is_closing():
                writer.write(whole[sent : sent + 1])
        sent += 1
        try:
            await asyncio.wait_for(stop.wait(), 2.0)
        except TimeoutError:
            pass


async def scenario(port: int, pid: int, directory: str, spooled: bool) -> dict:
    before = memory_kib(pid)["VmRSS"]
    conns = []
    for i in range(40):
        whole, digest = upload(i)
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        writer.write(whole[:START])
        conns.append((reader, writer, whole, digest))
    stop = asyncio.Event()
    trickler = asyncio.create_task(trickle(conns, stop))
    await asyncio.sleep(3.0)  # the uploads are read as far as they came
    out = {"body_buffer": "64K" if spooled else "0", "rss_before_mib": round(before / 1024, 1)}
    out["small_post_s"] = await timed_post(port, b"hello", 15.0)
    out["post_4mib_s"] = await timed_post(port, os.urandom(4 * MIB), 15.0)
    held = memory_kib(pid)
    out["rss_trickling_mib"] = round(held["VmRSS"] / 1024, 1)
    out["rss_growth_mib"] = round((held["VmRSS"] - before) / 1024, 1)
    out["temp_fds_trickling"] = temp_fds(pid, directory)
    stop.set()
    await trickler
    for _, writer, _, _ in conns:  # the uploads leave unfinished
        writer.transport.abort()
    await asyncio.sleep(1.0)
    out["temp_fds_after_clients_left"] = temp_fds(pid, directory)
    out["hwm_growth_mib"] = round((memory_kib(pid)["VmHWM"] - before) / 1024, 1)
    return out


async def intact(port: int) -> int:
    """Two whole 8 MiB uploads, sent at once: answers matching their SHA-256."""
    good = 0
    for i in (0, 1):
        whole, digest = upload(i)
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        writer.write(whole)
        status, body = await asyncio.wait_for(response(reader), 60)
        good += status == 200 and body.decode() == digest
        writer.close()
    return good


async def killed(port: int, pid: int, directory: str) -> dict:
    conns = []
    for i in range(40):
        whole, _ = upload(i)
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        writer.write(whole[:START])
        conns.append(writer)
    await asyncio.sleep(2.0)
    spooled = temp_fds(pid, directory)
    os.kill(pid, signal.SIGKILL)
    await asyncio.sleep(1.0)
    for writer in conns:
        writer.transport.abort()
    return {"temp_fds_before_kill": spooled, "names_left_after_kill": len(os.listdir(directory))}


async def run_one(loop: str, io: str, spooled: bool, tmp: Path) -> dict:
    server = await asyncio.start_server(origin_conn, LOOPBACK, 0)
    origin_port = server.sockets[0].getsockname()[1]
    directory = tempfile.mkdtemp(dir=tmp)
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
        "--io",
        io,
        "--max-body",
        "8M",
        "--body-timeout",
        "10",
        "--body-buffer",
        "64K" if spooled else "0",
        "--body-temp-dir",
        directory,
        "--access-log",
        "off",
    ]
    proc = Proc(
        f"edge-{loop}-{io}", argv, tmp / f"edge-{loop}-{io}-{spooled}.log", env=python_env()
    )
    try:
        await asyncio.to_thread(proc.wait_port, port)
        await asyncio.sleep(0.5)
        out = {"loop": loop, "io": io} | await scenario(port, proc.pid, directory, spooled)
        out["intact_of_2"] = await intact(port)
        if spooled:
            out |= await killed(port, proc.pid, directory)
        return out
    finally:
        proc.stop()
        server.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loop", default="asyncio,uvloop")
    parser.add_argument("--io", default="native,loop")
    parser.add_argument("--out", type=Path, default=REPO / "bench" / "results")
    args = parser.parse_args()
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for loop in args.loop.split(","):
            for io in args.io.split(","):
                for spooled in (True, False):
                    results.append(asyncio.run(run_one(loop, io, spooled, Path(tmp))))
                    print(json.dumps(results[-1]), flush=True)
    (args.out / "body-spool.json").write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
