"""Client requests end to end: what reaches an origin, what is refused.

Two rigs share the cases:
- loopback: a real asyncio server of EdgeProtocol, real origin connections
  (UpstreamConnection over TCP to a recording origin server) and real clients;
- driven: exact byte sequences fed through either receive path
  (data_received, or get_buffer/buffer_updated as asyncio's selector loop
  does it) with transports that record what the proxy does to them.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import gc
import os
import socket
import sys
import tempfile

import pytest

from pellix._native import _edge
from rig import driven
from rig.driven import PATHS, FakeLoop, FakeTransport, feed, path  # noqa: F401  (path is a fixture)
from rig.loopback import ONE_LOOP, Proxy, close_writer, open_client, run

# Requests as read and forwarded: the receive paths of each transport are
# tested in test_receive_offer, so one loop kind does here.
LOOP_KINDS = ONE_LOOP

VIA = b"1.1 edge-7"
SCHEME = b"https"
AUTHORITY = b"origin.internal:8080"
LIMIT = 10.0  # seconds any loopback exchange may take


def make_table(entries=1, **kw):
    names = [AUTHORITY] + [b"origin-%d:80" % i for i in range(1, entries)]
    return driven.make_table(names=names, via=VIA, scheme=SCHEME, **kw)


def error_response(status_line: bytes, token: bytes | None = None) -> bytes:
    proxy_status = b"proxy-status: edge-7;error=" + token + b"\r\n" if token else b""
    return status_line + proxy_status + b"content-length: 0\r\nconnection: close\r\n\r\n"


S400 = b"HTTP/1.1 400 Bad Request\r\n"
S413 = b"HTTP/1.1 413 Content Too Large\r\n"
S431 = b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
S501 = b"HTTP/1.1 501 Not Implemented\r\n"
S502 = b"HTTP/1.1 502 Bad Gateway\r\n"
S503 = b"HTTP/1.1 503 Service Unavailable\r\n"


def forwarded_tail(
    addr: bytes | None, host: bytes | None, host_quoted: bytes | None = None
) -> bytes:
    """The proxy's own forwarding fields and the via line."""
    out = b""
    if addr:
        out += b"x-forwarded-for: " + addr + b"\r\n"
    out += b"x-forwarded-proto: https\r\n"
    if host:
        out += b"x-forwarded-host: " + host + b"\r\n"
    out += b"forwarded: "
    if addr:
        node = b"[" + addr + b"]" if b":" in addr else addr  # RFC 7239 section 6
        out += b'for="' + node + b'"; '
    out += b"proto=https"
    if host:
        out += b'; host="' + (host_quoted or host) + b'"'
    return out + b"\r\n"


# ---- forwarded requests ----------------------------------------------------

# (id, request bytes, expected bytes at the origin with client address A)
# `{A}` stands for the forwarding tail built for the client's address.
FORWARDED = [
    (
        "http10-upgraded",
        b"GET /x?y=1 HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
        b"GET /x?y=1 HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\nuser-agent: t\r\n{A}via: 1.1 edge-7\r\n\r\n",
        None,
    ),
    (
        "host-replaced",
        b"GET / HTTP/1.1\r\nHost: public.example\r\nAccept: */*\r\n\r\n",
        b"GET / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\naccept: */*\r\n{A}via: 1.1 edge-7\r\n\r\n",
        (b"public.example", None),
    ),
    (
        "content-length-normalised",
        b"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 005\r\n\r\nhello",
        b"POST /u HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\ncontent-length: 5\r\n{A}via: 1.1 edge-7\r\n\r\nhello",
        (b"h", None),
    ),
    (
        "hop-by-hop-dropped",
        b"GET / HTTP/1.1\r\nHost: h\r\nConnection: X-Hop, keep-alive\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
        b"Upgrade: h2c\r\nProxy-Authorization: secret\r\nX-Forwarded-For: 6.6.6.6\r\n"
        b"Forwarded: for=6.6.6.6\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n",
        b"GET / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\nx-end: 2\r\n{A}via: 1.1 edge-7\r\n\r\n",
        (b"h", None),
    ),
    (
        "via-chained",
        b"GET / HTTP/1.1\r\nVia: 1.0 first\r\nHost: h\r\nVia: 1.1 second\r\n\r\n",
        b"GET / HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\n{A}via: 1.0 first, 1.1 second, 1.1 edge-7\r\n\r\n",
        (b"h", None),
    ),
    (
        "forwarded-quoting",
        b'GET / HTTP/1.1\r\nHost: a"b\\c\r\n\r\n',
        b"GET / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\n{A}via: 1.1 edge-7\r\n\r\n",
        (b'a"b\\c', b'a\\"b\\\\c'),
    ),
    (
        "chunked-dechunked",
        b"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"3;ext=1\r\nabc\r\n5\r\ndefgh\r\n0\r\nX-Trailer: t\r\n\r\n",
        b"PUT /c HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\ncontent-length: 8\r\n{A}via: 1.1 edge-7\r\n\r\nabcdefgh",
        (b"h", None),
    ),
    (
        "chunked-empty",
        b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        b"POST / HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\ncontent-length: 0\r\n{A}via: 1.1 edge-7\r\n\r\n",
        (b"h", None),
    ),
]


