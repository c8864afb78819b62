"""make bench-kernel: what each proxy and the kernel under it spend per connection, per
MiB moved and in a burst; pellix beside nginx and HAProxy, in one run.

Targets (all started at the start, stopped at the end; `--proxies` picks some):

  pellix-native-asyncio   pellix-edge --io native on the stock asyncio loop
  pellix-native-uvloop    the same on uvloop
  nginx                   nginx reverse proxy, 1 worker (servers.py)
  haproxy                 HAProxy, 1 thread (servers.py)
  haproxy-splice          the same with `option splice-auto`

`--baseline NAME=SRC` (repeatable) adds both pellix rows again, run from the package in
another source tree with its extension built (e.g. today's main in a worktree), as
`pellix-native-asyncio@NAME`. Every pellix row gets `--max-body 64M` (the uploads are
10 MiB; the default is 8M) and otherwise servers.py's flags.

Pinning (`--cpus PROXY,ORIGIN,LOAD`; by default the three cores least busy over a second
at the start, since other benchmarks pin to the low ones): the proxy on PROXY, the origin
(nginx, 1 worker) on ORIGIN, the load generators (wrk, curl, this harness and its
clients) on LOAD.

What is measured (`--only` picks some, comma-separated):

  churn     one request per connection (wrk -c32, `Connection: close`): connections/s,
            proxy CPU per connection
  1m        /1m on 4 keep-alive connections (wrk): MiB/s, proxy CPU per MiB
  download  one 100 MiB download at a time (curl, body discarded): MiB/s, CPU per MiB
  upload    10 MiB POST bodies one after another on 1 connection: MiB/s, CPU per MiB
  burst     `--burst` connections (10,000) opened, then a GET written on each at once and
            every response read by its framing: answers that were not 2xx, and failures
  memory    RSS per client connection just after its request (`--settle` later), with
            2,000 and then 10,000 held open (`--memory`)
  syscalls  `strace -c -f` on the proxy while `--churn-connections` one-request
            connections go through it: system calls per connection, and the commonest

churn, 1m, download, upload and burst run in alternating rounds (every target in turn,
the order rotated each round); the tables give the median of the rounds and its ratio to
nginx's. memory runs first (on processes that have served nothing but their warm-up),
syscalls last (strace slows what it traces), each once per target.

Proxy CPU is utime + stime of the proxy process (nginx: its worker) from /proc/PID/stat
before and after, in 10 ms ticks. The kernel counts softirq time to no process, and on
loopback the receive half of every send runs as softirq on the sender's core, so the
busy time of the proxy's core (/proc/stat) is given too ("core"): the proxy with the
kernel work its sends cause. `other load` is that core's busy time not counted to the
proxy, per second: that softirq work, and anything else that ran there.

    .venv/bin/python bench/kernel_cost.py [--quick] [--only churn,download] [--proxies a,b]
        [--baseline main=/tmp/base/src] [--rounds N] [--seconds S] [--cpus 1,0,2]

or `make bench-kernel BENCH_KERNEL_ARGS="..."`. Results: bench/results/kernel-cost-DATE.json
and the tables in kernel-cost-DATE.md beside it (a quick run: bench/results/tmp/).
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import datetime as dt
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import report  # noqa: E402
import servers  # noqa: E402
from idle_memory import open_one  # noqa: E402
from procs import (  # noqa: E402
    LOOPBACK,
    cpu_seconds,
    exit_on_sigterm,
    memory_kib,
    raise_nofile,
)
from servers import REPO, haproxy_starter, start_origin, start_pellix, start_proxy  # noqa: E402
from wrk import run_wrk  # noqa: E402

MIB = 1 << 20
PELLIX_EXTRA = ("--max-body", "64M")
REQUEST = b"GET /small HTTP/1.1\r\nHost: bench\r\n\r\n"
CLOSE_REQUEST = b"GET /small HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
UPLOAD_SIZE = 10 * MIB
CHURN_CONNECTIONS = 32
TESTS = ("churn", "1m", "download", "upload", "burst", "memory", "syscalls")
ROUND_TESTS = ("churn", "1m", "download", "upload", "burst")


def target_table(baselines: list[tuple[str, Path]]) -> dict:
    """name -> (starter, description), as servers.PROXIES."""
    table = {
        "pellix-native-asyncio": (
            start_pellix("asyncio", "native", extra=PELLIX_EXTRA),
            "pellix-edge --io native, stock asyncio loop",
        ),
        "pellix-native-uvloop": (
            start_pellix("uvloop", "native", extra=PELLIX_EXTRA),
            "pellix-edge --io native, uvloop",
        ),
        "nginx": servers.PROXIES["nginx"],
        "haproxy": servers.PROXIES["haproxy"],
        "haproxy-splice": (
            haproxy_starter("option splice-auto", name="haproxy-splice"),
            "HAProxy, 1 thread, http-reuse always, option splice-auto",
        ),
    }
    for label, src in baselines:
        for loop in ("asyncio", "uvloop"):
            name = f"pellix-native-{loop}@{label}"
            starter = start_pellix(loop, "native", extra=PELLIX_EXTRA, src=src, name=name)
            table[name] = (starter, f"pellix-edge --io native, {loop}, from {src}")
    return table


# ---- what the proxy's core did -------------------------------------------------------


def core_busy(cpu: int) -> float:
    """Busy seconds of one CPU since boot (/proc/stat)."""
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name == f"cpu{cpu}":
            user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, fields[:8])
            return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")
    raise RuntimeError(f"no cpu{cpu} in /proc/stat")


def idlest_cores(count: int, seconds: float = 1.0) -> list[int]:
    """The `count` cores least busy over `seconds`, idlest first: other benchmarks on
    this machine pin to the low cores."""
    cores = range(os.cpu_count() or 1)
    allowed = os.sched_getaffinity(0)
    before = {c: core_busy(c) for c in cores if c in allowed}
    time.sleep(seconds)
    busy = {c: core_busy(c) - b for c, b in before.items()}
    idlest = sorted(busy, key=lambda c: (round(busy[c], 1), c))
    return [idlest[i % len(idlest)] for i in range(count)]  # fewer cores: shared


def metered(pid: int, work) -> dict:
    """Runs work() and adds the proxy's CPU seconds, the wall time and the other load on
    the proxy's core to what it returns."""
    cpu0, busy0, t0 = cpu_seconds(pid), core_busy(servers.PROXY_CPU), time.monotonic()
    out = work()
    cpu1, busy1, t1 = cpu_seconds(pid), core_busy(servers.PROXY_CPU), time.monotonic()
    wall = t1 - t0
    out.update(
        proxy_cpu_s=cpu1 - cpu0,
        core_cpu_s=busy1 - busy0,
        wall_s=wall,
        other_load=max(0.0, (busy1 - busy0) - (cpu1 - cpu0)) / wall if wall else 0.0,
    )
    return out


