"""Routes of the native table: which route takes a request (real sockets to
distinct origins), each route's header control byte for byte (driven
clients and origins), the refused configurations, and one group's origin
going down under load while the other group is served."""

from __future__ import annotations

import asyncio

import pytest

from pellix._native._edge import UpstreamTable
from rig import loopback
from rig.driven import Rig, feed, path  # noqa: F401
from rig.loopback import ONE_LOOP, SCHEME, VIA, Client, run_on_each_loop as run  # noqa: F401

# The exchange, not the transport, is what these scenarios test: one loop kind.
LOOP_KINDS = ONE_LOOP


NOT_FOUND = (
    b"HTTP/1.1 404 Not Found\r\nproxy-status: edge;error=destination_not_found\r\n"
    b"content-length: 0\r\nconnection: close\r\n\r\n"
)


class Routed(loopback.Fronted):
    """`count` loopback origins, each the entry of its index in one table
    with `routes`, `conns` connections to each, and a listener in front."""

    async def ask(self, raw: bytes) -> bytes:
        """Everything the proxy answers to one request before it closes."""
        client = await self.client()
        client.send(raw)
        data, how = await client.read_to_end()
        await loopback.close_writer(client.writer)
        assert how == "eof", (raw, data)
        return data


# ---- which route takes a request ----------------------------------------------

ROUTES = [
    {"name": b"api-v1", "host": b"api.example.com", "path": b"/v1", "entries": [0]},
    {"name": b"static", "host": b"api.example.com", "path": b"/static/", "entries": [1]},
    {"name": b"wild", "host": b"*.example.com", "entries": [2]},
    {"name": b"v6", "host": b"[::1]", "entries": [3]},
    {"name": b"health", "path": b"/health", "entries": [4]},
]

# (host field or None, target, the origin that answers, or None for 404)
MATCHES = [
    ("api.example.com", "/v1", 0),
    ("API.Example.COM:8443", "/v1/users", 0),  # case and port
    ("api.example.com", "/v1/", 0),
    ("api.example.com", "/v1?page=2", 0),
    ("api.example.com", "/v1x", 2),  # not at a segment boundary
    ("api.example.com", "/v1/../admin", 2),  # matched as /admin
    ("api.example.com", "/static/../v1/x", 0),  # matched as /v1/x, forwarded as sent
    ("api.example.com", "/static/./app.js", 1),
    ("api.example.com", "/static/%2e%2E/v1", 0),  # %2E is a dot
    ("api.example.com", "/v1/..%2fstatic/", 0),  # %2F is not a separator
    ("api.example.com", "/%76%31", 2),  # no other escape is decoded
    ("api.example.com", "/v1%2Fadmin", 2),  # %2F is no boundary
    ("api.example.com", "/static/app.js", 1),
    ("api.example.com", "/static", 2),  # a prefix ending in "/" as written
    ("a.b.example.com", "/", 2),
    ("WWW.EXAMPLE.COM:80", "/v1", 2),
    ("api.example.com.", "/v1", 0),  # one trailing dot: the same name
    ("api.example.com.:8443", "/static/", 1),
    ("a.example.com.", "/", 2),
    ("api.example.com..", "/v1", None),  # only one
    ("example.com", "/", None),  # the bare suffix is no match
    ("example.com.", "/", None),
    ("evil-example.com", "/", None),
    ("example.com", "/health/live", 4),
    ("[::1]:8080", "/", 3),
    ("[::1]", "/x", 3),
    ("[0:0::1]:80", "/", None),  # the literal as written
    ("[2001:db8::ffff:10.0.0.1]:8443", "/health", 4),
    ("other.test", "/healthz", None),
    ("other.test", "/x", None),
    (None, "/health", 4),  # HTTP/1.0 without a host
    (None, "/v1", None),
    ("", "/health/", 4),  # an empty host is no host
    ("", "/v1", None),
    (".", "/health", 4),
    ("a!$&'()*+,;=~_%41.example.com", "/", 2),  # every reg-name byte
]


