"""Hostile hosts and dotted targets at a routed pellix-edge; statuses counted,
the worker's RSS before and after.

    .venv/bin/python bench/routes_abuse.py PORT REQUESTS WORKER_PID

Sends REQUESTS requests, 50 at a time, each on a connection of its own with
`Connection: close`, to a pellix-edge listening on 127.0.0.1:PORT, and prints
how many got each status (eof: none). The same seed gives the same requests.
"""

import asyncio
import collections
import random
import sys
import time

PORT = int(sys.argv[1])
N = int(sys.argv[2])
WORKER = sys.argv[3]
ALPHA = "abcdefghijklmnopqrstuvwxyz0123456789.-_~!$&'()*+,;=%:[]/@ \\?#"


def rss():
    for line in open(f"/proc/{WORKER}/status"):
        if line.startswith("VmRSS"):
            return line.split()[1] + " kB"


def host(r):
    kind = r.random()
    if kind < 0.3:
        return "".join(r.choice(ALPHA) for _ in range(r.randint(0, 30)))
    if kind < 0.5:
        return r.choice(["admin.example.com.", "www.example.com", "[::1]:8080", "", "."])
    return (
        r.choice(["a", "evil.com/", "evil.com "])
        + ".example.com"
        + r.choice(["", ".", ":443", ":x"])
    )


def target(r):
    segs = [
        r.choice(["a", ".", "..", "%2e", "%2E%2e", "admin", "public", ""])
        for _ in range(r.randint(1, 12))
    ]
    t = "/" + "/".join(segs)
    if r.random() < 0.02:
        t = "/x" * 20000 + "/.." * 19999  # a 100 KB target with dot-segments
    return t


async def one(r, counts):
    raw = f"GET {target(r)} HTTP/1.1\r\nHost: {host(r)}\r\nConnection: close\r\n\r\n".encode(
        "latin-1"
    )
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    writer.write(raw)
    data = await reader.read()
    writer.close()
    counts[data[9:12].decode() if data else "eof"] += 1


async def main():
    r = random.Random(7)
    counts = collections.Counter()
    before = rss()
    t0 = time.perf_counter()
    sem = asyncio.Semaphore(50)

    async def bounded():
        async with sem:
            await one(r, counts)

    await asyncio.gather(*(bounded() for _ in range(N)))
    print(
        f"{N} requests in {time.perf_counter() - t0:.1f} s: {dict(sorted(counts.items()))}; worker RSS {before} -> {rss()}"
    )


asyncio.run(main())