def expected_at_origin(template: bytes, host, addr: bytes | None) -> bytes:
    h, quoted = host if host else (None, None)
    return template.replace(b"{A}", forwarded_tail(addr, h, quoted))


# ---- refusals ----------------------------------------------------------------

GET = b"GET / HTTP/1.1\r\nHost: a\r\n"
CHUNKED = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunks(n: int) -> bytes:
    return b"1\r\nx\r\n" * n


# (id, bytes, status line, proxy-status token, table options)
# Every input ends where the refusal is decided, so that a real socket has
# nothing unread when the proxy closes it.
REFUSALS = [
    # request line
    ("empty-method", b" / HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("two-spaces", b"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("space-in-target", b"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("fragment", b"GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("absolute-form", b"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("asterisk-form", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("version-1.2", b"GET / HTTP/1.2\r\nHost: a\r\n\r\n", S400, None, {}),
    ("version-lowercase", b"GET / http/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("no-version", b"GET /\r\nHost: a\r\n\r\n", S400, None, {}),
    ("leading-empty-line", b"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("nul-in-method", b"G\x00T / HTTP/1.1\r\nHost: a\r\n\r\n", S400, None, {}),
    ("bare-cr-after-request-line", b"GET / HTTP/1.1\rXHost: a\r\n\r\n", S400, None, {}),
    # field lines
    ("bare-cr-in-field", GET + b"X-A: b\rc\r\n\r\n", S400, None, {}),
    ("folded-line", GET + b" X-A: b\r\n\r\n", S400, None, {}),
    ("no-colon", GET + b"X-A b\r\n\r\n", S400, None, {}),
    ("space-before-colon", GET + b"X-A : b\r\n\r\n", S400, None, {}),
    ("bad-name", GET + b"X@A: b\r\n\r\n", S400, None, {}),
    ("del-in-value", GET + b"X-A: b\x7f\r\n\r\n", S400, None, {}),
    ("content-length-list", GET + b"Content-Length: 5, 5\r\n\r\n", S400, None, {}),
    ("content-length-empty", GET + b"Content-Length:\r\n\r\n", S400, None, {}),
    (
        "content-length-19-digits",
        GET + b"Content-Length: 0000000000000000001\r\n\r\n",
        S400,
        None,
        {},
    ),
    (
        "content-length-differs",
        GET + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
        S400,
        None,
        {},
    ),
    ("transfer-encoding-gzip", GET + b"Transfer-Encoding: gzip\r\n\r\n", S501, None, {}),
    ("transfer-encoding-list", GET + b"Transfer-Encoding: gzip, chunked\r\n\r\n", S501, None, {}),
    (
        "129-connection-fields",
        b"GET / HTTP/1.0\r\n" + b"Connection: x\r\n" * 129 + b"\r\n",
        S431,
        None,
        {},
    ),
    ("129-field-lines", GET + b"X: y\r\n" * 128 + b"\r\n", S431, None, {}),
    ("head-too-large", b"GET /" + b"a" * 65532, S431, None, {}),
    # head level
    ("http11-without-host", b"GET / HTTP/1.1\r\n\r\n", S400, None, {}),
    ("two-hosts", GET + b"Host: a\r\n\r\n", S400, None, {}),
    (
        "two-content-lengths",
        GET + b"Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
        S400,
        None,
        {},
    ),
    (
        "chunked-with-length",
        GET + b"Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
        S400,
        None,
        {},
    ),
    ("incremental", GET + b"Incremental: ?1\r\n\r\n", S501, b"incremental_refused", {}),
    (
        "content-length-above-max-body",
        GET + b"Content-Length: 11\r\n\r\n",
        S413,
        None,
        {"max_body": 10},
    ),
    (
        "18-nines-above-default-max-body",
        GET + b"Content-Length: 999999999999999999\r\n\r\n",
        S413,
        None,
        {},
    ),
    ("no-origin", GET + b"\r\n", S502, b"destination_unavailable", {"origins": 0}),
    # chunked body
    ("chunk-line-unterminated", CHUNKED + b"1" * 8193, S413, None, {}),
    ("chunk-line-too-long", CHUNKED + b"1;a=" + b"b" * 8188 + b"\r\n", S400, None, {}),
    ("chunk-line-bare-lf", CHUNKED + b"1\n", S400, None, {}),
    ("chunk-line-empty", CHUNKED + b"\n", S400, None, {}),
    ("chunk-size-no-digit", CHUNKED + b"x\r\n", S400, None, {}),
    ("chunk-size-too-large", CHUNKED + b"800000000000000\r\n", S400, None, {}),
    ("chunk-size-largest-above-max-body", CHUNKED + b"7FFFFFFFFFFFFFF\r\n", S413, None, {}),
    ("chunk-ext-malformed", CHUNKED + b"1;=x\r\n", S400, None, {}),
    ("chunk-ext-trailing-space", CHUNKED + b"1;a=b \r\n", S400, None, {}),
    ("chunk-4097", CHUNKED + chunks(4096) + b"1\r\n", S413, None, {}),
    ("chunked-above-max-body", CHUNKED + b"6\r\nabcdef\r\n5\r\n", S413, None, {"max_body": 10}),
    ("chunk-data-unterminated", CHUNKED + b"3\r\nabcXY", S400, None, {}),
    ("trailer-bare-lf", CHUNKED + b"0\r\nX: y\n", S400, None, {}),
    ("trailer-lf-first", CHUNKED + b"0\r\n\n", S400, None, {}),
    ("trailer-line-past-64k", CHUNKED + b"0\r\nX: " + b"y" * 65532 + b"\r\n", S400, None, {}),
    ("trailer-unfinished-past-64k", CHUNKED + b"0\r\nX: " + b"y" * 65534, S413, None, {}),
    ("trailer-129-lines", CHUNKED + b"0\r\n" + b"X: y\r\n" * 129, S413, None, {}),
    ("chunked-no-origin", CHUNKED + b"0\r\n\r\n", S502, b"destination_unavailable", {"origins": 0}),
]


def refusal_params():
    return [
        pytest.param(data, line, token, opts, id=name) for name, data, line, token, opts in REFUSALS
    ]


def split_options(opts: dict):
    opts = dict(opts)
    origins = opts.pop("origins", 1)
    return origins, opts


# ---- the two rigs ------------------------------------------------------------


Rig = functools.partial(driven.Rig, table=make_table)


@contextlib.asynccontextmanager
async def loopback(origins=1, host="127.0.0.1", unix_path=None, **table_kw):
    """The loopback proxy in front of a silent origin (it records and never
    answers); the table has a loop only when one is given."""
    async with Proxy(
        None,
        origin_conns=origins,
        authority=AUTHORITY,
        via=VIA,
        scheme=SCHEME,
        host=host,
        unix_path=unix_path,
        table_loop=False,
        **table_kw,
    ) as proxy:
        yield proxy.table, proxy.server, proxy.origin


# ---- forwarded heads ---------------------------------------------------------


@pytest.mark.parametrize(
    ("request_bytes", "template", "host"), [pytest.param(*c[1:], id=c[0]) for c in FORWARDED]
)
def test_forwarded_request_over_loopback(request_bytes, template, host, loop_kind):
    expected = expected_at_origin(template, host, b"127.0.0.1")

    async def scenario():
        async with loopback() as (table, server, origin):
            reader, writer = await open_client(server)
            writer.write(request_bytes)
            await origin.wait_received(len(expected))
            await asyncio.sleep(0.01)  # nothing more may follow
            assert origin.received == expected
            assert table.stats()["inflight"] == 1
            await close_writer(writer)

    run(scenario(), loop=loop_kind)


def test_ipv6_client_address_bracketed_in_forwarded():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    expected = expected_at_origin(FORWARDED[1][2], FORWARDED[1][3], b"::1")

    async def scenario():
        async with loopback(host="::1") as (_table, server, origin):
            _reader, writer = await open_client(server)
            writer.write(FORWARDED[1][1])
            assert await origin.wait_received(len(expected)) == expected
            await close_writer(writer)

    run(scenario())


def test_unix_socket_client_has_no_address():
    expected = expected_at_origin(FORWARDED[1][2], FORWARDED[1][3], None)
    assert b"x-forwarded-for" not in expected and b"forwarded: proto=https" in expected

    async def scenario():
        with tempfile.TemporaryDirectory() as tmp:
            async with loopback(unix_path=os.path.join(tmp, "edge.sock")) as (
                _table,
                server,
                origin,
            ):
                _reader, writer = await open_client(server)
                writer.write(FORWARDED[1][1])
                assert await origin.wait_received(len(expected)) == expected
                await close_writer(writer)

    run(scenario())


@pytest.mark.parametrize(
    ("peername", "addr"),
    [
        pytest.param(("1" * 63, 1), b"1" * 63, id="63-bytes-kept"),
        pytest.param(("1" * 64, 1), None, id="64-bytes-dropped"),
        pytest.param("/run/edge.sock", None, id="str"),
        pytest.param(None, None, id="none"),
        pytest.param(("fe80::1%eth0", 1, 0, 2), b"fe80::1%eth0", id="ipv6-tuple"),
    ],
)
def test_client_address_from_peername(peername, addr):
    rig = Rig()
    protocol, _ = rig.client(peername)
    feed(protocol, b"GET / HTTP/1.0\r\n\r\n", "data_received")
    assert rig.origin_bytes() == (
        b"GET / HTTP/1.1\r\nhost: "
        + AUTHORITY
        + b"\r\n"
        + forwarded_tail(addr, None)
        + b"via: 1.1 edge-7\r\n\r\n"
    )


# ---- refusals ----------------------------------------------------------------


@pytest.mark.parametrize(("data", "status_line", "token", "opts"), refusal_params())
def test_refusal_over_loopback(data, status_line, token, opts):
    origins, table_kw = split_options(opts)

    async def scenario():
        async with loopback(origins=origins, **table_kw) as (table, server, origin):
            reader, writer = await open_client(server)
            writer.write(data)
            response = await asyncio.wait_for(reader.read(), LIMIT)  # to EOF: closed
            assert response == error_response(status_line, token)
            await asyncio.sleep(0.01)
            assert origin.received == b""
            assert table.stats()["inflight"] == 0
            await close_writer(writer)

    run(scenario())


@pytest.mark.parametrize(("data", "status_line", "token", "opts"), refusal_params())
def test_refusal_driven(data, status_line, token, opts, path):
    origins, table_kw = split_options(opts)
    rig = Rig(origins=origins, **table_kw)
    protocol, transport = rig.client()
    feed(protocol, data, path)
    assert transport.data == error_response(status_line, token)
    assert transport.calls == ["close"]
    assert rig.origin_bytes() == b""
    assert rig.table.stats()["inflight"] == 0
    # Closed for good: further bytes are not read.
    feed(protocol, GET + b"\r\n", path)
    assert transport.data == error_response(status_line, token)
    assert rig.origin_bytes() == b""


# ---- limits that are accepted -------------------------------------------------

ACCEPTED_AT_LIMIT = [
    ("128-field-lines", GET + b"X: y\r\n" * 127 + b"\r\n", {}),
    ("content-length-at-max-body", GET + b"Content-Length: 10\r\n\r\n0123456789", {"max_body": 10}),
    ("18-digit-content-length", GET + b"Content-Length: 000000000000000001\r\n\r\nZ", {}),
    ("chunk-line-8193-bytes", CHUNKED + b"1;a=" + b"b" * 8187 + b"\r\nZ\r\n0\r\n\r\n", {}),
    ("leading-zeros-chunk-size", CHUNKED + b"0000000000000000000001\r\nZ\r\n0\r\n\r\n", {}),
    ("4096-chunks", CHUNKED + chunks(4096) + b"0\r\n\r\n", {}),
    ("chunked-at-max-body", CHUNKED + b"6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n", {"max_body": 10}),
    ("128-trailer-lines", CHUNKED + b"0\r\n" + b"X: y\r\n" * 128 + b"\r\n", {}),
    ("trailer-section-64k", CHUNKED + b"0\r\nX: " + b"y" * 65529 + b"\r\n\r\n", {}),
    ("http10-keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}),
    ("incremental-false", GET + b"Incremental: ?0\r\n\r\n", {}),
    ("incremental-twice", GET + b"Incremental: ?1\r\nIncremental: ?1\r\n\r\n", {}),
]


@pytest.mark.parametrize(
    ("data", "opts"), [pytest.param(d, o, id=n) for n, d, o in ACCEPTED_AT_LIMIT]
)
def test_accepted_at_the_limit(data, opts, path):
    rig = Rig(**opts)
    protocol, transport = rig.client()
    feed(protocol, data, path)
    assert transport.data == b""
    assert not transport.closed
    head, _, body = rig.origin_bytes().partition(b"\r\n\r\n")
    assert head.startswith(data.split(b" ", 1)[0] + b" / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\n")
    assert rig.table.stats()["inflight"] == 1
    if b"Transfer-Encoding" in data or b"Content-Length" in data:
        assert b"\r\ncontent-length: %d\r\n" % len(body) in head + b"\r\n"
    assert b"transfer-encoding" not in head
    assert b"incremental: ?" in head or b"Incremental" not in data


# ---- splits: every byte boundary gives the same result -----------------------

SPLIT_INPUTS = [
    pytest.param(b"POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", id="length-body"),
    pytest.param(CHUNKED + b"2;x\r\nab\r\n1\r\nc\r\n0\r\nT: 1\r\n\r\n", id="chunked"),
    pytest.param(GET + b"X-A : b\r\n\r\n", id="refused-400"),
    pytest.param(CHUNKED + b"1\r\nabc", id="refused-chunk-end"),
]


@pytest.mark.parametrize("data", SPLIT_INPUTS)
def test_split_at_every_byte_boundary(data, path):
    def outcome(pieces):
        rig = Rig()
        protocol, transport = rig.client()
        for piece in pieces:
            feed(protocol, piece, path)
        return rig.origin_bytes(), transport.data, transport.closed

    whole = outcome([data])
    assert whole[0] or whole[1]
    for i in range(1, len(data)):
        assert outcome([data[:i], data[i:]]) == whole, i
    assert outcome([data[i : i + 1] for i in range(len(data))]) == whole


def test_terminator_split_as_cr_lf_cr_then_lf(path):
    rig = Rig()
    protocol, _ = rig.client()
    feed(protocol, GET + b"\r", path)
    assert rig.origin_bytes() == b""
    feed(protocol, b"\n", path)
    assert rig.origin_bytes().startswith(b"GET / HTTP/1.1\r\n")


def test_head_limit_waits_at_65536_bytes(path):
    rig = Rig()
    protocol, transport = rig.client()
    feed(protocol, b"GET /" + b"a" * 65531, path)
    assert transport.events == []
    feed(protocol, b"a", path)
    assert transport.data == error_response(S431)


def test_chunk_line_waits_at_8192_bytes(path):
    rig = Rig()
    protocol, transport = rig.client()
    feed(protocol, CHUNKED + b"1" * 8192, path)
    assert transport.events == []
    feed(protocol, b"1", path)
    assert transport.data == error_response(S413)


def test_length_body_forwarded_in_one_write_once_complete(path):
    rig = Rig()
    protocol, _ = rig.client()
    feed(protocol, b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nab", path)
    feed(protocol, b"cd", path)
    assert rig.origin_bytes() == b""
    feed(protocol, b"ef", path)
    writes = rig.origins[0][1].writes
    assert len(writes) == 1 and writes[0].endswith(b"\r\n\r\nabcdef")


def test_pipelined_bytes_wait_in_the_buffer(path):
    rig = Rig(origins=2)
    protocol, transport = rig.client()
    second = b"GET /second HTTP/1.1\r\nHost: h\r\n\r\n"
    feed(protocol, b"POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nZ" + second, path)
    got = rig.origin_bytes()
    assert got.startswith(b"POST /first ") and got.endswith(b"\r\n\r\nZ")
    assert b"/second" not in got  # one request in flight per client
    assert transport.calls == ["pause_reading"]


# ---- binding and the waiting queue -------------------------------------------


def request(path_=b"/"):
    return b"GET " + path_ + b" HTTP/1.1\r\nHost: h\r\n\r\n"


def test_idle_connections_are_used_last_in_first_out():
    rig = Rig(origins=2)
    (_, first), (_, second) = rig.origins
    for target in (b"/1", b"/2"):
        protocol, _ = rig.client()
        feed(protocol, request(target), "data_received")
    assert second.data.startswith(b"GET /1 ")
    assert first.data.startswith(b"GET /2 ")


def test_waiting_clients_are_served_first_in_first_out():
    loop = FakeLoop()
    rig = Rig(origins=1, loop=loop)
    busy, _ = rig.client()
    feed(busy, request(b"/busy"), "data_received")
    waiters = []
    for target in (b"/x", b"/y"):
        protocol, transport = rig.client()
        feed(protocol, request(target), "data_received")
        waiters.append((protocol, transport))
    assert rig.table.stats()["waiting"] == 2
    assert [h.delay for h in loop.armed] == [30.0, 30.0]
    for target in (b"/x", b"/y"):
        origin = rig.add_origin()  # a new connection goes to the longest waiter
        assert origin.data.startswith(b"GET " + target + b" ")
    assert rig.table.stats()["waiting"] == 0
    assert all(h.cancelled for h in loop.armed)
    assert rig.table.stats()["inflight"] == 3


def test_full_queue_refuses_with_503_connection_limit_reached():
    rig = Rig(origins=1, max_waiting=1)
    for target in (b"/busy", b"/waits"):
        protocol, _ = rig.client()
        feed(protocol, request(target), "data_received")
    protocol, transport = rig.client()
    feed(protocol, request(b"/refused"), "data_received")
    assert transport.data == error_response(S503, b"connection_limit_reached")
    assert transport.closed
    assert rig.table.stats()["waiting"] == 1
    assert b"/refused" not in rig.add_origin().data


@pytest.mark.parametrize("with_loop", [True, False])
def test_queue_timeout_on_a_real_loop(with_loop):
    async def scenario():
        loop = asyncio.get_running_loop()
        options = {"loop": loop} if with_loop else {}
        async with loopback(origins=1, queue_timeout=0.05, **options) as (table, server, origin):
            _r1, w1 = await open_client(server)
            w1.write(request(b"/bound"))
            await origin.wait_received(1)
            r2, w2 = await open_client(server)
            w2.write(request(b"/waits"))
            started = loop.time()
            if with_loop:
                response = await asyncio.wait_for(r2.read(), LIMIT)
                assert response == error_response(S503, b"connection_timeout")
                assert loop.time() - started >= 0.04
                assert table.stats()["waiting"] == 0
            else:
                # Without a loop there is no timer: the client just waits.
                with pytest.raises(TimeoutError):
                    await asyncio.wait_for(r2.read(1), 0.3)
                assert table.stats()["waiting"] == 1
            assert b"/waits" not in origin.received
            await close_writer(w1)
            await close_writer(w2)

    run(scenario(), loop="driven")


def test_waiter_lost_leaves_the_queue_and_drops_its_reference():
    loop = FakeLoop()
    rig = Rig(origins=1, loop=loop)
    busy, _ = rig.client()
    feed(busy, request(b"/busy"), "data_received")
    protocol, transport = rig.client()
    baseline = sys.getrefcount(protocol)
    feed(protocol, request(b"/lost"), "data_received")
    assert rig.table.stats()["waiting"] == 1
    assert sys.getrefcount(protocol) > baseline  # the queue and the timer hold it
    protocol.connection_lost(None)
    assert rig.table.stats()["waiting"] == 0
    assert loop.armed[0].cancelled
    loop.armed.clear()
    assert sys.getrefcount(protocol) == baseline - 1  # the table's set let go too
    assert transport.data == b""
    assert b"/lost" not in rig.add_origin().data


def test_late_timeout_of_a_bound_client_does_nothing():
    loop = FakeLoop()
    rig = Rig(origins=1, loop=loop)
    busy, _ = rig.client()
    feed(busy, request(b"/busy"), "data_received")
    protocol, transport = rig.client()
    feed(protocol, request(b"/later"), "data_received")
    rig.add_origin()
    loop.armed[0].callback()
    assert transport.data == b""
    assert rig.table.stats()["inflight"] == 2


class NoPause(FakeTransport):
    def pause_reading(self):
        raise RuntimeError("pause failed")


def test_handover_to_a_write_blocked_waiter_survives_a_failed_pause(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda r: reports.append(r.exc_value))
    rig = Rig(origins=1)
    busy, _ = rig.client()
    feed(busy, request(b"/busy"), "data_received")
    protocol, _ = rig.client()
    protocol.pause_writing()
    feed(protocol, request(b"/waits"), "data_received")
    conn = _edge.UpstreamConnection(rig.table, 0)
    origin = NoPause()
    conn.connection_made(origin)  # hands the connection to the waiter
    rig.origins.append((conn, origin))
    assert [str(e) for e in reports] == ["pause failed"]
    assert origin.data.startswith(b"GET /waits ")  # the request still went out
    stats = rig.table.stats()
    assert (stats["waiting"], stats["inflight"]) == (0, 2)


# ---- backlog and flow control ------------------------------------------------


def test_backlog_while_in_flight(path):
    rig = Rig(origins=1)
    protocol, transport = rig.client()
    feed(protocol, request(), path)
    assert rig.table.stats()["inflight"] == 1
    feed(protocol, b"x" * 32768, path)
    assert not transport.closed
    feed(protocol, b"x", path)
    assert transport.closed and transport.data == b""


def test_backlog_counts_bytes_behind_the_request(path):
    rig = Rig(origins=1)
    protocol, transport = rig.client()
    feed(protocol, request() + b"y" * 32769, path)
    assert transport.closed and transport.data == b""
    assert rig.origin_bytes().startswith(b"GET / HTTP/1.1\r\n")


def test_backlog_closes_a_waiting_client_and_frees_its_place():
    rig = Rig(origins=1)
    busy, _ = rig.client()
    feed(busy, request(b"/busy"), "data_received")
    protocol, transport = rig.client()
    feed(protocol, request(b"/waits"), "data_received")
    feed(protocol, b"z" * 32769, "data_received")
    assert transport.closed
    assert rig.table.stats()["waiting"] == 0


def test_write_pause_pauses_the_bound_origin():
    rig = Rig(origins=1)
    ((_, origin),) = rig.origins
    protocol, _ = rig.client()
    protocol.pause_writing()  # nothing bound: only the flag
    protocol.resume_writing()
    assert origin.calls == []
    feed(protocol, request(), "data_received")
    protocol.pause_writing()
    protocol.pause_writing()
    protocol.resume_writing()
    assert origin.calls == ["pause_reading", "resume_reading"]


def test_binding_a_write_blocked_client_pauses_the_origin_before_writing():
    rig = Rig(origins=1)
    ((_, origin),) = rig.origins
    protocol, _ = rig.client()
    protocol.pause_writing()
    feed(protocol, request(), "data_received")
    assert origin.kinds == ["pause_reading", "write"]


# ---- references ----------------------------------------------------------------


def live(kind) -> int:
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o) is kind)


def test_many_driven_clients_leave_nothing_behind():
    before = (live(_edge.EdgeProtocol), live(_edge.UpstreamConnection))
    loop = FakeLoop()
    rig = Rig(origins=0, loop=loop)
    table_refs = sys.getrefcount(rig.table)
    rig.add_origin()
    for i in range(300):
        protocol, _ = rig.client()
        feed(
            protocol,
            [request(), GET + b"X : y\r\n\r\n", CHUNKED + b"2\r\nab\r\n0\r\n\r\n"][i % 3],
            PATHS[i % 2],
        )
        protocol.connection_lost(None)
        del protocol
    assert rig.table.stats()["waiting"] == 0
    assert all(h.cancelled for h in loop.armed)
    loop.armed.clear()  # as a loop drops cancelled handles
    for conn, _ in rig.origins:
        conn.connection_lost(None)
    rig.origins.clear()
    del conn
    table_refs_after = sys.getrefcount(rig.table)
    assert table_refs_after == table_refs
    del rig
    assert (live(_edge.EdgeProtocol), live(_edge.UpstreamConnection)) == before


def test_many_loopback_clients_are_freed():
    before = (live(_edge.EdgeProtocol), live(_edge.UpstreamConnection))

    async def scenario():
        async with loopback(origins=4) as (table, server, origin):
            for i in range(60):
                reader, writer = await open_client(server)
                writer.write(request(b"/%d" % i) if i % 2 else GET + b"X : y\r\n\r\n")
                if i % 2 == 0:
                    assert (await asyncio.wait_for(reader.read(), LIMIT)).startswith(S400)
                else:
                    await origin.wait_received(1)
                await close_writer(writer)
            # Waiting clients read nothing until served, so they stay queued
            # until the table closes them.
            assert table.stats()["waiting"] == 26

    run(scenario())
    assert (live(_edge.EdgeProtocol), live(_edge.UpstreamConnection)) == before


# ---- pipelined exchanges with a replying origin -------------------------------


def echo_length(log):
    """An origin's answer to each forwarded request: its target and body
    length; the request's head and body go to ``log``."""

    def respond(request):
        log.append((request.head, request.body))
        answer = request.target + b" %d" % len(request.body)
        return [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer]

    return respond


def answer(target: bytes, body_len: int, close=False) -> bytes:
    text = target + b" %d" % body_len
    closing = b"connection: close\r\n" if close else b""
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n" % len(text) + closing + b"\r\n" + text


def test_pipelined_requests_of_every_framing_are_served_in_order(loop_kind):
    pipeline = (
        b"POST /length HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
        + b"PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1;x=y\r\nf\r\n0\r\nT: 1\r\n\r\n"
        + b"GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"
        + b"GET /ten-keep HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        + b"GET /ten-last HTTP/1.0\r\n\r\n"
        + b"GET /never HTTP/1.1\r\nHost: h\r\n\r\n"
    )
    served = [
        (b"/length", 3),
        (b"/chunked", 3),
        (b"/plain", 0),
        (b"/ten-keep", 0),
        (b"/ten-last", 0),
    ]

    async def scenario():
        log = []
        # The request after the HTTP/1.0 one is never answered: lingering
        # keeps its unread bytes from turning the close into a reset.
        async with Proxy(
            echo_length(log), authority=AUTHORITY, via=VIA, scheme=SCHEME, linger=5.0
        ) as proxy:
            table, server = proxy.table, proxy.server
            reader, writer = await open_client(server)
            try:
                # One write, then the rest byte by byte: both must come out the same.
                writer.write(pipeline[:100])
                for i in range(100, len(pipeline)):
                    writer.write(pipeline[i : i + 1])
                got = await asyncio.wait_for(reader.read(), LIMIT)  # the HTTP/1.0 request closes
                expected = b"".join(answer(t, n) for t, n in served[:-1]) + answer(
                    b"/ten-last", 0, close=True
                )
                assert got[: len(expected)] == expected
                assert got[len(expected) :] == b""
                assert [head.split(b" ")[1] for head, _ in log] == [t for t, _ in served]
                assert [body for _, body in log] == [b"abc", b"def", b"", b"", b""]
                assert (
                    b"content-length: 3\r\n" in log[1][0] and b"transfer-encoding" not in log[1][0]
                )
                assert log[3][0].startswith(b"GET /ten-keep HTTP/1.1\r\n")
                assert table.stats()["requests"] == 5
            finally:
                await close_writer(writer)

    run(scenario(), loop=loop_kind)
