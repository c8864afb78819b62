"""Time-outs of the table: settings, the one periodic sweep, and what each
time-out does on real loopback sockets, on the driven loop: the table reads
the loop's virtual clock, so no time-out is waited for."""

from __future__ import annotations

import asyncio
import contextlib
import math
from collections.abc import Callable

import pytest

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from pellix.edge import Config, ConfigError, EdgeServer, cli, server as edge_server
from pellix.edge.demo import start_origin
from rig.driven import FakeLoop as RecordingLoop, FakeTransport, make_table
from rig.exchange import OK_HEAD, Proxy, echo_target, echoed, forwarded, request
from rig.loopback import (
    DRIVEN,
    TIMEOUT,
    Reply,
    run_on_each_loop as run,  # noqa: F401  (a fixture)
)

LOOP_KINDS = DRIVEN

TIMEOUTS = (
    "header_timeout",
    "body_timeout",
    "idle_timeout",
    "response_timeout",
    "upstream_idle_timeout",
    "send_timeout",
)
REQUEST_TIMEOUT = b"HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
GATEWAY_TIMEOUT = (
    b"HTTP/1.1 504 Gateway Timeout\r\nproxy-status: edge;error=connection_read_timeout"
    b"\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
)


# ---- settings --------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (
            {"header_timeout": 0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            {"body_timeout": -1.0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            {"idle_timeout": math.nan},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            {"response_timeout": math.inf},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        ({"upstream_idle_timeout": "5"}, TypeError, None),
        ({"header_timeout": 5, "loop": None}, ValueError, "time-outs need a loop"),
        ({"upstream_idle_timeout": 0.1, "loop": None}, ValueError, "time-outs need a loop"),
        ({"clock": 5.0}, TypeError, "clock must be a callable returning seconds, or None"),
    ],
)
def test_bad_settings(kwargs, error, message):
    kwargs = {"loop": RecordingLoop()} | kwargs
    with pytest.raises(error) as info:
        make_table(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_settings_are_keyword_only_and_off_by_default():
    positional = [[b"a"], b"v", b"http", "ewma", 3, 5.0, 60.0, 8388608, None, 1024, 30.0, None]
    UpstreamTable(*positional)
    with pytest.raises(TypeError):
        UpstreamTable(*positional, 5.0)
    # Off needs no loop; the two switches need none either.
    make_table(**dict.fromkeys(TIMEOUTS), retry_idempotent=True, expect_continue=True)


def connect_both(table):
    client, conn = EdgeProtocol(table), UpstreamConnection(table, 0)
    client.connection_made(FakeTransport())
    conn.connection_made(FakeTransport())
    return client, conn


def test_no_sweep_without_a_timeout():
    loop = RecordingLoop()
    table = make_table(loop=loop, retry_idempotent=True, expect_continue=True)
    connect_both(table)
    assert loop.armed == []


@pytest.mark.parametrize(
    ("kwargs", "period"),
    [
        ({"header_timeout": 60}, 1.0),
        ({"idle_timeout": 4}, 1.0),
        ({"body_timeout": 2}, 0.5),
        ({"response_timeout": 30, "upstream_idle_timeout": 0.2}, 0.05),
    ],
)
def test_one_sweep_armed_while_connections_live(kwargs, period):
    loop = RecordingLoop()
    table = make_table(loop=loop, **kwargs)
    assert loop.armed == []  # nothing to sweep yet
    client, conn = connect_both(table)
    assert [h.delay for h in loop.armed] == [period]
    loop.armed[0].callback()  # nothing has expired; the next sweep is armed
    assert [h.delay for h in loop.armed] == [period, period]
    client.connection_lost(None)
    conn.connection_lost(None)
    loop.armed[1].callback()  # no connection left: the table is not kept alive by a timer
    assert len(loop.armed) == 2
    client, conn = connect_both(table)
    assert len(loop.armed) == 3
    table.close()
    assert loop.armed[2].cancelled
    connect_both(table)  # a closed table sweeps no more
    assert len(loop.armed) == 3


def test_the_table_reads_the_time_from_its_clock():
    # The stand-in loop's clock stands still unless moved: however long the
    # test takes, only advance() brings the time-out nearer.
    loop = RecordingLoop()
    table = make_table(loop=loop, clock=loop.time, header_timeout=5.0, idle_timeout=5.0)
    client, waiting = EdgeProtocol(table), FakeTransport()
    client.connection_made(waiting)
    client.data_received(b"GET / HTTP/1.1\r\n")
    loop.advance(4.5)
    assert waiting.data == b"" and not waiting.closed
    loop.advance(1.0)
    assert waiting.data == REQUEST_TIMEOUT
    assert waiting.closed


def test_a_failing_clock_is_reported_and_the_monotonic_clock_used(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)

    def broken() -> float:
        raise RuntimeError("no time")

    loop = RecordingLoop()
    table = make_table(loop=loop, clock=broken, header_timeout=5.0)
    client, waiting = EdgeProtocol(table), FakeTransport()
    client.connection_made(waiting)
    client.data_received(b"GET / HTTP/1.1\r\n")
    loop.advance(10.0)  # the monotonic clock has not moved 5 s
    assert waiting.data == b""
    assert reported and isinstance(reported[0].exc_value, RuntimeError)


# ---- on real sockets ---------------------------------------------------------


async def slowloris() -> None:
    async with Proxy(echo_target, header_timeout=1.0) as proxy:
        client = await proxy.client()
        started = asyncio.get_running_loop().time()

        async def trickle() -> None:
            # A byte every 200 ms until just before the time-out: a byte still
            # in flight when the proxy closes would make the close a reset
            # that can overtake the 408 on the client's side.
            for byte in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
                if asyncio.get_running_loop().time() - started > 0.85:
                    return
                client.send(bytes([byte]))
                await asyncio.sleep(0.2)

        sender = asyncio.create_task(trickle())
        try:
            # Bytes keep coming, yet the head has to be complete in time.
            assert await client.read_to_eof() == REQUEST_TIMEOUT
        finally:
            sender.cancel()
        elapsed = asyncio.get_running_loop().time() - started
        # Counted from the first byte, not the last (that would be near 1.8 s).
        assert 0.95 <= elapsed < 1.6, elapsed
        assert proxy.origin.requests == []


def test_slowloris_gets_408_at_header_timeout(run):
    run(slowloris)


CHUNKED_HEAD = b"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize(
    "sent",
    [
        request("POST", body=b"0123456789")[:-7],  # 3 of 10 body bytes
        CHUNKED_HEAD + b"5\r\nab",
        CHUNKED_HEAD + b"0\r\nX-Trailer: 1\r\n",
    ],
    ids=["length body", "chunk data", "trailer section"],
)
def test_stalled_body_gets_408(run, sent):
    async def main() -> None:
        async with Proxy(echo_target, body_timeout=0.5) as proxy:
            client = await proxy.client()
            client.send(sent)
            assert await client.read_to_eof() == REQUEST_TIMEOUT
            assert proxy.origin.requests == []

    run(main)


