"""HTTP/2 frame by frame against the host on an h2c listener: the rules of
RFC 9113 that matter to a proxy as a table of cases, and the bounds that
keep an abusive client from costing more than its share (rapid reset,
CONTINUATION, PING and SETTINGS floods, a window held at zero)."""

from __future__ import annotations

import asyncio
import gc

import pytest
from hyperframe.frame import DataFrame, GoAwayFrame, HeadersFrame, RstStreamFrame, SettingsFrame

from pellix._native._edge import H2Protocol
from pellix.edge import Config, EdgeServer
from pellix.edge.demo import GREETING, start_origin
from rig.clock import DrivenLoop, host_tables_on_the_loop_clock
from rig.h2frames import (
    ENHANCE_YOUR_CALM,
    NO_ERROR,
    PROTOCOL_ERROR,
    REFUSED_STREAM,
    RawH2,
    get,
    outcome,
)


def serve(clients, *, origin=None, driven=False, listen="127.0.0.1:0,h2c", **settings):
    """Runs `clients(port, server)` against the host on an h2c listener in
    front of the demo origin (or `origin()`, a coroutine giving a server);
    `driven` runs it on a DrivenLoop, the tables on its clock."""

    async def main():
        server_of_origin = await (origin or start_origin)()
        config = Config(
            upstreams=(f"127.0.0.1:{server_of_origin.sockets[0].getsockname()[1]}",),
            listen=(listen,),
            pool=2,
            access_log="off",
            **settings,
        )
        try:
            async with EdgeServer(config) as server:
                try:
                    return await clients(server.addresses[0].port, server)
                finally:
                    await RawH2.close_all()
        finally:
            server_of_origin.close()

    if driven:
        with host_tables_on_the_loop_clock(), asyncio.Runner(loop_factory=DrivenLoop) as runner:
            return runner.run(main())
    with asyncio.Runner() as runner:
        return runner.run(asyncio.wait_for(main(), 120))


def good(c: RawH2, sid: int = 1):
    return [c.headers(sid, get())]


