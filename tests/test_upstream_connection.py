"""UpstreamConnection as asyncio drives it: registration with its entry,
hand-over to waiting clients, loss in every response state, and refusal of
bytes an idle origin was never asked for."""

import sys
import time

import pytest

from pellix._native import _edge
from rig.driven import FEEDS, GET, FakeTransport, Setup, make_table


class Lost:
    """An on_lost callback that records the indices it is told."""

    def __init__(self):
        self.indices = []

    def __call__(self, index):
        self.indices.append(index)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


# ---- arrival ------------------------------------------------------------------


def test_connection_made_registers_with_its_entry():
    table = make_table(3)
    conn = _edge.UpstreamConnection(table, 2)
    transport = FakeTransport()
    base = sys.getrefcount(conn)
    assert conn.connection_made(transport) is None
    assert table.connections() == 1
    assert sys.getrefcount(conn) == base + 1  # the table's set
    table.close()
    assert transport.calls == ["close"]


def test_idle_connections_are_used_last_in_first_out():
    setup = Setup(connected=2)
    (_, first), (_, second) = setup.origins
    client, _ = setup.client()
    client.data_received(GET)
    assert second.writes and not first.writes


def test_connection_made_while_clients_wait_serves_the_first_of_them():
    setup = Setup()
    busy, _ = setup.client()
    busy.data_received(GET)
    waiters = [setup.client() for _ in range(2)]
    for client, _ in waiters:
        client.data_received(b"GET /%d HTTP/1.1\r\nhost: h\r\n\r\n" % id(client))
    assert setup.table.stats()["waiting"] == 2
    _, fresh = setup.add_origin(0)
    assert fresh.data.startswith(b"GET /%d HTTP/1.1\r\n" % id(waiters[0][0]))
    stats = setup.table.stats()
    assert (stats["waiting"], stats["inflight"], stats["connections"]) == (1, 2, 2)
    # Not left on the idle list: another new client still has to wait.
    late, _ = setup.client()
    late.data_received(GET)
    assert setup.table.stats()["waiting"] == 2


def test_repeated_connection_made_keeps_the_idle_list_sound():
    setup = Setup(connected=0)
    conn = _edge.UpstreamConnection(setup.table, 0)
    conn.connection_made(FakeTransport())
    conn.connection_made(FakeTransport())
    conn.connection_lost(None)
    # Each arrival was counted, but the lost connection is on no idle list.
    assert setup.table.connections() == 1
    client, _ = setup.client()
    client.data_received(GET)
    assert setup.table.stats()["waiting"] == 1


# ---- loss ----------------------------------------------------------------------


def test_idle_loss_reports_on_lost_and_no_failure():
    lost = Lost()
    table = make_table(2, on_lost=lost, eject_failures=1)
    conns = [_edge.UpstreamConnection(table, 1) for _ in range(2)]
    transports = [FakeTransport(), FakeTransport()]
    for conn, transport in zip(conns, transports, strict=True):
        conn.connection_made(transport)
    conns[0].connection_lost(None)
    assert lost.indices == [1]
    assert table.stats() == {
        "upstreams": 2,
        "healthy": 2,
        "inflight": 0,
        "requests": 0,
        "connections": 1,
        "waiting": 0,
    }
    table.close()  # the lost one has left the table's set
    assert [t.calls for t in transports] == [[], ["close"]]


def test_entry_connections_never_go_below_zero():
    lost = Lost()
    table = make_table(on_lost=lost)
    conn = _edge.UpstreamConnection(table, 0)
    conn.connection_made(FakeTransport())
    for _ in range(3):
        assert conn.connection_lost(None) is None
    assert table.connections() == 0
    assert lost.indices == [0, 0, 0]
    other = _edge.UpstreamConnection(table, 0)
    other.connection_made(FakeTransport())
    assert table.connections() == 1


def test_lost_connection_drops_its_transport():
    transport = FakeTransport()
    base = sys.getrefcount(transport)
    conn = _edge.UpstreamConnection(make_table(), 0)
    conn.connection_made(transport)
    conn.connection_lost(None)
    assert sys.getrefcount(transport) == base


def test_on_lost_errors_are_reported_not_raised(unraisable):
    def on_lost(index):
        raise KeyError(index)

    table = make_table(on_lost=on_lost)
    conn = _edge.UpstreamConnection(table, 0)
    conn.connection_made(FakeTransport())
    assert conn.connection_lost(None) is None
    assert len(unraisable) == 1
    assert isinstance(unraisable[0].exc_value, KeyError)
    assert unraisable[0].object is on_lost


def exchange(setup, response):
    """A client request bound to the origin connection, then ``response``
    bytes from the origin."""
    conn, origin = setup.origins[0]
    client, transport = setup.client()
    client.data_received(GET)
    assert origin.writes
    if response:
        conn.data_received(response)
    return conn, client, transport


