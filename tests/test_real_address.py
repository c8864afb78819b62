"""The client behind trusted proxies: with trusted_proxies set, a trusted
peer's x-forwarded-for chain is read from its end and kept, the peer
appended; an untrusted peer's chain is replaced by the peer, as without the
setting. The origin's head, byte for byte, and the access record's client."""

from __future__ import annotations

import pytest

from rig import driven
from rig.driven import Rig, feed, path  # noqa: F401  (path is a fixture)

VIA = b"1.1 edge-7"
AUTHORITY = b"origin.internal:8080"
TRUSTED = [b"10.0.0.0/8", b"fd00::/8"]


def make_table(entries=1, **kw):
    return driven.make_table(names=[AUTHORITY], via=VIA, scheme=b"https", **kw)


def origin_head(fields: bytes, xff: bytes, client: bytes) -> bytes:
    node = b"[" + client + b"]" if b":" in client else client
    return (
        b"GET / HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\n"
        + fields
        + b"x-forwarded-for: "
        + xff
        + b"\r\nx-forwarded-proto: https\r\nx-forwarded-host: a\r\n"
        b'forwarded: for="' + node + b'"; proto=https; host="a"\r\nvia: 1.1 edge-7\r\n\r\n'
    )


# (id, trusted_proxies, peer host, the client's fields, x-forwarded-for at
# the origin, the client read, kept fields)
CASES = [
    (
        "off: chain replaced",
        None,
        "10.0.0.2",
        b"X-Forwarded-For: 203.0.113.5\r\n",
        b"10.0.0.2",
        b"10.0.0.2",
    ),
    (
        "untrusted peer: chain replaced",
        TRUSTED,
        "192.0.2.9",
        b"X-Forwarded-For: 203.0.113.5\r\n",
        b"192.0.2.9",
        b"192.0.2.9",
    ),
    (
        "trusted peer: chain kept, peer appended",
        TRUSTED,
        "10.0.0.2",
        b"X-Forwarded-For: 198.51.100.1, 203.0.113.5, 10.4.4.4\r\n",
        b"198.51.100.1, 203.0.113.5, 10.4.4.4, 10.0.0.2",
        b"203.0.113.5",
    ),
    ("trusted peer without a chain", TRUSTED, "10.0.0.2", b"", b"10.0.0.2", b"10.0.0.2"),
    (
        "malformed entry: the peer",
        TRUSTED,
        "10.0.0.2",
        b"X-Forwarded-For: 203.0.113.5, 10.4.4.4:80\r\n",
        b"10.0.0.2",
        b"10.0.0.2",
    ),
    (
        "every entry trusted: the first",
        TRUSTED,
        "10.0.0.2",
        b"X-Forwarded-For: 10.7.7.7\r\n",
        b"10.7.7.7, 10.0.0.2",
        b"10.7.7.7",
    ),
    (
        "IPv6 peer and client",
        TRUSTED,
        "fd00::2",
        b"X-Forwarded-For: 2001:db8::5\r\n",
        b"2001:db8::5, fd00::2",
        b"2001:db8::5",
    ),
    (
        "empty list trusts nobody",
        [],
        "10.0.0.2",
        b"X-Forwarded-For: 203.0.113.5\r\n",
        b"10.0.0.2",
        b"10.0.0.2",
    ),
]


@pytest.mark.parametrize(
    ("trusted", "peer", "fields", "xff", "client"), [pytest.param(*c[1:], id=c[0]) for c in CASES]
)
def test_origin_head_and_record_client(trusted, peer, fields, xff, client, path):
    rig = Rig(table=make_table, trusted_proxies=trusted, access_log=8)
    protocol, _ = rig.client((peer, 4711))
    feed(protocol, b"GET / HTTP/1.1\r\nHost: a\r\n" + fields + b"\r\n", path)
    assert rig.origin_bytes() == origin_head(b"", xff, client)
    conn, transport = rig.origins[0]
    conn.data_received(b"HTTP/1.1 204 No Content\r\n\r\n")
    (record,) = rig.table.take_access_log()
    assert record[1] == client.decode()


def test_each_request_reads_its_own_chain(path):
    rig = Rig(table=make_table, trusted_proxies=TRUSTED, access_log=8)
    protocol, _ = rig.client(("10.0.0.2", 4711))
    conn, transport = rig.origins[0]
    for fields in [
        b"X-Forwarded-For: 203.0.113.5\r\n",
        b"",
    ]:
        feed(protocol, b"GET / HTTP/1.1\r\nHost: a\r\n" + fields + b"\r\n", path)
        conn.data_received(b"HTTP/1.1 204 No Content\r\n\r\n")
    assert [r[1] for r in rig.table.take_access_log()] == ["203.0.113.5", "10.0.0.2"]


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        pytest.param([b"10.0.0.1/8"], ValueError, "host bits set", id="host-bits"),
        pytest.param([b"10.0.0.0/33"], ValueError, "prefix", id="prefix"),
        pytest.param([b"example"], ValueError, "not an IPv4 or IPv6", id="name"),
        pytest.param(["10.0.0.0/8"], TypeError, "as bytes", id="str"),
        pytest.param(b"10.0.0.0/8", TypeError, "as bytes", id="bytes-not-list"),
        pytest.param(5, TypeError, "sequence", id="int"),
    ],
)
def test_trusted_proxies_refused(value, error, text):
    with pytest.raises(error, match=text):
        make_table(trusted_proxies=value)
