"""PROXY protocol connections (EdgeProtocol(table, proxy_protocol=True)):
the header is read before the first head on both receive paths, whole,
byte by byte and at every split, with one outcome; its source address is
the client's; a malformed, oversized, late or untrusted one closes the
connection without an answer and counts as proxy_protocol_refused."""

from __future__ import annotations

import struct

import pytest

from pellix._native import _edge
from rig import driven
from rig.driven import FakeLoop, FakeTransport, feed, path  # noqa: F401  (path is a fixture)

AUTHORITY = b"origin.internal:8080"
REQUEST = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(ver_cmd: int, family: int, body: bytes) -> bytes:
    return SIGNATURE + bytes([ver_cmd, family]) + struct.pack("!H", len(body)) + body


INET4 = bytes([192, 0, 2, 5, 10, 0, 0, 1]) + struct.pack("!HH", 4660, 80)
INET6 = (
    bytes.fromhex("20010db8000000000000000000000005")
    + bytes.fromhex("fd000000000000000000000000000001")
    + struct.pack("!HH", 4660, 80)
)


def origin_head(client: bytes) -> bytes:
    node = b"[" + client + b"]" if b":" in client else client
    return (
        b"GET / HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\nx-forwarded-for: "
        + client
        + b"\r\nx-forwarded-proto: http\r\nx-forwarded-host: a\r\n"
        b'forwarded: for="' + node + b'"; proto=http; host="a"\r\nvia: 1.1 edge\r\n\r\n'
    )


class Proxied:
    """A table with one origin connection over recording transports, on a
    loop whose clock the test moves, and PROXY-protocol clients on it."""

    def __init__(self, **table_kw):
        self.loop = FakeLoop()
        table_kw.setdefault("header_timeout", 10.0)
        self.table = driven.make_table(
            names=[AUTHORITY], via=b"1.1 edge", loop=self.loop, clock=self.loop.time, **table_kw
        )
        self.origin = FakeTransport(("10.9.9.9", 80))
        self.conn = _edge.UpstreamConnection(self.table, 0)
        self.conn.connection_made(self.origin)

    def client(self, peer="10.0.0.2"):
        transport = FakeTransport((peer, 4711))
        protocol = _edge.EdgeProtocol(self.table, proxy_protocol=True)
        protocol.connection_made(transport)
        return protocol, transport

    def refused(self) -> int:
        return self.table.counters()["proxy_protocol_refused"]


# (id, header, the client the origin sees)
ACCEPTED = [
    ("v1 tcp4", b"PROXY TCP4 192.0.2.5 10.0.0.1 4660 80\r\n", b"192.0.2.5"),
    ("v1 tcp6", b"PROXY TCP6 2001:db8::5 fd00::1 4660 80\r\n", b"2001:db8::5"),
    ("v1 unknown: the peer", b"PROXY UNKNOWN\r\n", b"10.0.0.2"),
    ("v2 tcp4", v2(0x21, 0x11, INET4), b"192.0.2.5"),
    ("v2 tcp6", v2(0x21, 0x21, INET6), b"2001:db8::5"),
    ("v2 tlv skipped", v2(0x21, 0x11, INET4 + b"\x04\x00\x02ab"), b"192.0.2.5"),
    ("v2 local: the peer", v2(0x20, 0x00, b""), b"10.0.0.2"),
    ("v2 unspecified: the peer", v2(0x21, 0x00, b""), b"10.0.0.2"),
]

REFUSED = [
    ("plain request", REQUEST),
    ("v1 line over 107 bytes", b"PROXY UNKNOWN " + b"x" * 92 + b"\r\n"),
    ("v1 without CR", b"PROXY TCP4 192.0.2.5 10.0.0.1 4660 80\n"),
    ("v1 bad port", b"PROXY TCP4 192.0.2.5 10.0.0.1 4660 99999\r\n"),
    ("v1 family mismatch", b"PROXY TCP4 ::1 ::1 1 2\r\n"),
    ("v2 length over the bound", v2(0x21, 0x11, INET4 + bytes(509))),
    ("v2 version 3", v2(0x31, 0x11, INET4)),
    ("v2 short addresses", v2(0x21, 0x21, INET4)),
]