def request_bytes(host: str | None, target: str) -> bytes:
    if host is None:
        return f"GET {target} HTTP/1.0\r\n\r\n".encode()
    return f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


def test_first_matching_route_serves(run):
    async def main():
        async with Routed(5, ROUTES) as proxy:
            for host, target, origin in MATCHES:
                data = await proxy.ask(request_bytes(host, target))
                if origin is None:
                    assert data == NOT_FOUND, (host, target, data)
                else:
                    head, _, body = data.partition(b"\r\n\r\n")
                    assert head.startswith(b"HTTP/1.1 200 OK"), (host, target, data)
                    assert body == b"%d" % origin, (host, target, data)
            for index, origin in enumerate(proxy.origins):
                expected = [(t, o) for _, t, o in MATCHES if o == index]
                assert [r.target.decode() for r in origin.requests] == [t for t, _ in expected]
            # An absolute-form target is refused by the head parser before
            # any route is looked at.
            data = await proxy.ask(
                b"GET http://api.example.com/v1 HTTP/1.1\r\nHost: api.example.com\r\n\r\n"
            )
            assert data.startswith(b"HTTP/1.1 400 Bad Request\r\n")

    run(main)


# Requests routes cannot take: not a host (RFC 3986 section 3.2.2, with an
# optional port), or a path whose dot-segments climb above the root. They
# get the answer of any other bad request, before any route is looked at.
REFUSED_REQUESTS = [
    ("evil.com/.example.com", "/"),
    ("evil.com .example.com", "/"),
    ("evil.com\\.example.com", "/"),
    ("evil.com?.example.com", "/"),
    ("user@api.example.com", "/v1"),
    ("api.example.com:80:80", "/v1"),
    ("api.example.com:x", "/v1"),
    ("api.example.com%2", "/v1"),
    ("b\u00fccher.example.com", "/"),
    ("[::1", "/"),
    ("[::1]x", "/"),
    ("[::1]:80x", "/"),
    ("[::1%25lo]:80", "/"),
    ("[::g]", "/"),
    ("::1", "/"),
    ("api.example.com", "/../v1"),
    ("api.example.com", "/v1/../../v1"),
    ("api.example.com", "/%2e%2e/v1"),
    ("api.example.com", "/static/.%2E/..?x"),
    ("api.example.com", "http://api.example.com/v1"),  # absolute-form: the head parser's
    (None, "/.."),
]
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\n"


def request_head_bytes(host: str, target: str, *extra: bytes) -> bytes:
    return (
        b"GET "
        + target.encode()
        + b" HTTP/1.1\r\nHost: "
        + host.encode("utf-8")
        + b"\r\n"
        + b"".join(extra)
        + b"\r\n"
    )


def test_refused_before_routing(run):
    async def main():
        async with Routed(5, ROUTES) as proxy:
            plain = await proxy.ask(b"GET / HTTP/1.1\r\n\r\n")  # no host: a bad request
            assert plain.startswith(BAD_REQUEST)
            for host, target in REFUSED_REQUESTS:
                raw = (
                    request_bytes(None, target)
                    if host is None
                    else request_head_bytes(host, target)
                )
                assert await proxy.ask(raw) == plain, (host, target)
                # A chunked request is refused at its head: the client is
                # not left sending a body that no route will take.
                if host is not None:
                    raw = request_head_bytes(host, target, b"Transfer-Encoding: chunked\r\n")
                    assert await proxy.ask(raw) == plain, (host, target)
            assert [o.requests for o in proxy.origins] == [[]] * 5

    run(main)


def test_chunked_request_is_routed_by_its_key():
    async def main():
        async with Routed(5, ROUTES) as proxy:
            data = await proxy.ask(
                request_head_bytes(
                    "api.example.com.",
                    "/static/../v1/x",
                    b"Transfer-Encoding: chunked\r\n",
                    b"Connection: close\r\n",
                )
                + b"3\r\nabc\r\n0\r\n\r\n"
            )
            assert data.endswith(b"\r\n\r\n0"), data
            (request,) = proxy.origins[0].requests
            assert (request.target, request.body) == (b"/static/../v1/x", b"abc")
            # A chunked request no route takes is answered at its head too.
            data = await proxy.ask(
                request_head_bytes("other.test", "/x", b"Transfer-Encoding: chunked\r\n")
            )
            assert data == NOT_FOUND

    loopback.run(main)