async def trickled_body_and_kept_clients() -> None:
    async with Proxy(echo_target, body_timeout=0.6, idle_timeout=0.6, header_timeout=0.6) as proxy:
        client = await proxy.client()
        # A body whose bytes come slower in total than body_timeout, but
        # never with a gap that long, is read to its end.
        body = b"abcdefghij"
        client.send(request("POST", "/slow", body=body)[: -len(body)])
        for byte in body:
            await asyncio.sleep(0.1)
            client.send(bytes([byte]))
        assert await client.read(len(echoed(b"/slow"))) == echoed(b"/slow")
        # Requests spaced below idle_timeout keep the connection.
        for i in range(4):
            await asyncio.sleep(0.2)
            client.send(request(target=f"/k{i}"))
            assert await client.read(len(echoed(f"/k{i}".encode()))) == echoed(f"/k{i}".encode())
        assert proxy.origin.requests[-1] == forwarded(target="/k3")


def test_gaps_below_the_timeouts_keep_the_client(run):
    run(trickled_body_and_kept_clients)


async def idle_clients_closed() -> None:
    async with Proxy(echo_target, idle_timeout=0.5) as proxy:
        silent, served = await proxy.client(), await proxy.client()
        served.send(request(target="/a"))
        assert await served.read(len(echoed(b"/a"))) == echoed(b"/a")
        started = asyncio.get_running_loop().time()
        # Closed without a response, both the one that never spoke and the
        # keep-alive client after its response.
        assert await silent.read_to_eof() == b""
        assert await served.read_to_eof() == b""
        assert asyncio.get_running_loop().time() - started < 2.0
        assert (await proxy.settled())["connections"] == 1  # the origin connection stays


def test_idle_clients_are_closed(run):
    run(idle_clients_closed)


async def slow_response_is_not_idle() -> None:
    release = asyncio.Event()

    def respond(req: bytes) -> Reply:
        reply = echo_target(req)
        reply.hold = release
        return reply

    # Neither the client (its request is in flight) nor the busy origin
    # connection is idle while the origin works.
    async with Proxy(
        respond, idle_timeout=0.3, header_timeout=0.3, upstream_idle_timeout=0.3
    ) as proxy:
        client = await proxy.client()
        client.send(request(target="/slow"))
        await asyncio.sleep(1.0)
        release.set()
        assert await client.read(len(echoed(b"/slow"))) == echoed(b"/slow")
        assert not proxy.origin.conns[0].ended.is_set()