def splits(data: bytes) -> list[list[bytes]]:
    """The data whole, byte by byte, and cut once at every point."""
    return [
        [data],
        [data[i : i + 1] for i in range(len(data))],
        *([data[:i], data[i:]] for i in range(1, len(data))),
    ]


@pytest.mark.parametrize(("header", "client"), [pytest.param(*c[1:], id=c[0]) for c in ACCEPTED])
def test_header_read_at_every_split(header, client, path):
    for pieces in splits(header + REQUEST):
        rig = Proxied()
        protocol, transport = rig.client()
        for piece in pieces:
            feed(protocol, piece, path)
        assert rig.origin.data == origin_head(client), pieces
        assert not transport.closed and rig.refused() == 0


@pytest.mark.parametrize("data", [pytest.param(c[1], id=c[0]) for c in REFUSED])
def test_malformed_header_closes_without_an_answer_at_every_split(data, path):
    for pieces in splits(data):
        rig = Proxied()
        protocol, transport = rig.client()
        for piece in pieces:
            if transport.closed:
                break
            feed(protocol, piece, path)
        assert transport.closed and transport.writes == [], pieces
        assert rig.origin.data == b""
        assert rig.refused() == 1


def test_client_address_reaches_the_access_record(path):
    rig = Proxied(access_log=8)
    protocol, _ = rig.client()
    feed(protocol, b"PROXY TCP4 192.0.2.5 10.0.0.1 4660 80\r\n" + REQUEST, path)
    rig.conn.data_received(b"HTTP/1.1 204 No Content\r\n\r\n")
    feed(protocol, REQUEST, path)  # the connection keeps the header's client
    rig.conn.data_received(b"HTTP/1.1 204 No Content\r\n\r\n")
    assert [r[1] for r in rig.table.take_access_log()] == ["192.0.2.5", "192.0.2.5"]


def test_a_header_alone_opens_no_exchange(path):
    rig = Proxied(access_log=8)
    protocol, transport = rig.client()
    feed(protocol, b"PROXY UNKNOWN\r\n", path)
    protocol.connection_lost(None)
    assert rig.table.take_access_log() == []


@pytest.mark.parametrize(
    ("table_kw", "limit"),
    [
        pytest.param({"header_timeout": 3.0}, 3.0, id="header-timeout"),
        pytest.param({"header_timeout": None, "idle_timeout": 60.0}, 5.0, id="fixed-bound"),
    ],
)
def test_header_not_complete_in_time(table_kw, limit):
    rig = Proxied(**table_kw)
    protocol, transport = rig.client()
    protocol.data_received(b"PROXY TCP4 192.0.2.5")
    rig.loop.advance(limit - 0.01)
    assert not transport.closed
    rig.loop.advance(1.0)  # the sweep notices it within its period
    assert transport.closed and transport.writes == []
    assert rig.refused() == 1


@pytest.mark.parametrize(
    ("trusted", "peer", "accepted"),
    [
        pytest.param([b"10.0.0.0/8"], "10.0.0.2", True, id="trusted"),
        pytest.param([b"10.0.0.0/8"], "192.0.2.9", False, id="untrusted"),
        pytest.param(None, "192.0.2.9", True, id="no-list-any-peer"),
    ],
)
def test_header_only_from_trusted_peers(trusted, peer, accepted, path):
    rig = Proxied(trusted_proxies=trusted)
    protocol, transport = rig.client(peer)
    feed(protocol, b"PROXY TCP4 198.51.100.7 10.0.0.1 1 80\r\n" + REQUEST, path)
    assert transport.closed is not accepted
    assert rig.refused() == (0 if accepted else 1)
    assert rig.origin.data == (origin_head(b"198.51.100.7") if accepted else b"")


def test_proxy_protocol_needs_a_table_that_times():
    table = driven.make_table(names=[AUTHORITY])
    with pytest.raises(ValueError, match="proxy_protocol needs a table with a time-out"):
        _edge.EdgeProtocol(table, proxy_protocol=True)
    _edge.EdgeProtocol(table, proxy_protocol=False)