def per(cpu: float, count: float, scale: float = 1e6) -> float | None:
    return cpu / count * scale if count else None


# ---- the measurements -----------------------------------------------------------------


def churn(port: int, pid: int, seconds: float, load_cpu: int) -> dict:
    """One request per connection: wrk with `Connection: close`."""

    def work() -> dict:
        return run_wrk(
            port,
            "/small",
            CHURN_CONNECTIONS,
            seconds,
            load_cpu,
            headers=("Connection: close",),
        )

    r = metered(pid, work)
    return {
        "connections_per_s": r["rps"],
        "cpu_us_per_connection": per(r["proxy_cpu_s"], r["requests"]),
        "core_us_per_connection": per(r["core_cpu_s"], r["requests"]),
        "connections": r["requests"],
        "errors": sum(r["errors"].values()),
        "other_load": r["other_load"],
    }


def one_mib(port: int, pid: int, seconds: float, load_cpu: int) -> dict:
    r = metered(pid, lambda: run_wrk(port, "/1m", 4, seconds, load_cpu))
    mib = r["bytes"] / MIB
    return {
        "mib_per_s": r["mib_per_s"],
        "cpu_us_per_mib": per(r["proxy_cpu_s"], mib),
        "core_us_per_mib": per(r["core_cpu_s"], mib),
        "responses": r["requests"],
        "errors": sum(r["errors"].values()),
        "other_load": r["other_load"],
    }


