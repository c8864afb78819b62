"""A burst of simultaneous requests against a small fixed pool, through the
host at its defaults: every request is queued and served, none refused;
an explicit --max-waiting still refuses beyond it, and the queue time-out
still answers those left waiting (on the driven loop, whose clock jumps).

The origin holds every request until the test releases it, so the whole
burst is in the proxy's queue at once before anything is answered."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import pathlib
import re
import resource
import shutil
import subprocess
import sys

import pytest

from pellix.edge import Config, EdgeServer
from pellix.edge.server import loop_factory
from rig.clock import DrivenLoop, host_tables_on_the_loop_clock
from rig.framing import frame
from rig.loopback import wait_for
from rig.processes import Process, free_port, refusing_port, wait_listening

# More than the table's own max_waiting default (1,024), which would refuse the rest.
BURST = 1100
POOL = 2  # a fixed pool: pool_max = pool
OK = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


class HeldOrigin(asyncio.Protocol):
    """Answers each GET it reads with 200 "ok", but only once `released`."""

    def __init__(self, released: asyncio.Event, seen: list[int]) -> None:
        self.released, self.seen = released, seen
        self.pending = bytearray()

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        self.seen.append(1)

    def data_received(self, data: bytes) -> None:
        self.pending += data
        asyncio.get_running_loop().create_task(self.answer())

    async def answer(self) -> None:
        await self.released.wait()
        while (end := self.pending.find(b"\r\n\r\n")) >= 0:
            del self.pending[: end + 4]
            self.transport.write(OK)


@contextlib.asynccontextmanager
async def held_proxy(**settings):
    """An EdgeServer at its defaults but `settings` and a fixed pool of POOL,
    in front of a HeldOrigin: (server, release event, origin connections)."""
    loop = asyncio.get_running_loop()
    released, seen = asyncio.Event(), []
    origin = await loop.create_server(lambda: HeldOrigin(released, seen), "127.0.0.1", 0)
    port = origin.sockets[0].getsockname()[1]
    config = Config(
        upstreams=(f"127.0.0.1:{port}",),
        listen=("127.0.0.1:0",),
        pool=POOL,
        pool_max=POOL,
        **settings,
    )
    try:
        async with EdgeServer(config) as server:
            yield server, released, seen
            released.set()
    finally:
        origin.close()


async def send_burst(port: int) -> list[asyncio.Task[tuple[int, str]]]:
    """BURST connections opened at once, then one GET on each, all written
    before any is read: a task per client reading its response by framing."""
    opened = await asyncio.gather(
        *(asyncio.open_connection("127.0.0.1", port) for _ in range(BURST))
    )
    for _, writer in opened:
        writer.write(b"GET /burst HTTP/1.1\r\nhost: t\r\n\r\n")
    return [asyncio.create_task(read_one(reader, writer)) for reader, writer in opened]


async def read_one(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> tuple[int, str]:
    """The first response, read up to its framing's end: its status, and the
    error token of its proxy-status field ("" for none) or its body."""
    got = bytearray()
    try:
        while (f := frame(got)) is None or f.end is None:
            chunk = await reader.read(65536)
            assert chunk, f"closed before a whole response: {bytes(got)!r}"
            got += chunk
    finally:
        writer.close()
    error = re.search(rb"\r\nproxy-status: [^\r]*;error=([a-z_]+)", f.head)
    return f.status, error[1].decode() if error else f.body.decode()


def need_descriptors() -> None:
    """Both ends of every client connection are in this process, and more."""
    need = 2 * BURST + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            pytest.skip(f"needs {need} file descriptors, the limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


@dataclasses.dataclass(frozen=True)
class Burst:
    id: str
    settings: dict[str, object]
    queued: int  # waiting for a connection once the burst is in
    refused: int  # answered 503 connection_limit_reached at once


BURSTS = [
    Burst("defaults", {}, BURST - POOL, 0),
    Burst("max-waiting-50", {"max_waiting": 50}, 50, BURST - POOL - 50),
]


@pytest.mark.parametrize("case", BURSTS, ids=lambda c: c.id)
def test_a_burst_is_queued_and_served(case):
    need_descriptors()

    async def main():
        async with held_proxy(**case.settings) as (server, released, seen):
            reads = await send_burst(server.addresses[0].port)

            def arrived() -> bool:
                stats = server.table.stats()
                answered = sum(t.done() for t in reads)
                return stats["inflight"] + stats["waiting"] + answered == BURST

            assert await wait_for(arrived, timeout=30)
            stats = server.stats()
            assert (stats["inflight"], stats["waiting"]) == (POOL, case.queued)
            # What the queue holds, against --waiting-memory's 128M: a few KiB each.
            assert 1024 * case.queued < stats["waiting_memory_held"] < 16384 * case.queued
            refused = [t.result() for t in reads if t.done()]
            assert refused == [(503, "connection_limit_reached")] * case.refused
            released.set()
            answers = await asyncio.wait_for(asyncio.gather(*reads), 30)
            assert answers.count((200, "ok")) == POOL + case.queued
            assert answers.count((503, "connection_limit_reached")) == case.refused
            assert len(seen) == POOL  # the pool did not grow: the queue took the burst
            assert (server.stats()["waiting"], server.stats()["waiting_memory_held"]) == (0, 0)

    with asyncio.Runner(loop_factory=loop_factory("asyncio")) as runner:
        runner.run(main())


def test_a_queued_burst_still_times_out():
    need_descriptors()

    async def main():
        async with held_proxy() as (server, released, _seen):
            loop = asyncio.get_running_loop()
            began = loop.time()
            reads = await send_burst(server.addresses[0].port)
            # Told, not polled: a poll's short timers would hold the clock back.
            all_but_pool = asyncio.Event()

            def answered(_task: asyncio.Task) -> None:
                if sum(t.done() for t in reads) == BURST - POOL:
                    all_but_pool.set()

            for t in reads:
                t.add_done_callback(answered)
            await asyncio.wait_for(all_but_pool.wait(), 120)
            waited = loop.time() - began
            timed_out = [t.result() for t in reads if t.done()]
            assert timed_out == [(503, "connection_timeout")] * (BURST - POOL)
            # --queue-timeout (on a clock that adds up floats), before --response-timeout
            assert 30.0 - 1e-6 <= waited < 60.0
            # The POOL requests bound to the origin's connections still get their answer.
            released.set()
            rest = await asyncio.wait_for(asyncio.gather(*reads), 30)
            assert rest.count((200, "ok")) == POOL

    with host_tables_on_the_loop_clock(), asyncio.Runner(loop_factory=DrivenLoop) as runner:
        runner.run(main())


# ---- what else a burst meets at the defaults --------------------------------------


def soft_open_files(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise AssertionError("no open-file limit in /proc/PID/limits")


def listen_backlog(port: int) -> int:
    """The accept queue's length of the listener on `port` (ss: Send-Q)."""
    out = subprocess.run(
        ["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, check=True
    ).stdout
    return int(out.split()[2])


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss (iproute2)")
def test_the_process_raises_its_open_file_limit_and_listens_with_the_systems_backlog(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 512:
        pytest.skip(f"the hard open-file limit is {hard}")
    port = free_port()
    with refusing_port() as origin:
        # Started with a soft limit of 512, as many shells and units hand out 1024.
        edge = Process(
            ["sh", "-c", 'ulimit -Sn 512 && exec "$@"', "sh", sys.executable, "-m", "pellix.edge"]
            + ["--listen", f"127.0.0.1:{port}", "--upstream", f"127.0.0.1:{origin}"],
            tmp_path / "edge.log",
        )
        try:
            wait_listening(port, proc=edge.proc)
            nr_open = int(pathlib.Path("/proc/sys/fs/nr_open").read_text())
            wanted = hard if hard != resource.RLIM_INFINITY else nr_open
            assert soft_open_files(edge.pid) == wanted
            somaxconn = int(pathlib.Path("/proc/sys/net/core/somaxconn").read_text())
            assert listen_backlog(port) == min(somaxconn, 65535)
        finally:
            edge.stop()