def test_idle_timeouts_spare_exchanges_in_flight(run):
    run(slow_response_is_not_idle)


@contextlib.asynccontextmanager
async def stalling_proxy(reply: Callable[[asyncio.Event], Reply], **table_kw):
    """A Proxy whose origin answers `reply(stall)`: it stops at the event
    until the test ends (then it may finish and close its side)."""
    stall = asyncio.Event()
    async with Proxy(lambda req: reply(stall), **table_kw) as proxy:
        try:
            yield proxy
        finally:
            stall.set()


async def origin_never_answers() -> None:
    async with stalling_proxy(
        lambda stall: Reply(hold=stall), response_timeout=0.5, retry_idempotent=True
    ) as proxy:
        client = await proxy.client()
        client.send(request())
        assert await client.read_to_eof() == GATEWAY_TIMEOUT
        stats = await proxy.settled(healthy=0, connections=0)
        # A failure for the entry (eject_failures is 1), not a retry.
        assert (stats["healthy"], stats["connections"], stats["requests"]) == (0, 0, 0)
        assert proxy.lost == [0]
        assert len(proxy.origin.requests) == 1


def test_silent_origin_gives_504(run):
    run(origin_never_answers)


async def origin_stalls_mid_body() -> None:
    head = OK_HEAD + b"Content-Length: 10\r\n\r\n"
    async with stalling_proxy(
        lambda stall: Reply((head + b"abc", stall)), response_timeout=0.5
    ) as proxy:
        client = await proxy.client()
        client.send(request())
        got = await client.read_to_reset()
        assert (OK_HEAD + b"content-length: 10\r\n\r\nabc").startswith(got)
        stats = await proxy.settled(connections=0)
        # Cut off like any broken body (a reset): no failure counted.
        assert (stats["healthy"], stats["connections"], stats["requests"]) == (1, 0, 0)
        assert proxy.lost == [0]


def test_origin_stalling_mid_body_cuts_the_client(run):
    run(origin_stalls_mid_body)


async def slow_but_steady_origin() -> None:
    pieces = (
        OK_HEAD + b"Content-Length: 6\r\n\r\n",
        *(p for b in b"abcdef" for p in (Pause(0.15), bytes([b]))),
    )

    async with Proxy(lambda req: Reply(tuple(pieces)), response_timeout=0.4) as proxy:
        client = await proxy.client()
        client.send(request())
        want = OK_HEAD + b"content-length: 6\r\n\r\nabcdef"
        assert await client.read(len(want)) == want
        assert await client.is_open()


class Pause(asyncio.Event):
    """A piece of a Reply that holds the rest back for `seconds`."""

    def __init__(self, seconds: float):
        super().__init__()
        self.seconds = seconds

    async def wait(self) -> bool:
        await asyncio.sleep(self.seconds)
        return True


def test_body_reads_closer_than_response_timeout_complete(run):
    run(slow_but_steady_origin)


