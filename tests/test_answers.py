"""What the table adds to the heads it forwards and relays and the answers it
makes: the Date field, error pages, added response fields and added request
fields; all off by default."""

from __future__ import annotations

import email.utils
import re
import time

import pytest

from rig.loopback import (
    ONE_LOOP,
    Proxy,
    error_bytes,
    run_on_each_loop,  # noqa: F401  (a fixture)
)

LOOP_KINDS = ONE_LOOP

GET = b"GET /a HTTP/1.1\r\nhost: x\r\n\r\n"
HEAD = b"HEAD /a HTTP/1.1\r\nhost: x\r\n\r\n"
NO_ROUTE = {"routes": [{"entries": [0], "host": b"y"}]}  # every request: 404
DOWN = {"origin_conns": 0}  # no origin connection: 502 destination_unavailable
HSTS = (b"Strict-Transport-Security", b"max-age=63072000")
NOSNIFF = (b"X-Content-Type-Options", b"nosniff")
PAGE = b"<h1>Bad gateway</h1>\n"
NOT_FOUND = (
    b"HTTP/1.1 404 Not Found\r\nproxy-status: edge;error=destination_not_found\r\n"
    b"content-length: 0\r\nconnection: close\r\n\r\n"
)


async def answer(request: bytes, **kw) -> bytes:
    async with Proxy(**kw) as proxy:
        client = await proxy.client()
        client.send(request)
        received, _ = await client.read_response(head=request.startswith(b"HEAD "))
        return received


def test_everything_is_off_by_default(run_on_each_loop):
    assert run_on_each_loop(lambda: answer(GET, **DOWN)) == error_bytes(
        502, "destination_unavailable"
    )