# (host, target, the route's entry, or "400"); fed whole, byte by byte and
# at every split into two pieces, through both receive paths.
SPLIT_CASES = [
    ("evil.com/.example.com", "/v1", "400"),
    ("api.example.com", "/v1/../..", "400"),
    ("api.example.com.", "/static/x", 1),
    ("API.example.com.:1", "/static/../v1", 0),
    ("a.example.com", "/%2E/v1", 2),
]


@pytest.mark.parametrize(("host", "target", "expected"), SPLIT_CASES)
def test_route_key_whatever_the_read_boundaries(host, target, expected, path):
    raw = request_head_bytes(host, target)
    pieces = [[raw], [raw[i : i + 1] for i in range(len(raw))]]
    pieces += [[raw[:i], raw[i:]] for i in range(1, len(raw))]
    outcomes = set()
    for parts in pieces:
        rig = Rig(origins=0, entries=5, routes=ROUTES)
        origins = [rig.add_origin(i) for i in range(5)]
        client, seen = rig.client()
        for part in parts:
            feed(client, part, path)
        got = [i for i, origin in enumerate(origins) if origin.data]
        outcomes.add(("400" if seen.data.startswith(BAD_REQUEST) else None, tuple(got)))
        if got:
            # Forwarded as it came: the target and the host are the client's.
            assert origins[got[0]].data.startswith(b"GET " + target.encode() + b" HTTP/1.1\r\n")
    assert outcomes == {("400", ()) if expected == "400" else (None, (expected,))}


def test_without_routes_the_request_is_forwarded_as_before():
    rig = Rig(origins=1, entries=1)
    client, seen = rig.client()
    feed(client, request_head_bytes("evil.com/.example.com", "/a/../../x"), "data_received")
    assert rig.origin_bytes().startswith(b"GET /a/../../x HTTP/1.1\r\nhost: origin0\r\n")
    assert b"x-forwarded-host: evil.com/.example.com\r\n" in rig.origin_bytes()
    assert seen.data == b""


@pytest.mark.parametrize(
    ("routes", "expected"),
    [
        # A catch-all first takes every request; after the others, only the rest.
        ([{"entries": [0]}, {"host": b"app.test", "entries": [1]}], [b"0", b"0"]),
        ([{"host": b"app.test", "entries": [1]}, {"entries": [0]}], [b"1", b"0"]),
    ],
)
def test_catch_all_order(routes, expected):
    async def main():
        async with Routed(2, routes) as proxy:
            got = []
            for host in ("app.test", "other.test"):
                data = await proxy.ask(request_bytes(host, "/"))
                got.append(data.partition(b"\r\n\r\n")[2])
            assert got == expected

    loopback.run(main)


def test_not_found_is_an_error_answer_after_which_the_client_is_closed():
    async def main():
        async with Routed(1, [{"host": b"app.test", "entries": [0]}]) as proxy:
            client = await proxy.client()
            client.send(
                request_bytes("app.test", "/").replace(b"Connection: close\r\n", b"")
                + request_bytes("nope.test", "/").replace(b"Connection: close\r\n", b"")
                + request_bytes("app.test", "/")
            )
            data, how = await client.read_to_end()
            await loopback.close_writer(client.writer)
            first = b"HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\n0"
            assert (data, how) == (first + NOT_FOUND, "eof")
            assert len(proxy.origins[0].requests) == 1

    loopback.run(main)


# ---- header control, byte for byte ----------------------------------------------

CONTROL = [
    {
        "host": b"api.example.com",
        "entries": [0],
        "preserve_host": True,
        "add_request_headers": [(b"X-Api-Version", b"1"), (b"cookie", b"fixed=1")],
        "remove_request_headers": [b"Cookie", b"x-user-id"],
        "remove_response_headers": [b"Server", b"x-powered-by"],
    },
    {"entries": [1]},
]

