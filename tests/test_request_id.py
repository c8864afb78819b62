"""Request ids (request_id_header): the client's own id kept when it is
acceptable, else one made; sent to the origin in place of the client's own
fields of that name, and returned to the client on the relayed response and
on the proxy's own answers. Off by default: heads are as before."""

from __future__ import annotations

import re

import pytest

from rig import driven
from rig.driven import Rig, feed, path  # noqa: F401  (path is a fixture)

AUTHORITY = b"origin.internal:8080"
MADE = re.compile(rb"[0-9a-f]{32}")
TAIL = (
    b"x-forwarded-for: 10.1.2.3\r\nx-forwarded-proto: http\r\nx-forwarded-host: a\r\n"
    b'forwarded: for="10.1.2.3"; proto=http; host="a"\r\nvia: 1.1 edge\r\n\r\n'
)


def make_table(entries=1, **kw):
    return driven.make_table(names=[AUTHORITY], via=b"1.1 edge", **kw)


def exchange(fields: bytes, path: str, **table_kw) -> tuple[bytes, bytes]:
    """(the origin's head, the client's response) of one GET."""
    rig = Rig(table=make_table, **table_kw)
    protocol, transport = rig.client()
    feed(protocol, b"GET / HTTP/1.1\r\nHost: a\r\n" + fields + b"\r\n", path)
    conn, _ = rig.origins[0]
    conn.data_received(b"HTTP/1.1 200 OK\r\nX-Request-Id: origin\r\nContent-Length: 2\r\n\r\nok")
    return rig.origin_bytes(), transport.data


def test_off_by_default_heads_unchanged(path):
    origin, client = exchange(b"X-Request-Id: abc\r\n", path)
    assert origin == b"GET / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\nx-request-id: abc\r\n" + TAIL
    assert client == b"HTTP/1.1 200 OK\r\nx-request-id: origin\r\ncontent-length: 2\r\n\r\nok"


@pytest.mark.parametrize(
    ("fields", "kept"),
    [
        pytest.param(b"X-Request-Id: abc-123\r\n", b"abc-123", id="kept"),
        pytest.param(b"X-Request-Id: " + b"~" * 200 + b"\r\n", b"~" * 200, id="200-bytes"),
        pytest.param(b"", None, id="none-sent"),
        pytest.param(b"X-Request-Id: " + b"a" * 201 + b"\r\n", None, id="too-long"),
        pytest.param(b"X-Request-Id: a b\r\n", None, id="space"),
        pytest.param(b"X-Request-Id: a\r\nX-Request-Id: b\r\n", None, id="two"),
    ],
)
def test_id_to_origin_and_back(fields, kept, path):
    origin, client = exchange(fields, path, request_id_header=b"X-Request-Id")
    prefix = b"GET / HTTP/1.1\r\nhost: " + AUTHORITY + b"\r\nx-request-id: "
    assert origin.startswith(prefix) and origin.endswith(b"\r\n" + TAIL)
    rid = origin[len(prefix) : -len(b"\r\n" + TAIL)]
    if kept is not None:
        assert rid == kept
    else:
        assert MADE.fullmatch(rid), rid
    assert client == (
        b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nx-request-id: " + rid + b"\r\n\r\nok"
    )


def test_each_request_its_own_id(path):
    rig = Rig(table=make_table, request_id_header=b"x-request-id")
    protocol, transport = rig.client()
    conn, _ = rig.origins[0]
    for _ in range(2):
        feed(protocol, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", path)
        conn.data_received(b"HTTP/1.1 204 No Content\r\n\r\n")
    ids = re.findall(rb"x-request-id: ([0-9a-f]{32})\r\n", transport.data)
    assert len(ids) == 2 and ids[0] != ids[1]
    assert re.findall(rb"x-request-id: ([0-9a-f]{32})\r\n", rig.origin_bytes()) == ids


@pytest.mark.parametrize(
    ("request_bytes", "status"),
    [
        pytest.param(b"GET / HTTP/1.1\r\nX-Request-Id: mine\r\n\r\n", b"400", id="no-host"),
        pytest.param(b"BAD\r\n\r\n", b"400", id="bad-line"),
    ],
)
def test_proxy_made_answers_carry_an_id(request_bytes, status, path):
    rig = Rig(table=make_table, request_id_header=b"x-request-id")
    protocol, transport = rig.client()
    feed(protocol, request_bytes, path)
    head = transport.data
    assert head.startswith(b"HTTP/1.1 " + status)
    assert re.search(rb"\r\nx-request-id: [0-9a-f]{32}\r\ncontent-length: 0\r\n", head), head


def test_no_origin_answer_keeps_the_clients_id(path):
    rig = Rig(origins=0, table=make_table, request_id_header=b"x-request-id")
    rig.table.set_connecting(0, 0)
    protocol, transport = rig.client()
    feed(protocol, b"GET / HTTP/1.1\r\nHost: a\r\nX-Request-Id: mine\r\n\r\n", path)
    assert b"\r\nx-request-id: mine\r\ncontent-length: 0\r\n" in transport.data


@pytest.mark.parametrize(
    ("value", "error"),
    [
        pytest.param(b"", ValueError, id="empty"),
        pytest.param(b"x request", ValueError, id="space"),
        pytest.param(b"X-Forwarded-For", ValueError, id="managed"),
        pytest.param("x-request-id", TypeError, id="str"),
    ],
)
def test_request_id_header_refused(value, error):
    with pytest.raises(error, match="request_id_header"):
        make_table(request_id_header=value)


@pytest.mark.parametrize(
    "where",
    [
        pytest.param({"add_response_headers": [(b"X-Request-ID", b"1")]}, id="table"),
        pytest.param(
            {"routes": [{"entries": [0], "add_response_headers": [(b"x-request-id", b"1")]}]},
            id="route",
        ),
    ],
)
def test_an_added_field_of_the_ids_name_is_refused(where):
    """The proxy writes the id's field itself: an added one would make two."""
    with pytest.raises(ValueError, match="is the request_id_header"):
        make_table(request_id_header=b"x-request-id", **where)
    make_table(**where)  # without request ids the field is the operator's


ADDED = [(b"x-frame-options", b"DENY")]


def test_the_id_goes_before_the_added_fields_on_a_relayed_response(path):
    _, client = exchange(
        b"X-Request-Id: abc\r\n",
        path,
        request_id_header=b"x-request-id",
        add_response_headers=ADDED,
    )
    assert client == (
        b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nx-request-id: abc\r\n"
        b"x-frame-options: DENY\r\n\r\nok"
    )


def test_a_proxy_made_answer_has_the_date_the_id_the_added_fields_and_the_page(path):
    rig = Rig(
        table=make_table,
        request_id_header=b"x-request-id",
        date_header=True,
        error_pages={400: (b"text/plain", b"bad\n")},
        add_response_headers=ADDED,
        add_response_headers_always=True,
    )
    protocol, transport = rig.client()
    feed(protocol, b"GET / HTTP/1.1\r\nX-Request-Id: mine\r\n\r\n", path)
    assert re.fullmatch(
        rb"HTTP/1\.1 400 Bad Request\r\ndate: [^\r]+ GMT\r\n"
        rb"x-request-id: [0-9a-f]{32}\r\nx-frame-options: DENY\r\n"
        rb"content-type: text/plain\r\ncontent-length: 4\r\nconnection: close\r\n\r\nbad\n",
        transport.data,
    ), transport.data