def test_the_date_field_of_the_proxys_answers(run_on_each_loop):
    before = int(time.time())
    got = run_on_each_loop(lambda: answer(GET, date_header=True, **NO_ROUTE))
    after = time.time()
    head, date, rest = got.partition(b"date: ")
    assert head == b"HTTP/1.1 404 Not Found\r\n"
    value, _, rest = rest.partition(b"\r\n")
    # IMF-fixdate, the one form a sender may generate.
    assert re.fullmatch(rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT", value)
    assert before <= email.utils.parsedate_to_datetime(value.decode()).timestamp() <= after
    assert rest == NOT_FOUND.partition(b"\r\n")[2]


@pytest.mark.parametrize(
    ("request_bytes", "body"),
    [(GET, PAGE), (HEAD, b"")],
    ids=["GET", "HEAD: the length, no body"],
)
def test_an_error_page_is_the_body_of_its_status(run_on_each_loop, request_bytes, body):
    pages = {502: (b"text/html; charset=utf-8", PAGE), 404: (b"text/plain", b"none\n")}
    got = run_on_each_loop(lambda: answer(request_bytes, error_pages=pages, **DOWN))
    assert got == (
        b"HTTP/1.1 502 Bad Gateway\r\n"
        b"proxy-status: edge;error=destination_unavailable\r\n"
        b"content-type: text/html; charset=utf-8\r\n"
        b"content-length: 21\r\nconnection: close\r\n\r\n" + body
    )


def test_a_status_without_a_page_keeps_the_bare_answer(run_on_each_loop):
    pages = {502: (b"text/html", PAGE)}
    got = run_on_each_loop(lambda: answer(GET, error_pages=pages, **NO_ROUTE))
    assert got == NOT_FOUND


def test_added_fields_follow_the_origins_table_first_then_the_route(run_on_each_loop):
    routes = [{"entries": [0], "add_response_headers": [(b"X-Route", b"api")]}]
    got = run_on_each_loop(lambda: answer(GET, add_response_headers=[HSTS, NOSNIFF], routes=routes))
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[-3:] == [
        b"strict-transport-security: max-age=63072000",
        b"x-content-type-options: nosniff",
        b"x-route: api",
    ]
    assert lines[0].startswith(b"HTTP/1.1 200 ") and body


@pytest.mark.parametrize("always", [False, True])
def test_always_puts_the_added_fields_on_the_proxys_answers(run_on_each_loop, always):
    got = run_on_each_loop(
        lambda: answer(
            GET,
            add_response_headers=[HSTS],
            add_response_headers_always=always,
            date_header=False,
            **DOWN,
        )
    )
    added = b"strict-transport-security: max-age=63072000\r\n"
    plain = error_bytes(502, "destination_unavailable")
    cut = plain.index(b"content-length")
    assert got == (plain[:cut] + added + plain[cut:] if always else plain)


@pytest.mark.parametrize(
    ("kw", "error", "message"),
    [
        ({"add_response_headers": [(b"Content-Length", b"1")]}, ValueError, "is managed"),
        ({"add_response_headers": [(b"connection", b"close")]}, ValueError, "is managed"),
        ({"add_response_headers": [(b"Proxy-Status", b"x")]}, ValueError, "written by the proxy"),
        ({"add_response_headers": [(b"date", b"x")]}, ValueError, "written by the proxy"),
        ({"add_response_headers": [(b"x-a", b"1\r\nset-cookie: a")]}, ValueError, "CR, LF or NUL"),
        ({"add_response_headers": [(b"x-a", b"1\x00")]}, ValueError, "CR, LF or NUL"),
        ({"add_response_headers": [(b"x a", b"1")]}, ValueError, "is not a field name"),
        ({"add_response_headers": [(b"x-a", b" 1")]}, ValueError, "whitespace"),
        ({"add_response_headers": [("x-a", "1")]}, TypeError, "bytes pairs"),
        ({"add_response_headers": {b"x-a": b"1"}}, TypeError, "bytes pairs"),
        (
            {"routes": [{"entries": [0], "add_response_headers": [(b"te", b"x")]}]},
            ValueError,
            r"routes\[0\]: add_response_headers: b'te' is managed",
        ),
        ({"error_pages": {401: (b"text/html", b"")}}, ValueError, "not a status the proxy"),
        ({"error_pages": {"502": (b"text/html", b"")}}, TypeError, "status codes"),
        ({"error_pages": {502: b"<h1/>"}}, TypeError, r"\(content_type, body\)"),
        ({"error_pages": {502: (b"text/html\r\nx: y", b"")}}, ValueError, "a control byte"),
        ({"error_pages": {502: (b"", b"")}}, ValueError, "is empty"),
        ({"error_pages": [(502, (b"text/html", b""))]}, TypeError, "must be a dict"),
        ({"add_request_headers": [(b"Host", b"a")]}, ValueError, "b'Host' is the proxy's own"),
        ({"add_request_headers": [(b"Content-Length", b"1")]}, ValueError, "is managed"),
        ({"add_request_headers": [(b"x_forwarded_for", b"a")]}, ValueError, "is managed"),
        ({"add_request_headers": [(b"via", b"a")]}, ValueError, "is managed"),
        ({"add_request_headers": [(b"x-a", b"1\r\nevil: 1")]}, ValueError, "CR, LF or NUL"),
        ({"add_request_headers": [(b"x-a", b"\x7f")]}, ValueError, "a control byte"),
        ({"add_request_headers": [(b"x a", b"1")]}, ValueError, "is not a field name"),
        ({"add_request_headers": [(b"x-a", b"1 ")]}, ValueError, "whitespace"),
        ({"add_request_headers": [("x-a", "1")]}, TypeError, "add_request_headers must be a"),
        ({"add_request_headers": {b"x-a": b"1"}}, TypeError, "add_request_headers must be a"),
    ],
)
def test_bad_settings_are_refused(kw, error, message):
    from pellix._native._edge import UpstreamTable

    with pytest.raises(error, match=message):
        UpstreamTable([b"o:1"], b"1.1 edge", b"http", **kw)


def test_a_refused_head_after_a_head_request_gets_its_page_body(run_on_each_loop):
    # The HEAD-ness of the exchange before does not carry over to the next.
    async def main():
        pages = {400: (b"text/plain", b"bad request\n")}
        async with Proxy(error_pages=pages) as proxy:
            client = await proxy.client()
            client.send(HEAD)
            first, _ = await client.read_response(head=True)
            client.send(b"GET /\x01 HTTP/1.1\r\nhost: x\r\n\r\n")
            second, _ = await client.read_to_end()
            return first, second

    first, second = run_on_each_loop(main)
    assert first.startswith(b"HTTP/1.1 200 ")
    assert second == (
        b"HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\n"
        b"content-length: 12\r\nconnection: close\r\n\r\nbad request\n"
    )


async def forwarded_head(request: bytes, **kw) -> bytes:
    """The head the origin received for `request`."""
    async with Proxy(**kw) as proxy:
        client = await proxy.client()
        client.send(request)
        await client.read_response()
        return bytes(proxy.origin.requests[0]).partition(b"\r\n\r\n")[0]


ADDED_REQUEST = [(b"X-Edge", b"on"), (b"X-Cluster", b"eu 1")]


@pytest.mark.parametrize(
    ("kw", "added"),
    [
        ({"add_request_headers": ADDED_REQUEST}, [b"x-edge: on", b"x-cluster: eu 1"]),
        (
            {
                "add_request_headers": ADDED_REQUEST,
                "routes": [{"entries": [0], "add_request_headers": [(b"X-Route", b"api")]}],
            },
            [b"x-edge: on", b"x-cluster: eu 1", b"x-route: api"],
        ),
        ({}, []),
    ],
    ids=["the table's", "the table's, then the route's", "none"],
)
def test_added_request_fields_follow_the_clients(run_on_each_loop, kw, added):
    request = b"GET /a HTTP/1.1\r\nhost: x\r\nAccept: */*\r\nX-Edge: client\r\n\r\n"
    lines = run_on_each_loop(lambda: forwarded_head(request, **kw)).split(b"\r\n")
    # The client's own fields stay, first; the forwarding fields come last.
    at = lines.index(b"x-edge: client")
    assert lines[at - 1 : at + 1 + len(added)] == [b"accept: */*", b"x-edge: client", *added]
    assert lines[at + 1 + len(added)].startswith(b"x-forwarded-for: ")