# (rule, frames the client sends after its preface and SETTINGS, stream
# watched, what becomes of it)
CASES = [
    ("a well-formed request is served", good, 1, ("status", "200")),
    (
        "a client stream id is odd (5.1.1)",
        lambda c: [c.headers(2, get())],
        2,
        ("goaway", PROTOCOL_ERROR),
    ),
    (
        # nghttp2 reads 5.1.1 leniently here: a HEADERS on a lower stream id
        # that was never used is dropped (it cannot tell it from a late
        # frame of a stream it forgot), and the connection goes on.
        "a lower stream id is not served, later ones are (5.1.1)",
        lambda c: [c.headers(5, get()), c.headers(3, get()), c.headers(7, get())],
        7,
        ("status", "200"),
    ),
    (
        "DATA is never on stream 0 (6.1)",
        lambda c: [c.raw_frame(0x0, 0x1, 0, b"x")],
        0,
        ("goaway", PROTOCOL_ERROR),
    ),
    (
        ":path is required (8.3.1)",
        lambda c: [c.headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "a")])],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "pseudo-header fields come first (8.3)",
        lambda c: [c.headers(1, [("accept", "*/*"), *get()])],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "no unknown pseudo-header field (8.3)",
        lambda c: [c.headers(1, [*get(), (":protocol", "x")])],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "field names are lowercase (8.2.1)",
        lambda c: [c.headers(1, get(extra=[("Accept", "*/*")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "no connection-specific field (8.2.2)",
        lambda c: [c.headers(1, get(extra=[("connection", "keep-alive")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "transfer-encoding is connection-specific (8.2.2)",
        lambda c: [c.headers(1, get(extra=[("transfer-encoding", "chunked")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "te carries only trailers (8.2.2)",
        lambda c: [c.headers(1, get(extra=[("te", "gzip")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "no CR or LF in a value (8.2.1)",
        lambda c: [c.headers(1, get(extra=[("x-a", "b\r\nx-b: c")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "no leading or trailing whitespace in a value (8.2.1)",
        lambda c: [c.headers(1, get(extra=[("x-a", " padded")]))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        ":path is absolute or * (8.3.1)",
        lambda c: [c.headers(1, get(path="relative"))],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "host agrees with :authority (8.3.1)",
        lambda c: [c.headers(1, get(extra=[("host", "other.test")]))],
        1,
        ("status", "400"),
    ),
    (
        "content-length matches the DATA: fewer (8.1.1)",
        lambda c: [
            c.headers(1, get(method="POST", extra=[("content-length", "5")]), end_stream=False),
            c.data(1, b"abc"),
        ],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "content-length matches the DATA: more (8.1.1)",
        lambda c: [
            c.headers(1, get(method="POST", extra=[("content-length", "2")]), end_stream=False),
            c.data(1, b"abc"),
        ],
        1,
        ("rst", PROTOCOL_ERROR),
    ),
    (
        "a header list past the limit gets 431 (10.5.1)",
        lambda c: c.header_frames(1, get(extra=[(f"x-big{i}", "v" * 8000) for i in range(9)])),
        1,
        ("status", "431"),
    ),
    (
        "a refused head with a body to come: the answer, then RST_STREAM NO_ERROR",
        lambda c: [c.headers(1, get(extra=[("host", "other.test")]), end_stream=False)],
        1,
        ("status", "400"),
    ),
    (
        "CONNECT is refused as over HTTP/1.1 (400)",
        lambda c: [c.headers(1, [(":method", "CONNECT"), (":authority", "h2.test:443")])],
        1,
        ("status", "400"),
    ),
    (
        "an expectation the proxy does not meet gets 417, as over HTTP/1.1",
        lambda c: [c.headers(1, get(extra=[("expect", "something")]))],
        1,
        ("status", "417"),
    ),
]


@pytest.mark.parametrize(
    ("frames", "sid", "expected"),
    [pytest.param(f, s, e, id=rule) for rule, f, s, e in CASES],
)
def test_rfc9113_rules(frames, sid, expected):
    async def clients(port, server):
        c = await RawH2.open(port)
        c.write(*frames(c))
        found = await c.until(lambda f: outcome([f], sid) != ("closed",))
        await c.close()
        return outcome(found, sid)

    assert serve(clients) == expected


def test_the_table_settings_are_the_connection_settings():
    async def clients(port, server):
        c = await RawH2.open(port)
        settings = await c.frame()
        update = await c.frame()
        for i in range(9):  # one PING a frame past the rate ends the connection
            c.write(c.ping(i))
        found = await c.until(lambda f: isinstance(f, GoAwayFrame))
        return settings, update, found

    settings, update, found = serve(
        clients,
        h2_max_streams=7,
        h2_window=30000,
        h2_max_header_list=4096,
        h2_control_rate=10,
        h2_header_table=1024,
    )
    # RFC 9113 section 6.5.2: MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_HEADER_LIST_SIZE
    assert (settings.settings[0x3], settings.settings[0x4], settings.settings[0x6]) == (
        7,
        30000,
        4096,
    )
    assert settings.settings[0x2] == 0  # no server push
    assert settings.settings[0x1] == 1024  # HEADER_TABLE_SIZE
    assert update.window_increment == (1 << 20) - 65535  # the connection's window: 1M
    # The preface's SETTINGS and its ACK count too: ten frames in all, then GOAWAY.
    assert isinstance(found[-1], GoAwayFrame) and found[-1].error_code == ENHANCE_YOUR_CALM


# nghttp2 refuses a stream past the limit it has announced (REFUSED_STREAM,
# the others served); past a limit the client has acknowledged it ends the
# connection (RFC 9113 section 5.1.2 allows the stream error only; a client
# that breaks a limit it agreed to is not served further).
@pytest.mark.parametrize(
    ("acknowledged", "expected", "served"),
    [(False, ("rst", REFUSED_STREAM), "200"), (True, ("goaway", PROTOCOL_ERROR), None)],
)
def test_streams_past_the_limit(acknowledged, expected, served):
    async def clients(port, server):
        c = await RawH2.open(port)
        if acknowledged:
            await c.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
        c.write(*(c.headers(sid, get(path="/slow?delay=5")) for sid in (1, 3, 5)))
        third = await c.until(lambda f: outcome([f], 5) != ("closed",))
        first = await c.response(1)
        return outcome(third, 5), first[0]

    assert serve(clients, driven=True, h2_max_streams=2) == (expected, served)


def test_bad_preface_ends_the_connection():
    async def clients(port, server):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        c = RawH2(reader, writer)
        c.write(b"GET / HTTP/1.1\r\nhost: a\r\n\r\n")
        frames = await c.until(lambda f: False)
        return [type(f).__name__ for f in frames], frames[-1], c.closed

    names, last, closed = serve(clients)
    assert closed
    assert isinstance(last, GoAwayFrame) and last.error_code == PROTOCOL_ERROR


def test_bodies_both_ways_and_many_streams_at_once():
    async def clients(port, server):
        c = await RawH2.open(port)
        body = bytes(range(256)) * 200
        frames = []
        for sid in range(1, 40, 2):
            mine = body[: 1000 * sid]
            frames.append(c.headers(sid, get(path="/echo", method="POST"), end_stream=False))
            frames += [
                c.data(sid, mine[i : i + 16384], end_stream=False)
                for i in range(0, len(mine), 16384)
            ]
            frames.append(c.data(sid, b"", end_stream=True))
        c.write(*frames)
        got = {}
        for sid in range(1, 40, 2):
            got[sid] = await c.response(sid)
        await c.close()
        return body, got

    body, got = serve(clients)
    for sid, (status, echoed, _frames) in got.items():
        assert status == "200"
        assert echoed == body[: 1000 * sid]


def find_h2_connection() -> H2Protocol:
    """The one HTTP/2 connection of this process with a stream open (the test's own)."""
    found = [o for o in gc.get_objects() if type(o) is H2Protocol and o.stats()["open"]]
    assert len(found) == 1
    return found[0]


def test_rapid_reset_ends_the_connection_and_others_are_served():
    async def clients(port, server):
        c = await RawH2.open(port)
        sent = 0
        for batch in range(100):
            frames = []
            for i in range(100):
                sid = 1 + 2 * (batch * 100 + i)
                frames += [c.headers(sid, get()), c.rst(sid)]
            c.write(*frames)
            sent += 100
            try:
                await c.writer.drain()
            except ConnectionError:
                break
        found = await c.until(lambda f: isinstance(f, GoAwayFrame))
        other = await RawH2.open(port)
        other.write(other.headers(1, get()))
        served = await other.response(1)
        await other.close()
        await c.close()
        return sent, found, served, server._table

    sent, found, (status, body, _frames), table = serve(clients)
    counters = table.counters()  # the server has closed: every connection is counted
    assert sent <= 10000
    goaway = [f for f in found if isinstance(f, GoAwayFrame)]
    assert goaway, "no GOAWAY after 10,000 streams reset"
    # RST_STREAM counts against the control frame rate (1000 a second), which
    # a rapid reset passes about when nghttp2's own bound on resets (a burst
    # of 1000, then 33 a second) would.
    assert goaway[0].error_code == ENHANCE_YOUR_CALM
    assert goaway[0].last_stream_id < 2 * 10000
    assert (status, body) == ("200", GREETING)
    assert counters["h2_connections"] == 2
    assert counters["h2_resets_received"] >= 1000
    assert counters["h2_floods"] == 1  # the resetting connection; the other left cleanly
    assert counters["h2_protocol_errors"] == 0


def test_continuation_flood_is_bounded():
    async def clients(port, server):
        c = await RawH2.open(port)
        block = c.block(get())
        frames = [c.headers(1, [], end_headers=False, end_stream=True)]
        frames[0].data = block
        frames += [c.continuation(1, b"") for _ in range(1000)]
        c.write(*frames)
        return await c.until(lambda f: isinstance(f, GoAwayFrame)), server._table

    found, table = serve(clients)
    assert any(isinstance(f, GoAwayFrame) for f in found)
    # nghttp2's own bound (8 CONTINUATION frames): a protocol error of the client.
    assert table.counters()["h2_protocol_errors"] == 1


FLOODS = {
    "ping": lambda c, i: c.ping(i),
    "settings": lambda c, i: SettingsFrame(0, settings={0x4: 65535}),
    "window-update": lambda c, i: c.window_update(0, 1),
    "empty-data": lambda c, i: c.data(1, b"", end_stream=False),
}


@pytest.mark.parametrize("kind", sorted(FLOODS))
def test_control_frame_flood_gets_goaway(kind):
    async def clients(port, server):
        c = await RawH2.open(port)
        opening = [c.headers(1, get(method="POST"), end_stream=False)]
        c.write(*opening, *(FLOODS[kind](c, i) for i in range(3000)))
        found = await c.until(lambda f: isinstance(f, GoAwayFrame))
        return found, server._table

    found, table = serve(clients)
    goaway = [f for f in found if isinstance(f, GoAwayFrame)]
    assert goaway and goaway[0].error_code == ENHANCE_YOUR_CALM
    assert table.counters()["h2_floods"] == 1


BIG = 8 << 20


async def big_origin():
    """An origin that answers every request with BIG bytes, writing while its
    transport takes them; `paused` is set once the transport is full."""

    class Origin(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.left = 0
            self.blocked = False

        def data_received(self, data):
            if b"\r\n\r\n" in data and self.left == 0:
                self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % BIG)
                self.left = BIG
                self.write_more()

        def write_more(self):
            while self.left > 0 and not self.blocked and not self.transport.is_closing():
                n = min(self.left, 1 << 16)
                self.left -= n
                written[0] += n
                self.transport.write(b"x" * n)

        def pause_writing(self):
            self.blocked = True
            paused.set()

        def resume_writing(self):
            self.blocked = False
            asyncio.get_running_loop().call_soon(self.write_more)

    written = [0]
    paused = asyncio.Event()
    server = await asyncio.get_running_loop().create_server(Origin, "127.0.0.1", 0)
    server.written, server.paused = written, paused  # type: ignore[attr-defined]
    return server


def test_a_client_with_window_zero_holds_no_more_than_its_buffer():
    origin = {}

    async def make_origin():
        origin["server"] = await big_origin()
        return origin["server"]

    async def clients(port, server):
        c = await RawH2.open(port, settings={0x4: 0}, windows=False)  # INITIAL_WINDOW_SIZE 0
        c.write(c.headers(1, get()))
        big = origin["server"]
        await asyncio.wait_for(big.paused.wait(), 30)
        conn = find_h2_connection()
        held, written = conn.stats()["held"], big.written[0]
        # Now the window opens: every byte arrives.
        c.write(c.window_update(0, BIG), c.window_update(1, BIG))
        _status, body, _frames = await c.response(1)
        await c.close()
        return held, written, len(body)

    held, written, received = serve(clients, origin=make_origin)
    assert held <= 65536 + (1 << 18)  # the stream's buffer and one origin read
    assert written < BIG
    assert received == BIG


@pytest.mark.parametrize(
    ("settings", "trickle", "code"),
    [
        pytest.param({"idle_timeout": 10.0}, False, NO_ERROR, id="idle"),
        pytest.param({"header_timeout": 5.0, "idle_timeout": None}, True, NO_ERROR, id="header"),
    ],
)
def test_time_outs_end_the_connection_with_goaway(settings, trickle, code):
    async def clients(port, server):
        loop = asyncio.get_running_loop()
        c = await RawH2.open(port)
        began = loop.time()
        if trickle:
            # Once the SETTINGS are through both ways, a head that never
            # ends: HEADERS without END_HEADERS.
            await c.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
            c.write(c.headers(1, get(), end_headers=False))
        frames = await c.until(lambda f: False)
        return frames, c.closed, loop.time() - began

    frames, closed, took = serve(clients, driven=True, **settings)
    goaway = [f for f in frames if isinstance(f, GoAwayFrame)]
    assert goaway and goaway[0].error_code == code
    assert closed
    limit = settings.get("header_timeout") or settings["idle_timeout"]
    assert limit <= took <= limit + 5.0


# A client that reads on answers the drain's PING, and the final GOAWAY
# follows it; one that reads nothing until the drain is over gets it a
# second later all the same.
@pytest.mark.parametrize("reads", [True, False], ids=["answers-ping", "silent"])
def test_drain_sends_goaway_and_the_connection_closes(reads):
    async def clients(port, server):
        c = await RawH2.open(port)
        c.write(c.headers(1, get()))
        status, _body, _frames = await c.response(1)
        drain = asyncio.ensure_future(server.drain(5.0))
        if not reads:
            await drain
        rest = await c.until(lambda f: False)
        return status, await drain, rest, c.closed

    status, drained, rest, closed = serve(clients, driven=True)
    assert status == "200"
    assert drained
    # RFC 9113 section 6.8: a GOAWAY that still takes streams on their way,
    # a PING, then the final GOAWAY naming the last stream taken.
    goaway = [(f.last_stream_id, f.error_code) for f in rest if isinstance(f, GoAwayFrame)]
    assert goaway == [(0x7FFFFFFF, NO_ERROR), (1, NO_ERROR)]
    assert closed


def scripted_origin(answer: bytes, *, close: bool = False):
    """An origin that answers every request head with `answer` (then closes
    when `close`)."""

    class Origin(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.buf = b""

        def data_received(self, data):
            self.buf += data
            while b"\r\n\r\n" in self.buf:
                _head, _, self.buf = self.buf.partition(b"\r\n\r\n")
                self.transport.write(answer)
                if close:
                    self.transport.close()

    async def make():
        return await asyncio.get_running_loop().create_server(Origin, "127.0.0.1", 0)

    return make


# (what the origin answers, whether it closes after, what the client sees:
# each HEADERS as its fields, DATA as bytes, the stream's end)
RELAYED = [
    pytest.param(
        b"HTTP/1.1 103 Early Hints\r\nlink: </a.css>\r\n\r\n"
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-sum\r\n\r\n"
        b"5\r\nhello\r\n6\r\n world\r\n0\r\nx-sum: 11\r\n\r\n",
        False,
        [
            {":status": "103", "link": "</a.css>"},
            {":status": "200"},
            b"hello world",
            {"x-sum": "11"},
            "end",
        ],
        id="interim head, chunked body and trailers",
    ),
    pytest.param(
        b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\nkeep-alive: timeout=5\r\n\r\n0123",
        True,
        [{":status": "200", "content-length": "10"}, b"0123", ("rst", 2)],
        id="a body cut off: RST_STREAM",
    ),
    pytest.param(
        b"",
        True,
        [{":status": "502", "proxy-status": "pellix-edge;error=connection_terminated"}],
        id="no answer at all: 502 with proxy-status",
    ),
]


@pytest.mark.parametrize(("answer", "close", "seen"), RELAYED)
def test_responses_as_frames(answer, close, seen):
    async def clients(port, server):
        c = await RawH2.open(port)
        c.write(c.headers(1, get()))
        _status, _body, frames = await c.response(1)
        shown: list = []
        for f in frames:
            if f.stream_id != 1:
                continue
            if isinstance(f, HeadersFrame):
                shown.append(
                    {k: v for k, v in f.fields if k not in ("date", "via", "content-type")}
                )
            elif isinstance(f, DataFrame) and f.data:
                if shown and isinstance(shown[-1], bytes):
                    shown[-1] += f.data
                else:
                    shown.append(f.data)
            elif isinstance(f, RstStreamFrame):
                shown.append(("rst", f.error_code))
            if "END_STREAM" in f.flags:
                shown.append("end")
        return shown

    shown = serve(clients, origin=scripted_origin(answer, close=close))
    if isinstance(seen[-1], tuple):
        # Cut off: the reset ends the stream; what went out before it, if
        # anything, is the start of the response (nghttp2 drops what the
        # reset overtakes).
        assert shown[-1] == seen[-1]
        assert shown[:-1] == seen[: len(shown) - 1]
    elif seen[-1] == "end":
        assert shown == seen
    else:
        # A proxy answer: its head as given, then a body and the end.
        assert {k: v for k, v in shown[0].items() if k in seen[0]} == seen[0]
        assert shown[-1] == "end"


def test_expect_100_continue_is_an_interim_head():
    async def clients(port, server):
        c = await RawH2.open(port)
        fields = get(
            path="/echo", method="POST", extra=[("expect", "100-continue"), ("content-length", "5")]
        )
        c.write(c.headers(1, fields, end_stream=False))
        interim = await c.until(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
        c.write(c.data(1, b"hello"))
        status, body, _frames = await c.response(1)
        return dict(interim[-1].fields)[":status"], "END_STREAM" in interim[-1].flags, status, body

    assert serve(clients) == ("100", False, "200", b"hello")


def live(kind) -> int:
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o) is kind)


def test_no_object_outlives_its_connection():
    from pellix._native._edge import EdgeProtocol, H2Stream

    kinds = (H2Protocol, H2Stream, EdgeProtocol)

    async def clients(port, server):
        before = [live(k) for k in kinds]
        for round_ in range(30):
            c = await RawH2.open(port)
            c.write(
                c.headers(1, get()),
                c.headers(3, get(path="/echo", method="POST"), end_stream=False),
                c.data(3, b"x" * 1000),
                c.headers(5, get(path="/slow?delay=30")),
                c.rst(5),
                c.headers(7, get(path="/status/404")),
                c.headers(9, get(path="/slow?delay=30")),
            )
            await c.response(1)
            await c.response(3)
            await c.response(7)
            if round_ % 2:
                await c.close()  # stream 9 still under way: cut with the connection
            else:
                c.write(c.rst(9))
        assert await server.drain(30.0)
        await RawH2.close_all()
        return before, [live(k) for k in kinds]

    before, after = serve(clients)
    assert after == before


def test_a_stream_reset_in_the_read_that_opened_it_never_reaches_an_origin():
    heads = []

    class Counting(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport, self.buf = transport, b""

        def data_received(self, data):
            self.buf += data
            while b"\r\n\r\n" in self.buf:
                head, _, self.buf = self.buf.partition(b"\r\n\r\n")
                heads.append(head.split(b"\r\n", 1)[0])
                self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")

    async def origin():
        return await asyncio.get_running_loop().create_server(Counting, "127.0.0.1", 0)

    async def clients(port, server):
        c = await RawH2.open(port)
        for i in range(50):
            sid = 1 + 2 * i
            # One small write: the pair arrives in one read. The PING's
            # acknowledgement says it was read before the next pair goes.
            c.write(c.headers(sid, get(path=f"/reset{i}")), c.rst(sid), c.ping(i))
            await c.until(lambda f: type(f).__name__ == "PingFrame" and "ACK" in f.flags)
        c.write(c.headers(101, get(path="/served")))
        status, body, _frames = await c.response(101)
        return status, body, server._table

    status, body, table = serve(clients, origin=origin)
    assert (status, body) == ("200", b"ok")
    assert heads == [b"GET /served HTTP/1.1"]
    assert table.counters()["clients_lost_while_bound"] == 0


def heads_origin(heads: list):
    """An origin that keeps every request head it gets and answers 200 "ok"."""

    class Keeping(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport, self.buf = transport, b""

        def data_received(self, data):
            self.buf += data
            while b"\r\n\r\n" in self.buf:
                head, _, self.buf = self.buf.partition(b"\r\n\r\n")
                heads.append(head)
                self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")

    async def make():
        return await asyncio.get_running_loop().create_server(Keeping, "127.0.0.1", 0)

    return make


PROXY_V1 = b"PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\n"


@pytest.mark.parametrize("step", [0, 1, 7], ids=["whole", "bytewise", "sevens"])
def test_an_h2c_listener_reads_a_proxy_header_first(step):
    heads: list = []

    async def clients(port, server):
        c = await RawH2.open(port, prefix=PROXY_V1, step=step)
        c.write(c.headers(1, get()))
        status, body, _frames = await c.response(1)
        return status, body

    assert serve(
        clients,
        origin=heads_origin(heads),
        listen="127.0.0.1:0,h2c,proxy-protocol",
        header_timeout=10.0,
    ) == ("200", b"ok")
    assert b"\r\nx-forwarded-for: 203.0.113.7" in heads[0]


@pytest.mark.parametrize(
    "sent",
    [b"PROXY TCP4 nonsense\r\n", b"PROXY TCP4 203.0.113.7 "],
    ids=["malformed", "not complete in time"],
)
def test_an_h2c_listener_refuses_a_bad_proxy_header(sent):
    async def clients(port, server):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        c = RawH2(reader, writer)
        c.write(sent)
        frames = await c.until(lambda f: False)
        return c.closed, [type(f).__name__ for f in frames], server._table

    closed, names, table = serve(
        clients, driven=True, listen="127.0.0.1:0,h2c,proxy-protocol", header_timeout=10.0
    )
    assert closed
    assert "HeadersFrame" not in names
    assert table.counters()["proxy_protocol_refused"] == 1


def test_an_answer_before_the_body_ends_then_rst_stream_no_error():
    async def clients(port, server):
        c = await RawH2.open(port)
        fields = get(path="/echo", method="POST", extra=[("content-length", "2000000")])
        c.write(c.headers(1, fields, end_stream=False))  # past max_body: 413 at once
        frames = await c.until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
        return frames

    frames = serve(clients, max_body=1000)
    mine = [f for f in frames if f.stream_id == 1]
    assert dict(mine[0].fields)[":status"] == "413"
    assert "END_STREAM" in mine[-2].flags  # the whole answer first
    assert isinstance(mine[-1], RstStreamFrame) and mine[-1].error_code == NO_ERROR


def test_a_stream_that_takes_nothing_is_cut_off_at_the_send_timeout():
    origin = {}

    async def make_origin():
        origin["server"] = await big_origin()
        return origin["server"]

    async def clients(port, server):
        loop = asyncio.get_running_loop()
        c = await RawH2.open(port, settings={0x4: 0}, windows=False)  # takes nothing
        c.write(c.headers(1, get()))
        began = loop.time()
        found = await c.until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
        return found[-1], loop.time() - began, server._table

    rst, took, _table = serve(clients, origin=make_origin, driven=True, send_timeout=10.0)
    # As an HTTP/1.1 client that takes nothing is cut off (its connection
    # reset), the stream is: RST_STREAM, and its origin connection dropped.
    assert isinstance(rst, RstStreamFrame) and rst.error_code == 2, rst  # INTERNAL_ERROR
    assert 10.0 <= took <= 15.0


def test_the_h2_package_as_a_client():
    """python-hyper's h2 (a conforming client of its own, with its checks on):
    requests with and without bodies on one connection, flow control as it
    does it."""
    import h2.config
    import h2.connection
    import h2.events

    async def clients(port, server):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        bodies = {1: b"", 3: b"x" * 70000, 5: b"hello"}
        for sid, body in bodies.items():
            method = "POST" if body else "GET"
            path = "/echo" if body else "/"
            conn.send_headers(sid, get(path=path, method=method), end_stream=not body)
        writer.write(conn.data_to_send())
        pending = {sid: body for sid, body in bodies.items() if body}
        got: dict[int, tuple] = {}
        statuses: dict[int, str] = {}
        received: dict[int, bytes] = {sid: b"" for sid in bodies}
        while len(got) < len(bodies):
            for sid in list(pending):  # send what the windows allow
                body = pending[sid]
                n = min(
                    len(body), conn.local_flow_control_window(sid), conn.max_outbound_frame_size
                )
                if n:
                    conn.send_data(sid, body[:n], end_stream=n == len(body))
                    pending[sid] = body[n:]
                    if not pending[sid]:
                        del pending[sid]
            writer.write(conn.data_to_send())
            data = await asyncio.wait_for(reader.read(65536), 20)
            assert data, "the proxy closed the connection"
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers)[b":status"].decode()
                elif isinstance(event, h2.events.DataReceived):
                    received[event.stream_id] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    got[event.stream_id] = (statuses[event.stream_id], received[event.stream_id])
            writer.write(conn.data_to_send())
        conn.close_connection()
        writer.write(conn.data_to_send())
        writer.close()
        return got

    got = serve(clients)
    assert got == {1: ("200", GREETING), 3: ("200", b"x" * 70000), 5: ("200", b"hello")}
