"""EdgeProtocol as asyncio drives it: arrival and loss, both receive paths,
the in-flight backlog rule and write flow control."""

import sys

import pytest

from pellix._native import _edge
from rig.driven import FEEDS, GET, FakeTransport, Setup, make_table

BACKLOG = 32768


# ---- arrival and loss ------------------------------------------------------


def test_connected_client_is_in_the_table_until_lost():
    table = make_table()
    transport = FakeTransport()
    client = _edge.EdgeProtocol(table)
    base = sys.getrefcount(client)
    assert client.connection_made(transport) is None
    assert sys.getrefcount(client) == base + 1  # the table's set
    client.connection_lost(None)
    assert sys.getrefcount(client) == base
    table.close()
    assert transport.calls == []


def test_lost_client_drops_its_transport():
    transport = FakeTransport()
    base = sys.getrefcount(transport)
    client = _edge.EdgeProtocol(make_table())
    client.connection_made(transport)
    assert sys.getrefcount(transport) > base
    assert client.connection_lost(RuntimeError("reset")) is None
    assert sys.getrefcount(transport) == base
    assert client.connection_lost(None) is None


@pytest.mark.parametrize(
    ("peername", "forwarded_for"),
    [
        (("127.0.0.1", 50000), b"127.0.0.1"),
        (("::1", 50000, 0, 0), b"::1"),
        (("a" * 63, 1), b"a" * 63),
        (("é" * 31, 1), "é".encode() * 31),  # 62 bytes of UTF-8
        (("é" * 32, 1), None),  # 64 bytes of UTF-8
        (("a" * 64, 1), None),
        (("a" * 1000, 1), None),
        (("", 1), None),
        (("\udc80", 1), None),  # no UTF-8 form
        ((b"127.0.0.1", 1), None),
        ((), None),
        ("/run/edge.sock", None),
        (b"127.0.0.1", None),
        (None, None),
        (["127.0.0.1", 1], None),
        (RuntimeError("no peer"), None),
    ],
)
def test_peer_address(peername, forwarded_for):
    setup = Setup()

    class Transport(FakeTransport):
        def get_extra_info(self, name, default=None):
            if isinstance(peername, Exception):
                raise peername
            return super().get_extra_info(name, default)

    client = _edge.EdgeProtocol(setup.table)
    client.connection_made(Transport(peername=peername))
    client.data_received(GET)
    head = setup.origins[0][1].data
    assert head.startswith(b"GET /x HTTP/1.1\r\n")
    if forwarded_for is None:
        assert b"x-forwarded-for" not in head
    else:
        assert b"\r\nx-forwarded-for: " + forwarded_for + b"\r\n" in head


def test_peer_address_of_tuple_and_str_subclasses():

    class Peer(tuple):
        pass

    class Host(str):
        pass

    setup = Setup()
    client, _ = setup.client(peername=Peer((Host("10.1.2.3"), 1)))
    client.data_received(GET)
    assert b"\r\nx-forwarded-for: 10.1.2.3\r\n" in setup.origins[0][1].data


def test_address_of_a_previous_transport_is_not_kept():
    setup = Setup()
    client = _edge.EdgeProtocol(setup.table)
    client.connection_made(FakeTransport(peername=("10.0.0.1", 1)))
    client.connection_made(FakeTransport(peername=None))
    client.data_received(GET)
    assert b"x-forwarded-for" not in setup.origins[0][1].data


# ---- receive paths -----------------------------------------------------------


@FEEDS
def test_request_is_forwarded_from_either_path(feed):
    setup = Setup()
    client, transport = setup.client()
    feed(client, GET)
    assert setup.origins[0][1].data.startswith(b"GET /x HTTP/1.1\r\n")
    assert transport.calls == ["pause_reading"]
    assert setup.table.stats()["inflight"] == 1


@FEEDS
def test_request_split_into_single_bytes(feed):
    setup = Setup()
    client, _ = setup.client()
    for i in range(len(GET)):
        feed(client, GET[i : i + 1])
    assert setup.origins[0][1].data.startswith(b"GET /x HTTP/1.1\r\n")


def test_zero_count_runs_nothing():
    setup = Setup()
    client, transport = setup.client()
    view = client.get_buffer(-1)
    view[: len(GET)] = GET
    client.buffer_updated(0)
    view.release()
    assert setup.origins[0][1].writes == [] and transport.events == []