CLIENT_REQUEST = (
    b"GET /v1/x?y HTTP/1.1\r\nHost: API.example.com:8443\r\nAccept: */*\r\n"
    b"Cookie: a=b\r\nX_User_Id: 7\r\nUser-Agent: t\r\n\r\n"
)


def forwarded_head(host: bytes, client_host: bytes, target: bytes, fields: bytes) -> bytes:
    return (
        b"GET "
        + target
        + b" HTTP/1.1\r\nhost: "
        + host
        + b"\r\n"
        + fields
        + b"x-forwarded-for: 10.1.2.3\r\nx-forwarded-proto: http\r\n"
        + b"x-forwarded-host: "
        + client_host
        + b"\r\n"
        + b'forwarded: for="10.1.2.3"; proto=http; host="'
        + client_host
        + b'"\r\n'
        + b"via: pellix\r\n\r\n"
    )


@pytest.mark.parametrize("path", ["data_received", "buffer_updated"])
def test_header_control_of_a_route(path):
    rig = Rig(origins=0, entries=2, routes=CONTROL)
    first, second = rig.add_origin(0), rig.add_origin(1)
    client, seen = rig.client()
    feed(client, CLIENT_REQUEST, path)
    # The client's host as it came; cookie and x-user-id (also as
    # x_user_id) gone; the added fields after the client's, so that cookie
    # is replaced by the fixed value.
    assert first.data == forwarded_head(
        b"API.example.com:8443",
        b"API.example.com:8443",
        b"/v1/x?y",
        b"accept: */*\r\nuser-agent: t\r\nx-api-version: 1\r\ncookie: fixed=1\r\n",
    )
    conn = rig.origins[0][0]
    conn.data_received(
        b"HTTP/1.1 200 OK\r\nServer: o\r\nContent-Length: 2\r\n"
        b"X-Powered-By: p\r\nx-powered-by: q\r\nX-Kept: k\r\n\r\nok"
    )
    assert seen.data == b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nx-kept: k\r\n\r\nok"

    # The other route has no header control: the entry's authority, every
    # field, every response field.
    feed(client, CLIENT_REQUEST.replace(b"API.example.com:8443", b"b.test"), path)
    assert second.data == forwarded_head(
        b"origin1",
        b"b.test",
        b"/v1/x?y",
        b"accept: */*\r\ncookie: a=b\r\nx_user_id: 7\r\nuser-agent: t\r\n",
    )
    rig.origins[1][0].data_received(b"HTTP/1.1 200 OK\r\nServer: o\r\nContent-Length: 0\r\n\r\n")
    assert seen.data.endswith(b"HTTP/1.1 200 OK\r\nserver: o\r\ncontent-length: 0\r\n\r\n")


def test_preserve_host_without_a_client_host_sends_the_authority():
    rig = Rig(origins=1, entries=1, routes=[{"entries": [0], "preserve_host": True}])
    client, _ = rig.client()
    feed(client, b"GET / HTTP/1.0\r\n\r\n", "data_received")
    assert rig.origin_bytes().startswith(b"GET / HTTP/1.1\r\nhost: origin0\r\n")


# ---- refused configurations ----------------------------------------------------