@pytest.mark.parametrize(
    "response",
    [
        b"",
        b"HTTP/1.1 100 Continue\r\n\r\n",
        b"HTTP/1.1 200 OK\r\ncontent-le",
    ],
    ids=["nothing", "interim-only", "partial-head"],
)
def test_loss_before_the_response_head(response):
    lost = Lost()
    setup = Setup(on_lost=lost, eject_failures=1, eject_seconds=30.0)
    conn, _, transport = exchange(setup, response)
    conn.connection_lost(None)
    assert b"HTTP/1.1 502 Bad Gateway\r\n" in transport.data
    assert b"connection_terminated" in transport.data
    assert transport.calls[-1] == "close"
    stats = setup.table.stats()
    assert (stats["healthy"], stats["inflight"], stats["connections"]) == (0, 0, 0)
    assert lost.indices == [0]


@pytest.mark.parametrize(
    "response",
    [
        b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhello",
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel",
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello",
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
    ],
    ids=["length-body", "chunk-size", "chunk-data", "chunk-end", "trailers"],
)
def test_loss_in_the_middle_of_a_body_cuts_the_client(response):
    setup = Setup(eject_failures=1, eject_seconds=30.0)
    conn, _, transport = exchange(setup, response)
    relayed = transport.data
    assert relayed.startswith(b"HTTP/1.1 200 OK\r\n")
    conn.connection_lost(None)
    assert transport.data == relayed  # nothing more, no error response
    # A reset, not a close: the end of the stream must not pass for the end
    # of the body.
    assert transport.calls[-1] == "abort" and "close" not in transport.calls
    assert setup.table.counters()["responses_aborted"] == 1
    stats = setup.table.stats()
    assert (stats["healthy"], stats["inflight"], stats["requests"]) == (0, 0, 0)


class NoAbort(FakeTransport):
    abort = None  # not callable: the abort fails


def test_cut_off_client_without_a_working_abort_is_closed():
    setup = Setup()
    conn, origin = setup.origins[0]
    client = _edge.EdgeProtocol(setup.table)
    transport = NoAbort()
    client.connection_made(transport)
    client.data_received(GET)
    conn.data_received(b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhello")
    conn.connection_lost(None)
    assert transport.calls[-1] == "close"


def test_loss_in_body_until_close_completes_the_response():
    lost = Lost()
    setup = Setup(on_lost=lost, eject_failures=1)
    conn, _, transport = exchange(setup, b"HTTP/1.1 200 OK\r\n\r\nall of it")
    conn.connection_lost(None)
    assert transport.data.endswith(b"\r\n\r\nall of it")
    assert transport.calls[-1] == "close"
    stats = setup.table.stats()
    assert (stats["healthy"], stats["requests"], stats["inflight"]) == (1, 1, 0)
    assert lost.indices == [0]


def test_ejection_ends_by_itself():
    setup = Setup(eject_failures=1, eject_seconds=0.05, eject_cap=0.05)
    conn, _, _ = exchange(setup, b"")
    conn.connection_lost(None)
    assert setup.table.stats()["healthy"] == 0
    deadline = time.monotonic() + 5
    while setup.table.stats()["healthy"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert setup.table.stats()["healthy"] == 1


def test_lost_origin_is_not_reused():
    setup = Setup()
    conn, _, _ = exchange(setup, b"")
    conn.connection_lost(None)
    client, _ = setup.client()
    client.data_received(GET)
    assert setup.table.stats()["inflight"] == 0


# ---- bytes an idle origin was not asked for ------------------------------------------


@FEEDS
def test_unsolicited_bytes_take_an_idle_connection_out_of_service(feed):
    lost = Lost()
    table = make_table(on_lost=lost, eject_failures=1)
    conn = _edge.UpstreamConnection(table, 0)
    transport = FakeTransport()
    conn.connection_made(transport)
    feed(conn, b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstale")
    assert transport.calls == ["close"]
    assert table.connections() == 1  # until the loss arrives
    conn.connection_lost(None)
    assert lost.indices == [0]
    assert table.stats()["healthy"] == 1  # no failure recorded


@FEEDS
def test_unsolicited_bytes_never_reach_a_client(feed):
    setup = Setup()
    stale_conn, stale = setup.origins[0]
    feed(stale_conn, b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstale")
    client, transport = setup.client()
    client.data_received(GET)
    assert stale.writes == []  # not handed the request
    assert setup.table.stats()["waiting"] == 1
    stale_conn.connection_lost(None)
    fresh_conn, fresh = setup.add_origin(0)
    assert fresh.data.startswith(b"GET /x HTTP/1.1\r\n")
    fresh_conn.data_received(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfresh")
    assert transport.data.endswith(b"fresh")
    assert b"stale" not in transport.data


def test_empty_read_on_an_idle_connection_is_no_byte():
    setup = Setup()
    conn, transport = setup.origins[0]
    conn.data_received(b"")
    assert transport.calls == []