async def write_blocked_client_does_not_time_out_the_origin() -> None:
    body = bytes(range(256)) * (24 * 1024 * 1024 // 256)
    head = OK_HEAD + b"Content-Length: %d\r\n\r\n" % len(body)
    async with Proxy(lambda req: Reply((head + body,)), response_timeout=0.3) as proxy:
        client = await proxy.client()
        client.send(request())
        # The client reads nothing for a while: the origin's reading is
        # paused by the proxy itself, which is no silence of the origin.
        await asyncio.sleep(1.2)
        want = OK_HEAD + b"content-length: %d\r\n\r\n" % len(body) + body
        got = await asyncio.wait_for(client.reader.readexactly(len(want)), 20)
        assert got == want


def test_write_blocked_client_does_not_time_out_the_origin(run):
    run(write_blocked_client_does_not_time_out_the_origin)


async def idle_pooled_connection_closed() -> None:
    async with Proxy(echo_target, origin_conns=2, upstream_idle_timeout=0.5) as proxy:
        client = await proxy.client()
        client.send(request(target="/a"))
        assert await client.read(len(echoed(b"/a"))) == echoed(b"/a")
        for conn in proxy.origin.conns:
            await asyncio.wait_for(conn.ended.wait(), TIMEOUT)
            assert conn.proxy_closed
        stats = await proxy.settled(connections=0)
        assert (stats["connections"], stats["healthy"]) == (0, 1)
        assert proxy.lost == [0, 0]  # the host is told, so it can open fresh ones
        # A fresh connection serves the (still open) client.
        await proxy.connect_origin()
        client.send(request(target="/b"))
        assert await client.read(len(echoed(b"/b"))) == echoed(b"/b")


def test_idle_pooled_connection_closed_and_reported(run):
    run(idle_pooled_connection_closed)


async def timeouts_off_never_fire() -> None:
    async with stalling_proxy(lambda stall: Reply(hold=stall)) as proxy:
        idle, partial = await proxy.client(), await proxy.client()
        waiting = await proxy.client()
        partial.send(b"GET / HTTP/1.1\r\n")
        waiting.send(request())
        await asyncio.sleep(1.5)
        for c in (idle, partial, waiting):
            assert await c.is_open()


def test_without_timeouts_nothing_is_closed(run):
    run(timeouts_off_never_fire)


# ---- the host's settings -------------------------------------------------------

HOST_DEFAULTS = {
    "header_timeout": 60.0,
    "body_timeout": 60.0,
    "idle_timeout": 75.0,
    "response_timeout": 60.0,
    "upstream_idle_timeout": 50.0,
    "send_timeout": 60.0,
    "retry_idempotent": True,
    "expect_continue": True,
    "linger_timeout": 30.0,
    "linger_pause": 5.0,
}


def host_settings(config: Config) -> dict:
    return {name: getattr(config, name) for name in HOST_DEFAULTS}


def test_host_defaults_are_on():
    assert host_settings(Config()) == HOST_DEFAULTS


def test_host_flags_then_file(tmp_path):
    parse = cli.build_parser().parse_args
    assert host_settings(
        cli.build_config(
            parse(
                [
                    "--header-timeout",
                    "5",
                    "--body-timeout",
                    "0",
                    "--idle-timeout",
                    "1.5",
                    "--response-timeout",
                    "30",
                    "--upstream-idle-timeout",
                    "0",
                    "--send-timeout",
                    "0",
                    "--no-retry-idempotent",
                    "--no-expect-continue",
                    "--linger-timeout",
                    "0",
                    "--linger-pause",
                    "2",
                ]
            )
        )
    ) == {
        "header_timeout": 5.0,
        "body_timeout": None,
        "idle_timeout": 1.5,
        "response_timeout": 30.0,
        "upstream_idle_timeout": None,
        "send_timeout": None,
        "retry_idempotent": False,
        "expect_continue": False,
        "linger_timeout": None,
        "linger_pause": 2.0,
    }
    path = tmp_path / "edge.toml"
    path.write_text(
        "idle_timeout = 0\nresponse-timeout = 2\nretry_idempotent = false\n"
        "linger-timeout = 10\nlinger_pause = 0\n"
    )
    config = cli.build_config(parse(["--config", str(path), "--retry-idempotent"]))
    assert host_settings(config) == HOST_DEFAULTS | {
        "idle_timeout": None,
        "response_timeout": 2.0,
        "retry_idempotent": True,
        "linger_timeout": 10.0,
        "linger_pause": None,
    }


@pytest.mark.parametrize("value", [-1.0, math.inf, math.nan, "5", True])
def test_host_refuses_bad_timeouts(value):
    with pytest.raises(ConfigError, match="header_timeout must be a positive number"):
        Config(upstreams=("127.0.0.1:1",), header_timeout=value).check()


def test_host_passes_every_setting_to_the_table(monkeypatch):
    seen = {}

    def recording_table(*args, **kwargs):
        assert not args  # the host names every argument
        seen.update(kwargs)
        return UpstreamTable(*args, **kwargs)

    monkeypatch.setattr(edge_server, "UpstreamTable", recording_table)
    settings = {
        "header_timeout": 7.0,
        "body_timeout": None,
        "idle_timeout": 0.5,
        "response_timeout": 9.0,
        "upstream_idle_timeout": 11.0,
        "send_timeout": 13.0,
        "retry_idempotent": False,
        "expect_continue": True,
        "linger_timeout": 3.0,
        "linger_pause": 1.0,
        "response_chunk_limit": 5000,
    }

    async def main() -> None:
        origin = await start_origin()
        port = origin.sockets[0].getsockname()[1]
        config = Config(
            upstreams=(f"127.0.0.1:{port}",), listen=("127.0.0.1:0",), pool=1, **settings
        )
        async with EdgeServer(config) as server:
            (address,) = server.addresses
            reader, writer = await asyncio.open_connection(address.host, address.port)
            # idle_timeout is in force: a client that says nothing is closed.
            assert await asyncio.wait_for(reader.read(), TIMEOUT) == b""
            writer.close()
        origin.close()
        await origin.wait_closed()

    with asyncio.Runner() as runner:
        runner.run(main())
    # The table calls the lingering total just `linger`.
    settings["linger"] = settings.pop("linger_timeout")
    assert {name: seen[name] for name in settings} == settings
    # The pools grow by default (pool_max 16 x pool): the table tells them when clients wait.
    assert seen["on_wait"].__name__ == "on_wait"