def test_zero_count_without_an_offer_keeps_what_was_received():
    setup = Setup()
    client, _ = setup.client()
    client.data_received(GET[:20])
    client.buffer_updated(0)
    client.data_received(GET[20:])
    assert b"\r\nx-forwarded-host: example\r\n" in setup.origins[0][1].data


def test_without_origin_connections_the_client_gets_502():
    setup = Setup(connected=0)
    client, transport = setup.client()
    client.data_received(GET)
    assert transport.data.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert b"destination_unavailable" in transport.data
    assert transport.calls == ["close"]


@FEEDS
def test_closed_client_reads_nothing_more(feed):
    setup = Setup()
    client, transport = setup.client()
    client.data_received(b"BAD\r\n\r\n")
    assert transport.data.startswith(b"HTTP/1.1 400 ")
    before = list(transport.events)
    feed(client, GET)
    assert transport.events == before
    assert setup.origins[0][1].writes == []


@FEEDS
def test_lost_client_reads_nothing_more(feed):
    setup = Setup()
    client, transport = setup.client()
    client.connection_lost(None)
    feed(client, GET)
    assert transport.events == [] and setup.origins[0][1].writes == []


# ---- backlog while a request is in flight --------------------------------------


@FEEDS
@pytest.mark.parametrize("piece", [BACKLOG, 1000, 1])
def test_backlog_limit(feed, piece):
    setup = Setup()
    client, transport = setup.client()
    feed(client, GET)
    assert transport.calls == ["pause_reading"]
    extra = GET * (BACKLOG // len(GET) + 1)
    extra = extra[:BACKLOG]
    for start in range(0, BACKLOG, piece):
        feed(client, extra[start : start + piece])
    assert transport.calls == ["pause_reading"]
    feed(client, b"x")
    assert transport.calls == ["pause_reading", "close"]
    assert transport.writes == []  # closed without a response
    # Nothing of it went to the origin either.
    assert setup.origins[0][1].writes[1:] == []


def test_backlog_refuses_a_large_piece_before_storing():
    setup = Setup()
    client, transport = setup.client()
    client.data_received(GET)
    client.data_received(b"x" * (BACKLOG + 1))
    assert transport.calls == ["pause_reading", "close"]


def test_backlog_applies_only_in_flight():
    """A body that is still being collected is not a backlog, however large."""
    setup = Setup()
    client, transport = setup.client()
    body = b"b" * (3 * BACKLOG)
    client.data_received(b"POST / HTTP/1.1\r\nhost: h\r\ncontent-length: %d\r\n\r\n" % len(body))
    client.data_received(body[: 2 * BACKLOG])
    assert transport.events == []
    client.data_received(body[2 * BACKLOG :])
    assert setup.origins[0][1].data.endswith(b"\r\n\r\n" + body)


def test_backlog_closes_a_waiting_client_and_takes_it_off_the_queue():
    setup = Setup()
    first, _ = setup.client()
    first.data_received(GET)
    waiting, transport = setup.client()
    waiting.data_received(GET)
    assert setup.table.stats()["waiting"] == 1
    waiting.data_received(b"x" * (BACKLOG + 1))
    assert setup.table.stats()["waiting"] == 0
    assert transport.calls == ["pause_reading", "close"]


# ---- loss while waiting or bound ---------------------------------------------------


def test_client_lost_while_waiting_leaves_the_queue():
    setup = Setup()
    first, _ = setup.client()
    first.data_received(GET)
    waiting, transport = setup.client()
    waiting.data_received(GET)
    base = sys.getrefcount(waiting)
    waiting.connection_lost(None)
    assert setup.table.stats()["waiting"] == 0
    assert transport.writes == []
    assert sys.getrefcount(waiting) == base - 2  # the queue's and the set's references


def test_client_lost_while_its_request_is_at_the_origin():
    """The origin connection is dropped at once: nobody is left to read the
    response. It is counted, and no failure is held against the origin."""
    setup = Setup()
    conn, origin = setup.origins[0]
    client, transport = setup.client()
    client.data_received(GET)
    base = sys.getrefcount(client)
    client.connection_lost(None)
    assert sys.getrefcount(client) == base - 2  # the table's set and the origin's link
    assert origin.closed
    stats = setup.table.stats()
    assert (stats["inflight"], stats["requests"], stats["healthy"]) == (0, 0, 1)
    assert setup.table.counters()["clients_lost_while_bound"] == 1
    conn.data_received(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello")
    assert transport.writes == []
    # Not on the idle list: the next client waits for a fresh connection.
    other, _ = setup.client()
    other.data_received(GET)
    stats = setup.table.stats()
    assert (stats["inflight"], stats["waiting"]) == (0, 1)
    assert len(origin.writes) == 1


# ---- write flow control --------------------------------------------------------------


def test_pause_and_resume_without_a_bound_origin_only_set_the_flag():
    setup = Setup()
    client, transport = setup.client()
    assert client.pause_writing() is None
    assert client.resume_writing() is None
    assert transport.events == [] and setup.origins[0][1].events == []


def test_pause_and_resume_reach_the_bound_origin():
    setup = Setup()
    origin = setup.origins[0][1]
    client, _ = setup.client()
    client.data_received(GET)
    client.pause_writing()
    client.pause_writing()
    assert origin.calls == ["pause_reading"]
    client.resume_writing()
    client.resume_writing()
    assert origin.calls == ["pause_reading", "resume_reading"]


def test_binding_a_write_blocked_client_pauses_the_origin_first():
    setup = Setup()
    origin = setup.origins[0][1]
    client, _ = setup.client()
    client.pause_writing()
    client.data_received(GET)
    assert [e[0] for e in origin.events] == ["pause_reading", "write"]
    client.resume_writing()
    assert origin.calls == ["pause_reading", "resume_reading"]


@pytest.mark.parametrize("method", ["pause_writing", "resume_writing"])
def test_flow_control_failure_is_returned_and_retried(method):
    setup = Setup(connected=0)
    conn = _edge.UpstreamConnection(setup.table, 0)
    origin = FakeTransport(fail={"pause_reading", "resume_reading"})
    conn.connection_made(origin)
    client, _ = setup.client()
    client.data_received(GET)
    if method == "resume_writing":
        origin.fail.discard("pause_reading")
        client.pause_writing()
    with pytest.raises(RuntimeError, match="_reading failed"):
        getattr(client, method)()
    # The origin's flag did not change, so the next call tries again.
    with pytest.raises(RuntimeError, match="_reading failed"):
        getattr(client, method)()
    expected = "pause_reading" if method == "pause_writing" else "resume_reading"
    assert origin.calls.count(expected) == 2


def test_origin_without_flow_control_methods():

    class Bare:
        def __init__(self):
            self.writes = []

        def write(self, data):
            self.writes.append(bytes(data))

    setup = Setup(connected=0)
    conn = _edge.UpstreamConnection(setup.table, 0)
    bare = Bare()
    conn.connection_made(bare)
    client, _ = setup.client()
    client.data_received(GET)
    assert client.pause_writing() is None
    assert client.resume_writing() is None
    assert len(bare.writes) == 1


# ---- storage between requests ------------------------------------------------

RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


class Quiet(FakeTransport):
    """A transport that keeps no record (what it was given costs no memory)
    but whether it was written to."""

    def __init__(self, peername=("127.0.0.1", 50000)):
        super().__init__(peername)
        self.written = False

    def _record(self, name, *args):
        if name == "write":
            self.written = True


@FEEDS
def test_a_client_between_requests_holds_no_more_memory_than_a_fresh_one(feed):
    """Input storage goes back once a request is read whole, the request's
    copy once it is answered, the origin side's once the response is relayed:
    between two requests the clients and their pooled origin connections hold
    what they held before the first."""
    import gc
    import tracemalloc

    count = 50
    table = make_table()
    origins = []  # (connection, transport), newest last

    def connect(n):
        clients = []
        for _ in range(n):
            conn, transport = _edge.UpstreamConnection(table, 0), Quiet()
            conn.connection_made(transport)
            origins.append((conn, transport))
            protocol = _edge.EdgeProtocol(table)
            protocol.connection_made(Quiet(("127.0.0.1", 50000)))
            clients.append(protocol)
        return clients

    def exchanges(clients):
        """Every client's request out at once, one on each origin
        connection, then every response."""
        for protocol in clients:
            feed(protocol, GET)
        assert table.stats()["inflight"] == len(clients)
        for conn, transport in origins:
            if transport.written:  # a request reached it
                transport.written = False
                feed(conn, RESPONSE)
        assert table.stats()["inflight"] == 0

    # A first round as large as the measured one: the pools then keep the
    # blocks a round takes, and the table its bookkeeping.
    exchanges(connect(count))
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        clients = connect(count)
        gc.collect()
        fresh = tracemalloc.get_traced_memory()[0]
        exchanges(clients)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert table.stats()["requests"] == 2 * count
    assert fresh > before
    # A few bytes of interpreter bookkeeping at most, no buffer (4 KiB and more).
    assert after - fresh < count * 64, (after - fresh) / count