OK = {"entries": [0]}
REFUSED = [
    ([], ValueError, "routes is empty: give None for no routes"),
    (b"x", TypeError, "routes must be a sequence of dicts, or None"),
    ([[0]], TypeError, "routes[0]: a route must be a dict"),
    ([OK, {"entries": [0], "hots": b"a"}], ValueError, "routes[1]: unknown key 'hots'"),
    ([{}], ValueError, "routes[0]: entries is missing: a route needs an entry"),
    ([{"entries": []}], ValueError, "routes[0]: entries is empty: a route needs an entry"),
    (
        [{"entries": [2]}],
        ValueError,
        "routes[0]: entry 2 is out of range (the table has 2 entries)",
    ),
    (
        [{"entries": [-1]}],
        ValueError,
        "routes[0]: entry -1 is out of range (the table has 2 entries)",
    ),
    ([{"entries": [True]}], TypeError, "routes[0]: entries must be ints"),
    ([{"entries": [0], "host": "a.test"}], TypeError, "routes[0]: host must be bytes or None"),
    ([{"entries": [0], "host": b""}], ValueError, "routes[0]: host b'': use None for any host"),
    ([{"entries": [0], "host": b"*"}], ValueError, "routes[0]: host b'*': use None for any host"),
    (
        [{"entries": [0], "host": b"a.test:80"}],
        ValueError,
        "routes[0]: host b'a.test:80': leave out the port (hosts are matched without it)",
    ),
    (
        [{"entries": [0], "host": b"[::1"}],
        ValueError,
        "routes[0]: host b'[::1': not an [IPv6] literal",
    ),
    (
        [{"entries": [0], "host": b"a..test"}],
        ValueError,
        "routes[0]: host b'a..test': expected a name like b'api.example.com', a wildcard like "
        "b'*.example.com', an [IPv6] literal, or None for any host",
    ),
    (
        [{"entries": [0], "host": b"*.*.test"}],
        ValueError,
        "routes[0]: host b'*.*.test': expected a name like b'api.example.com', a wildcard like "
        "b'*.example.com', an [IPv6] literal, or None for any host",
    ),
    ([{"entries": [0], "path": b"api"}], ValueError, "routes[0]: path b'api' must start with '/'"),
    (
        [{"entries": [0], "path": b"/a?b"}],
        ValueError,
        "routes[0]: path b'/a?b': visible ASCII only, without '?' or '#'",
    ),
    (
        [{"entries": [0], "path": b"/a b"}],
        ValueError,
        "routes[0]: path b'/a b': visible ASCII only, without '?' or '#'",
    ),
    *[
        (
            [{"entries": [0], "path": path}],
            ValueError,
            f"routes[0]: path {path!r}: no '.' or '..' segments and no %2E (requests are matched "
            f"with them resolved)",
        )
        for path in (b"/a/../b", b"/.", b"/a/./", b"/v1%2e0", b"/%2E")
    ],
    ([{"entries": [0], "preserve_host": 1}], TypeError, "routes[0]: preserve_host must be a bool"),
    (
        [{"entries": [0], "add_request_headers": [(b"a b", b"1")]}],
        ValueError,
        "routes[0]: add_request_headers: b'a b' is not a field name "
        "(letters, digits and !#$%&'*+-.^_`|~)",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"x", b"1\r\nevil: 1")]}],
        ValueError,
        "routes[0]: add_request_headers: the value of b'x' holds CR or LF",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"x", b"a\x00")]}],
        ValueError,
        "routes[0]: add_request_headers: the value of b'x' holds a control byte",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"x", b" a")]}],
        ValueError,
        "routes[0]: add_request_headers: the value of b'x' starts or ends with whitespace",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"x",)]}],
        TypeError,
        "routes[0]: add_request_headers must be a list of (name, value) pairs",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"x", "1")]}],
        TypeError,
        "routes[0]: add_request_headers: the value of b'x' must be bytes",
    ),
    (
        [{"entries": [0], "add_request_headers": [(b"Host", b"a")]}],
        ValueError,
        "routes[0]: add_request_headers: host is the proxy's own; set preserve_host to forward "
        "the client's",
    ),
    (
        [{"entries": [0], "remove_request_headers": [b"X_Forwarded_For"]}],
        ValueError,
        "routes[0]: remove_request_headers: b'X_Forwarded_For' is managed by the proxy and "
        "cannot be added or removed",
    ),
    (
        [{"entries": [0], "remove_response_headers": [b"transfer-encoding"]}],
        ValueError,
        "routes[0]: remove_response_headers: b'transfer-encoding' is managed by the proxy and "
        "cannot be added or removed",
    ),
    (
        [{"entries": [0], "remove_response_headers": b"server"}],
        TypeError,
        "routes[0]: remove_response_headers must be a list",
    ),
    (
        [{"entries": [0], "remove_request_headers": ["cookie"]}],
        TypeError,
        "routes[0]: remove_request_headers: field names must be bytes",
    ),
]