def download(port: int, pid: int, seconds: float, load_cpu: int) -> dict:
    """100 MiB downloads one after another (at least two) for `seconds`: curl, pinned,
    writing the body to /dev/null."""
    url = f"http://{LOOPBACK}:{port}/100m"
    argv = ["taskset", "-c", str(load_cpu), "curl", "-s", "-o", "/dev/null"]
    argv += ["-w", "%{http_code} %{size_download} %{time_total}", url]

    def work() -> dict:
        done, moved, taken, bad = 0, 0, 0.0, 0
        started = time.monotonic()
        while done < 2 or time.monotonic() - started < seconds:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            code, size, total = out.stdout.split()
            done += 1
            moved += int(size)
            taken += float(total)
            bad += code != "200" or int(size) != servers.FILES["/100m"]
        return {"downloads": done, "bytes": moved, "seconds": taken, "failed": bad}

    r = metered(pid, work)
    mib = r["bytes"] / MIB
    return {
        "mib_per_s": mib / r["seconds"] if r["seconds"] else None,
        "cpu_us_per_mib": per(r["proxy_cpu_s"], mib),
        "core_us_per_mib": per(r["core_cpu_s"], mib),
        "downloads": r["downloads"],
        "errors": r["failed"],
        "other_load": r["other_load"],
    }


def read_answer(sock: socket.socket, buf: bytearray) -> int:
    """Reads one response with a Content-Length body from a blocking socket; its status.
    What follows it stays in buf."""
    while (end := buf.find(b"\r\n\r\n")) < 0:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a response head")
        buf += chunk
    head = bytes(buf[:end]).decode("latin-1")
    status = int(head.split(" ", 2)[1])
    length = re.search(r"(?im)^content-length:\s*(\d+)", head)
    if length is None:
        raise ConnectionError(f"a response without content-length: {head[:80]!r}")
    whole = end + 4 + int(length[1])
    while len(buf) < whole:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a response body")
        buf += chunk
    del buf[:whole]
    return status


def upload(port: int, pid: int, seconds: float, _load_cpu: int) -> dict:
    """10 MiB POST bodies, one after another on one keep-alive connection, for `seconds`
    (at least two); a connection the proxy closes is opened again."""
    head = (
        b"POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Length: %d\r\n\r\n" % UPLOAD_SIZE
    )
    body = b"u" * UPLOAD_SIZE

    def work() -> dict:
        done, failed, statuses = 0, 0, collections.Counter()
        sock, buf = None, bytearray()
        started = time.monotonic()
        try:
            while done < 2 or time.monotonic() - started < seconds:
                if sock is None:
                    sock, buf = socket.create_connection((LOOPBACK, port), timeout=60), bytearray()
                try:
                    sock.sendall(head)
                    sock.sendall(body)
                    statuses[read_answer(sock, buf)] += 1
                    done += 1
                except OSError:
                    failed += 1
                    sock.close()
                    sock = None
                    if failed > 10:
                        break
        finally:
            if sock is not None:
                sock.close()
        return {"uploads": done, "failed": failed, "statuses": dict(statuses)}

    r = metered(pid, work)
    mib = r["uploads"] * UPLOAD_SIZE / MIB
    ok = sum(n for status, n in r["statuses"].items() if 200 <= status < 300)
    return {
        "mib_per_s": mib / r["wall_s"] if r["wall_s"] else None,
        "cpu_us_per_mib": per(r["proxy_cpu_s"], mib),
        "core_us_per_mib": per(r["core_cpu_s"], mib),
        "uploads": r["uploads"],
        "errors": r["failed"] + r["uploads"] - ok,
        "other_load": r["other_load"],
    }