@pytest.mark.parametrize(("routes", "error", "message"), REFUSED)
def test_refused_routes(routes, error, message):
    with pytest.raises(error) as caught:
        UpstreamTable([b"a:1", b"b:1"], b"1.1 edge", b"http", routes=routes)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "name",
    sorted(
        {
            "te",
            "via",
            "host",
            "trailer",
            "upgrade",
            "forwarded",
            "connection",
            "keep-alive",
            "content-length",
            "x-forwarded-for",
            "x-forwarded-host",
            "transfer-encoding",
            "x-forwarded-proto",
            "proxy-authenticate",
            "proxy-authorization",
        }
    ),
)
def test_every_managed_field_is_refused_in_both_spellings(name):
    from pellix.edge.config import MANAGED_FIELDS

    assert name in MANAGED_FIELDS
    for spelling in (name, name.upper().replace("-", "_")):
        for key in ("remove_request_headers", "remove_response_headers"):
            with pytest.raises(ValueError):
                UpstreamTable(
                    [b"a:1"],
                    b"1.1 edge",
                    b"http",
                    routes=[{"entries": [0], key: [spelling.encode()]}],
                )
        with pytest.raises(ValueError):
            UpstreamTable(
                [b"a:1"],
                b"1.1 edge",
                b"http",
                routes=[{"entries": [0], "add_request_headers": [(spelling.encode(), b"1")]}],
            )


def test_accepted_routes_and_none():
    UpstreamTable([b"a:1"], b"1.1 edge", b"http", routes=None).close()
    UpstreamTable(
        [b"a:1", b"b:1"],
        b"1.1 edge",
        b"http",
        routes=[
            {
                "name": b"n",
                "host": b"*.Example.com",
                "path": b"/a/",
                "entries": [1, 0],
                "preserve_host": False,
                "add_request_headers": [(b"x-a", b"b\tc")],
                "remove_request_headers": [b"cookie"],
                "remove_response_headers": [b"server"],
            },
            {"host": b"[2001:db8::1]", "entries": (0,)},
            {"host": None, "path": None, "entries": [0], "add_request_headers": None},
        ],
    ).close()


# ---- two groups under load ----------------------------------------------------


def test_one_group_down_leaves_the_other_served(run):
    """Clients of two routes share the proxy; the second route's only origin
    goes away mid-load. Every request of the first route is answered by its
    own origins with 200; the second route's clients get errors only."""
    routes = [{"host": b"a.test", "entries": [0, 1]}, {"host": b"b.test", "entries": [2]}]
    rounds, per_group = 40, 8

    async def user(proxy: Routed, host: str, results: list, down: asyncio.Event):
        client = await proxy.client()
        for n in range(rounds):
            if n == rounds // 4 and host == "b.test":
                down.set()
            raw = f"GET /{n} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
            client.send(raw)
            got = await client.read_responses(1)
            if got and got[0].status == 200 and b"connection: close" not in got[0].head.lower():
                results.append((got[0].status, got[0].body))
                continue
            results.append((got[0].status, got[0].body) if got else (0, b""))
            client.close()
            client = await proxy.client()
            await asyncio.sleep(0)
        client.close()

    async def main():
        async with Routed(3, routes, conns=2) as proxy:
            down = asyncio.Event()

            async def take_down():
                await down.wait()
                await proxy.origins[2].close()

            a_results: list = []
            b_results: list = []
            users = [user(proxy, "a.test", a_results, down) for _ in range(per_group)]
            users += [user(proxy, "b.test", b_results, down) for _ in range(per_group)]
            await asyncio.gather(take_down(), *users)
            assert len(a_results) == rounds * per_group
            assert {status for status, _ in a_results} == {200}
            assert {body for _, body in a_results} == {b"0", b"1"}
            assert any(status != 200 for status, _ in b_results)
            assert {status for status, _ in b_results} <= {200, 502}
            assert all(body == b"2" for status, body in b_results if status == 200)

    run(main)