async def burst_client(port: int, count: int, timeout: float) -> dict:
    """Opens `count` connections at once, then writes one GET on each in one pass and
    reads every response by its Content-Length."""
    started = time.monotonic()
    opened = await asyncio.gather(
        *(asyncio.open_connection(LOOPBACK, port) for _ in range(count)),
        return_exceptions=True,
    )
    conns = [c for c in opened if not isinstance(c, BaseException)]
    failures = collections.Counter(type(c).__name__ for c in opened if isinstance(c, BaseException))
    open_s = time.monotonic() - started
    for _, writer in conns:
        writer.write(REQUEST)
    written = time.monotonic()

    async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        try:
            async with asyncio.timeout(timeout):
                head = await reader.readuntil(b"\r\n\r\n")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                await reader.readexactly(int(length[1]) if length else 0)
                return int(head.split(b" ", 2)[1])
        finally:
            writer.close()

    answers = await asyncio.gather(*(answer(r, w) for r, w in conns), return_exceptions=True)
    statuses = collections.Counter(a for a in answers if not isinstance(a, BaseException))
    failures.update(type(a).__name__ for a in answers if isinstance(a, BaseException))
    ok = sum(n for status, n in statuses.items() if 200 <= status < 300)
    return {
        "requests": count,
        "ok": ok,
        "non_2xx": count - ok,
        "statuses": {str(k): v for k, v in sorted(statuses.items())},
        "failures": dict(failures),
        "open_s": open_s,
        "answered_s": time.monotonic() - written,
    }


def client_loop():
    try:
        import uvloop

        return uvloop.new_event_loop
    except ImportError:
        return asyncio.new_event_loop


def burst(port: int, pid: int, count: int, _load_cpu: int) -> dict:
    def work() -> dict:
        with asyncio.Runner(loop_factory=client_loop()) as runner:
            return runner.run(burst_client(port, count, timeout=90.0))

    r = metered(pid, work)
    r["cpu_us_per_request"] = per(r["proxy_cpu_s"], r["requests"])
    return r


async def memory_client(port: int, pid: int, counts: list[int], settle: float) -> dict:
    """Opens client connections (64 at a time), each sending one GET and reading its
    response, up to each of `counts` in turn; the RSS `settle` seconds after each."""
    gate = asyncio.Semaphore(64)
    before = memory_kib(pid)["VmRSS"]
    held: list = []
    failed = 0
    out = {"rss_before_kib": before, "points": {}}
    for count in sorted(counts):
        more = await asyncio.gather(
            *(open_one(port, gate) for _ in range(count - len(held))), return_exceptions=True
        )
        held += [c for c in more if not isinstance(c, BaseException)]
        failed += sum(isinstance(c, BaseException) for c in more)
        await asyncio.sleep(settle)
        rss = memory_kib(pid)["VmRSS"]
        still = sum(1 for reader, _ in held if not reader.at_eof())
        out["points"][str(count)] = {
            "held_open": still,
            "failed": failed,
            "rss_kib": rss,
            "kib_per_connection": (rss - before) / still if still else None,
            "proxy_fds": len(os.listdir(f"/proc/{pid}/fd")),
        }
    for _, writer in held:
        writer.close()
    await asyncio.sleep(0.5)
    return out


def memory(port: int, pid: int, counts: list[int], settle: float) -> dict:
    with asyncio.Runner(loop_factory=client_loop()) as runner:
        return runner.run(memory_client(port, pid, counts, settle))


async def churn_client(port: int, count: int, concurrency: int) -> int:
    """`count` connections, `concurrency` at a time, each one GET with Connection: close
    read to the close; the number answered 2xx."""
    gate = asyncio.Semaphore(concurrency)

    async def one() -> bool:
        async with gate:
            reader, writer = await asyncio.open_connection(LOOPBACK, port)
            writer.write(CLOSE_REQUEST)
            got = await reader.read()
            writer.close()
            return got.startswith(b"HTTP/1.1 2")

    return sum(await asyncio.gather(*(one() for _ in range(count))))


STRACE_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\S+)\s*$")


def syscalls(port: int, pid: int, count: int) -> dict:
    """strace -c -f attached to the proxy while `count` one-request connections go
    through it; calls per connection in all and of the commonest."""
    if shutil.which("strace") is None:
        return {"status": "unavailable", "error": "strace is not installed"}
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False) as f:
        path = Path(f.name)
    tracer = subprocess.Popen(
        ["strace", "-c", "-f", "-q", "-o", str(path), "-p", str(pid)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 10
        while not tracing(pid):
            if tracer.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"strace did not attach: {tracer.stderr.read().decode()!r}")
            time.sleep(0.05)
        time.sleep(0.2)  # the other threads are attached just after the first
        with asyncio.Runner(loop_factory=client_loop()) as runner:
            ok = runner.run(churn_client(port, count, 8))
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(30)
    calls = parse_strace(path.read_text())
    path.unlink()
    total = calls.pop("total", sum(calls.values()))
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    return {
        "connections": count,
        "answered_2xx": ok,
        "calls_per_connection": total / count,
        "top": {name: n / count for name, n in top},
    }


def parse_strace(text: str) -> dict[str, int]:
    """Calls per system call (and "total") of an `strace -c` summary."""
    return {m[3]: int(m[1]) for line in text.splitlines() if (m := STRACE_LINE.match(line))}


def tracing(pid: int) -> bool:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("TracerPid:"):
            return int(line.split()[1]) != 0
    return False


# ---- the run ----------------------------------------------------------------------------


def run_round(name: str, target, tests: list[str], args) -> dict:
    port, pid, load = target.port, target.measured_pid, args.load_cpu
    out = {}
    for test in tests:
        try:
            if test == "churn":
                out[test] = churn(port, pid, args.seconds, load)
            elif test == "1m":
                out[test] = one_mib(port, pid, args.seconds, load)
            elif test == "download":
                out[test] = download(port, pid, args.seconds, load)
            elif test == "upload":
                out[test] = upload(port, pid, args.seconds, load)
            elif test == "burst":
                out[test] = burst(port, pid, args.burst, load)
        except Exception as exc:  # one failed measurement is reported, the others still run
            out[test] = {"status": "failed", "error": f"{type(exc).__name__}: {exc}"}
        print(f"  {name:30} {test:9} {brief(test, out[test])}", flush=True)
    return out


def brief(test: str, r: dict) -> str:
    if r.get("status") in ("failed", "unavailable"):
        return f"{r['status']}: {r['error'].splitlines()[0] if r['error'] else ''}"
    load = f"  other load {r['other_load']:.2f}" if "other_load" in r else ""
    if test == "churn":
        return (
            f"{r['connections_per_s']:9.0f} conn/s  {r['cpu_us_per_connection'] or 0:7.1f} us"
            f" CPU/conn  errors {r['errors']}{load}"
        )
    if test in ("1m", "download", "upload"):
        return (
            f"{r['mib_per_s'] or 0:9.1f} MiB/s  {r['cpu_us_per_mib'] or 0:7.1f} us CPU/MiB"
            f"  errors {r['errors']}{load}"
        )
    if test == "burst":
        return (
            f"non-2xx {r['non_2xx']}/{r['requests']}  statuses {r['statuses']}"
            f"  failures {r['failures']}  opened in {r['open_s']:.1f} s, answered in"
            f" {r['answered_s']:.1f} s{load}"
        )
    if test == "memory":
        return "  ".join(
            f"{n}: {p['kib_per_connection'] or 0:.2f} KiB/conn (held {p['held_open']})"
            for n, p in r["points"].items()
        )
    if test == "syscalls":
        top = ", ".join(f"{k} {v:.1f}" for k, v in list(r["top"].items())[:5])
        return f"{r['calls_per_connection']:.1f} calls/conn ({top})"
    return ""


# What each table shows: (test, key, heading, format); the value is the median of rounds.
COLUMNS = [
    ("churn", "connections_per_s", "churn conn/s", "{:.0f}"),
    ("churn", "cpu_us_per_connection", "CPU us/conn", "{:.1f}"),
    ("1m", "mib_per_s", "/1m x4 MiB/s", "{:.0f}"),
    ("1m", "cpu_us_per_mib", "CPU us/MiB", "{:.0f}"),
    ("download", "mib_per_s", "100 MiB MiB/s", "{:.0f}"),
    ("download", "cpu_us_per_mib", "CPU us/MiB", "{:.0f}"),
    ("upload", "mib_per_s", "10 MiB up MiB/s", "{:.0f}"),
    ("upload", "cpu_us_per_mib", "CPU us/MiB", "{:.0f}"),
    ("burst", "non_2xx", "burst non-2xx", "{:.0f}"),
]


# The same per unit of the proxy core's busy time: the process, and the softirq work of
# the loopback that runs there without being counted to any process.
CORE_COLUMNS = [
    ("churn", "core_us_per_connection", "core us/conn", "{:.1f}"),
    ("1m", "core_us_per_mib", "/1m core us/MiB", "{:.0f}"),
    ("download", "core_us_per_mib", "100 MiB core us/MiB", "{:.0f}"),
    ("upload", "core_us_per_mib", "upload core us/MiB", "{:.0f}"),
]


def medians(rounds: list[dict]) -> dict:
    """test -> key -> median over the rounds that measured it."""
    out: dict = {}
    for test, key, _, _ in COLUMNS + CORE_COLUMNS:
        values = [r[test][key] for r in rounds if test in r and r[test].get(key) is not None]
        if values:
            out.setdefault(test, {})[key] = statistics.median(values)
    return out


def rate_table(names: list[str], med: dict, columns: list) -> list[str]:
    """One markdown table of medians, each with its ratio to nginx's."""
    base = med.get("nginx", {})
    columns = [c for c in columns if any(c[0] in med[n] for n in names)]
    if not columns:
        return []
    lines = ["| target | " + " | ".join(c[2] for c in columns) + " |"]
    lines.append("| --- |" + " --- |" * len(columns))
    for n in names:
        cells = []
        for test, key, _, fmt in columns:
            v = med[n].get(test, {}).get(key)
            b = base.get(test, {}).get(key)
            if v is None:
                cells.append("-")
                continue
            ratio = f" ({v / b:.2f}x)" if b and n != "nginx" and test != "burst" else ""
            cells.append(fmt.format(v) + ratio)
        lines.append(f"| {n} | " + " | ".join(cells) + " |")
    return lines


def markdown(results: dict) -> str:
    names = list(results["targets"])
    med = {n: results["targets"][n].get("median", {}) for n in names}
    lines = rate_table(names, med, COLUMNS)
    core = rate_table(names, med, CORE_COLUMNS)
    if core:
        lines += [
            "",
            "Busy time of the proxy's core (the process and the loopback's softirq work):",
            "",
        ]
        lines += core
    mem = {n: results["targets"][n].get("memory") for n in names}
    if any(m and "points" in m for m in mem.values()):
        counts = sorted(
            {c for m in mem.values() if m and "points" in m for c in m["points"]}, key=int
        )
        lines += ["", "| target | " + " | ".join(f"KiB/conn at {c}" for c in counts) + " |"]
        lines.append("| --- |" + " --- |" * len(counts))
        for n in names:
            m = mem[n]
            if not m or "points" not in m:
                continue
            cells = []
            for c in counts:
                p = m["points"].get(c, {})
                v = p.get("kib_per_connection")
                cells.append("-" if v is None else f"{v:.2f} (held {p['held_open']})")
            lines.append(f"| {n} | " + " | ".join(cells) + " |")
    sc = {n: results["targets"][n].get("syscalls") for n in names}
    if any(s and "calls_per_connection" in s for s in sc.values()):
        lines += ["", "| target | system calls per connection | commonest (per connection) |"]
        lines.append("| --- | --- | --- |")
        for n in names:
            s = sc[n]
            if not s or "calls_per_connection" not in s:
                continue
            top = ", ".join(f"{k} {v:.1f}" for k, v in s["top"].items())
            lines.append(f"| {n} | {s['calls_per_connection']:.1f} | {top} |")
    bursts = {
        n: [
            r["burst"]
            for r in results["targets"][n].get("rounds", [])
            if "non_2xx" in r.get("burst", {})
        ]
        for n in names
    }
    if any(bursts.values()):
        lines += ["", "| target | burst: non-2xx per round | statuses and failures (last round) |"]
        lines.append("| --- | --- | --- |")
        for n in names:
            if bursts[n]:
                last = bursts[n][-1]
                detail = ", ".join(
                    f"{k}: {v}" for k, v in {**last["statuses"], **last["failures"]}.items()
                )
                lines.append(
                    f"| {n} | {', '.join(str(b['non_2xx']) for b in bursts[n])} | {detail} |"
                )
    loads = [
        (r[test]["other_load"], n, test)
        for n in names
        for r in results["targets"][n].get("rounds", [])
        for test in r
        if "other_load" in r[test]
    ]
    if loads:
        worst = max(loads)
        lines += [
            "",
            f"Other load on the proxy's core: median {statistics.median(x for x, _, _ in loads):.2f},"
            f" at most {worst[0]:.2f} ({worst[1]}, {worst[2]}) cores; load average "
            f"{' '.join(results['loadavg_start'])} at the start, "
            f"{' '.join(results.get('loadavg_end', ['?']))} at the end, {results['nproc']} cores.",
        ]
    return "\n".join(lines) + "\n"


def parse_args(argv: list[str] | None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="1 round of 2 s; memory at 2,000")
    parser.add_argument("--only", default=",".join(TESTS), help="tests, comma-separated")
    parser.add_argument("--proxies", help="targets, comma-separated (default: all)")
    parser.add_argument(
        "--baseline",
        action="append",
        default=[],
        metavar="NAME=SRC",
        help="pellix rows again from another source tree with its extension built",
    )
    parser.add_argument("--rounds", type=int, help="alternating rounds (default 3, quick 1)")
    parser.add_argument("--seconds", type=float, help="seconds per rate test (default 5, quick 2)")
    parser.add_argument("--burst", type=int, default=10_000, help="connections of the burst")
    parser.add_argument("--memory", help="connections held for memory (default 2000,10000)")
    parser.add_argument("--settle", type=float, default=0.3, help="seconds before RSS is read")
    parser.add_argument(
        "--churn-connections", type=int, help="connections traced by strace (default 2000)"
    )
    parser.add_argument(
        "--cpus",
        default="auto",
        help="PROXY,ORIGIN,LOAD cores, or auto: the three idlest at the start",
    )
    parser.add_argument("--out", type=Path, help="results directory")
    args = parser.parse_args(argv)
    args.tests = [t for t in args.only.split(",") if t]
    unknown = set(args.tests) - set(TESTS)
    if unknown:
        parser.error(f"unknown tests: {', '.join(sorted(unknown))} (known: {', '.join(TESTS)})")
    args.rounds = max(1, args.rounds or (1 if args.quick else 3))
    args.seconds = args.seconds or (2.0 if args.quick else 5.0)
    args.memory = [
        int(n) for n in (args.memory or ("2000" if args.quick else "2000,10000")).split(",")
    ]
    args.churn_connections = args.churn_connections or (500 if args.quick else 2000)
    try:
        cpus = idlest_cores(3) if args.cpus == "auto" else [int(c) for c in args.cpus.split(",")]
        proxy_cpu, origin_cpu, args.load_cpu = cpus
    except ValueError:
        parser.error("--cpus takes three core numbers, PROXY,ORIGIN,LOAD, or auto")
    servers.PROXY_CPU, servers.ORIGIN_CPU = proxy_cpu, origin_cpu
    baselines = []
    for given in args.baseline:
        label, sep, src = given.partition("=")
        if not sep or not label or not (Path(src) / "pellix" / "edge").is_dir():
            parser.error(f"--baseline {given!r}: expected NAME=SRC, SRC holding pellix/edge")
        baselines.append((label, Path(src).resolve()))
    args.table = target_table(baselines)
    args.names = args.proxies.split(",") if args.proxies else list(args.table)
    unknown = [n for n in args.names if n not in args.table]
    if unknown:
        parser.error(f"unknown targets: {', '.join(unknown)} (known: {', '.join(args.table)})")
    args.out = args.out or REPO / "bench" / "results" / ("tmp" if args.quick else "")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    nofile = raise_nofile()
    need = max(args.burst, max(args.memory) if "memory" in args.tests else 0) + 512
    if nofile < need:
        print(f"open-file limit {nofile} is below the {need} the clients need", file=sys.stderr)
        return 2
    exit_on_sigterm()
    os.sched_setaffinity(0, {args.load_cpu})
    results: dict = {
        "date": dt.datetime.now().isoformat(timespec="seconds"),
        "quick": args.quick,
        "python": sys.version.split()[0],
        "cpus": {"proxy": servers.PROXY_CPU, "origin": servers.ORIGIN_CPU, "load": args.load_cpu},
        "nofile": nofile,
        "somaxconn": int(Path("/proc/sys/net/core/somaxconn").read_text()),
        "nproc": os.cpu_count(),
        "loadavg_start": Path("/proc/loadavg").read_text().split()[:3],
        "settings": {
            "rounds": args.rounds,
            "seconds": args.seconds,
            "burst": args.burst,
            "memory": args.memory,
            "settle": args.settle,
            "churn_connections": args.churn_connections,
            "tests": args.tests,
        },
        "targets": {},
    }
    print(
        f"kernel cost: {', '.join(args.names)}; {', '.join(args.tests)}; {args.rounds} round(s) of "
        f"{args.seconds:g} s; proxy on CPU {servers.PROXY_CPU}, origin on {servers.ORIGIN_CPU}, "
        f"load on {args.load_cpu}",
        flush=True,
    )
    with tempfile.TemporaryDirectory(prefix="pellix-kernel-") as tmpdir:
        tmp = Path(tmpdir)
        origin = start_origin(tmp)
        targets = {}
        try:
            for name in args.names:
                entry = results["targets"][name] = {"description": args.table[name][1]}
                try:
                    targets[name] = start_proxy(name, tmp, origin, args.table)
                    run_wrk(targets[name].port, "/small", 16, 1, args.load_cpu)  # warm-up
                except Exception as exc:
                    entry.update(status="unavailable", error=str(exc).strip())
                    print(f"  {name}: unavailable: {str(exc).splitlines()[0]}", flush=True)
            if "memory" in args.tests:
                for name, target in targets.items():
                    r = memory(target.port, target.measured_pid, args.memory, args.settle)
                    results["targets"][name]["memory"] = r
                    print(f"  {name:30} memory    {brief('memory', r)}", flush=True)
            tests = [t for t in ROUND_TESTS if t in args.tests]
            order = list(targets)
            for number in range(args.rounds if tests else 0):
                print(f"round {number + 1}/{args.rounds}", flush=True)
                shift = number % len(order) if order else 0
                for name in order[shift:] + order[:shift]:
                    r = run_round(name, targets[name], tests, args)
                    results["targets"][name].setdefault("rounds", []).append(r)
            for name in targets:
                results["targets"][name]["median"] = medians(
                    results["targets"][name].get("rounds", [])
                )
            if "syscalls" in args.tests:
                for name, target in targets.items():
                    try:
                        r = syscalls(target.port, target.measured_pid, args.churn_connections)
                    except Exception as exc:
                        r = {"status": "failed", "error": f"{type(exc).__name__}: {exc}"}
                    results["targets"][name]["syscalls"] = r
                    print(f"  {name:30} syscalls  {brief('syscalls', r)}", flush=True)
            for name, target in targets.items():
                results["targets"][name]["hwm_kib"] = memory_kib(target.measured_pid)["VmHWM"]
            results["loadavg_end"] = Path("/proc/loadavg").read_text().split()[:3]
        finally:
            for target in targets.values():
                target.proc.stop()
            origin.proc.stop()
    table = markdown(results)
    print("\n" + table)
    args.out.mkdir(parents=True, exist_ok=True)
    stem = report.free_stem(args.out, f"kernel-cost-{dt.date.today().isoformat()}")
    (args.out / f"{stem}.json").write_text(json.dumps(results, indent=1) + "\n")
    (args.out / f"{stem}.md").write_text(table)
    print(f"results: {args.out / stem}.json, .md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
