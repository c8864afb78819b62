"""request_headers(): the forwarded header list of the interpreter path."""

from __future__ import annotations

import sys

import pytest
from hypothesis import given, settings, strategies as st

from pellix._native._edge import request_headers

MANAGED = {
    b"te",
    b"via",
    b"host",
    b"trailer",
    b"upgrade",
    b"forwarded",
    b"connection",
    b"keep-alive",
    b"content-length",
    b"x-forwarded-for",
    b"x-forwarded-host",
    b"transfer-encoding",
    b"x-forwarded-proto",
    b"proxy-authenticate",
    b"proxy-authorization",
}

WORKED_INBOUND = [
    (b"host", b"web1"),
    (b"accept", b"*/*"),
    (b"connection", b"keep-alive, x-debug"),
    (b"x-debug", b"1"),
    (b"via", b"1.0 gw"),
    (b"x-forwarded-for", b"10.9.9.9"),
    (b"Accept-Language", b"en"),
]


def distinct(data: bytes) -> bytes:
    """A fresh bytes object (not shared with constants or caches)."""
    return bytes(bytearray(data))


def call(inbound=(), client=None, scheme=b"https", via=b"1.1 proxy1"):
    return request_headers(inbound, client=client, scheme=scheme, via=via)


# ---- the result ------------------------------------------------------------


def test_worked_example():
    assert call(WORKED_INBOUND, client="10.0.0.7") == [
        (b"accept", b"*/*"),
        (b"Accept-Language", b"en"),
        (b"x-forwarded-for", b"10.0.0.7"),
        (b"x-forwarded-proto", b"https"),
        (b"x-forwarded-host", b"web1"),
        (b"forwarded", b'for="10.0.0.7"; proto=https; host="web1"'),
        (b"via", b"1.0 gw, 1.1 proxy1"),
    ]


def test_worked_example_without_client():
    assert call(WORKED_INBOUND, client=None) == [
        (b"accept", b"*/*"),
        (b"Accept-Language", b"en"),
        (b"x-forwarded-proto", b"https"),
        (b"x-forwarded-host", b"web1"),
        (b"forwarded", b'proto=https; host="web1"'),
        (b"via", b"1.0 gw, 1.1 proxy1"),
    ]


def test_kept_pairs_are_the_callers_objects():
    name = distinct(b"x-trace")
    value = distinct(b"abc")
    inbound = [[name, value], (b"host", b"h")]
    result = call(inbound, client="1.2.3.4")
    assert type(result) is list
    assert all(type(pair) is tuple and len(pair) == 2 for pair in result)
    assert result[0][0] is name and result[0][1] is value
    host_value = inbound[1][1]
    assert [v for n, v in result if n == b"x-forwarded-host"][0] is host_value


@pytest.mark.parametrize(
    ("inbound", "client", "expected"),
    [
        pytest.param(
            [],
            "10.0.0.7",
            [
                (b"x-forwarded-for", b"10.0.0.7"),
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b'for="10.0.0.7"; proto=https'),
                (b"via", b"1.1 proxy1"),
            ],
            id="empty-with-client",
        ),
        pytest.param(
            [],
            None,
            [
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.1 proxy1"),
            ],
            id="empty-without-client",
        ),
        pytest.param(
            [(b"host", b"a"), (b"host", b"b")],
            None,
            [
                (b"x-forwarded-proto", b"https"),
                (b"x-forwarded-host", b"b"),
                (b"forwarded", b'proto=https; host="b"'),
                (b"via", b"1.1 proxy1"),
            ],
            id="last-host-wins",
        ),
        pytest.param(
            [(b"Host", b"a")],
            None,
            [
                (b"Host", b"a"),
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.1 proxy1"),
            ],
            id="capitalised-host-is-ordinary",
        ),
        pytest.param(
            [(b"host", b'we"b\\1')],
            None,
            [
                (b"x-forwarded-proto", b"https"),
                (b"x-forwarded-host", b'we"b\\1'),
                (b"forwarded", b'proto=https; host="we\\"b\\\\1"'),
                (b"via", b"1.1 proxy1"),
            ],
            id="host-quoted-in-forwarded-only",
        ),
        pytest.param(
            [(b"via", b"1.0 a"), (b"x", b"1"), (b"via", b"1.1 b")],
            None,
            [
                (b"x", b"1"),
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.0 a, 1.1 b, 1.1 proxy1"),
            ],
            id="via-chain-in-order",
        ),
        pytest.param(
            [(name, b"v") for name in sorted(MANAGED - {b"host", b"via", b"connection"})],
            None,
            [
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.1 proxy1"),
            ],
            id="managed-fields-dropped",
        ),
        pytest.param(
            [(name.replace(b"-", b"_"), b"v") for name in sorted(MANAGED) if b"-" in name]
            + [(b"x-forwarded_for", b"v"), (b"X_Forwarded_For", b"kept"), (b"x_a", b"kept")],
            None,
            [
                (b"X_Forwarded_For", b"kept"),
                (b"x_a", b"kept"),
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.1 proxy1"),
            ],
            id="underscore-spellings-dropped",  # names arrive lowercase; others are ordinary
        ),
        pytest.param(
            [(b"accept", b""), (b"x-empty", b"")],
            None,
            [
                (b"accept", b""),
                (b"x-empty", b""),
                (b"x-forwarded-proto", b"https"),
                (b"forwarded", b"proto=https"),
                (b"via", b"1.1 proxy1"),
            ],
            id="empty-values-kept",
        ),
    ],
)
def test_result_tables(inbound, client, expected):
    assert call(inbound, client=client) == expected


@pytest.mark.parametrize(
    ("connection_values", "kept"),
    [
        # Every Connection field's options are honoured, not only the last one's.
        ([b"x-a", b"x-b"], [b"x-c", b"X-A", b"close"]),
        ([b"x-b", b"x-a"], [b"x-c", b"X-A", b"close"]),
        ([b"x-a", b"x-b", b"x-c"], [b"X-A", b"close"]),
        ([b"X-A,  x-c ,,"], [b"x-b", b"X-A", b"close"]),
        # "close" and "keep-alive" are connection options, never field names.
        ([b"close, keep-alive"], [b"x-a", b"x-b", b"x-c", b"X-A", b"close"]),
        ([b"x-a", b""], [b"x-b", b"x-c", b"X-A", b"close"]),
        ([b'"x-a"'], [b"x-a", b"x-b", b"x-c", b"X-A", b"close"]),
    ],
)
def test_connection_listed_fields_removed(connection_values, kept):
    inbound = [(b"x-a", b"1"), (b"x-b", b"2"), (b"x-c", b"3"), (b"X-A", b"4"), (b"close", b"5")]
    # Connection fields both before and after the fields they name.
    inbound = [(b"connection", connection_values[0]), *inbound]
    inbound += [(b"connection", v) for v in connection_values[1:]]
    names = [n for n, _ in call(inbound)[:-3]]
    expected = [n for n in [b"x-a", b"x-b", b"x-c", b"X-A", b"close"] if n in kept]
    assert names == expected


@pytest.mark.parametrize(
    ("client", "xff", "forwarded_for"),
    [
        ("10.0.0.7", b"10.0.0.7", b'"10.0.0.7"'),
        ("2001:db8::1", b"2001:db8::1", b'"[2001:db8::1]"'),  # RFC 7239 section 6
        ('fe80::"1', b'fe80::"1', b'"[fe80::\\"1]"'),
        ("::ffff:192.0.2.1", b"::ffff:192.0.2.1", b'"[::ffff:192.0.2.1]"'),
        ('a"b\\c', b'a"b\\c', b'"a\\"b\\\\c"'),
        ("_hidden", b"_hidden", b'"_hidden"'),
        ("caf\u00e9", b"caf\xe9", b'"caf\xe9"'),
        ("", b"", b'""'),
    ],
)
def test_client_text(client, xff, forwarded_for):
    result = dict(call([], client=client))
    assert result[b"x-forwarded-for"] == xff
    assert result[b"forwarded"] == b"for=" + forwarded_for + b"; proto=https"


def test_empty_scheme():
    result = call([], scheme=b"")
    assert result[0] == (b"x-forwarded-proto", b"")
    assert result[1] == (b"forwarded", b"proto=")


def test_subclasses_accepted():
    class B(bytes):
        pass

    class S(str):
        pass

    name, value = B(b"x-a"), B(b"1")
    result = request_headers(
        [(name, value), (B(b"host"), B(b"h"))],
        client=S("1.2.3.4"),
        scheme=B(b"http"),
        via=B(b"1.1 p"),
    )
    assert result[0][0] is name and result[0][1] is value
    assert result[1:] == [
        (b"x-forwarded-for", b"1.2.3.4"),
        (b"x-forwarded-proto", b"http"),
        (b"x-forwarded-host", b"h"),
        (b"forwarded", b'for="1.2.3.4"; proto=http; host="h"'),
        (b"via", b"1.1 p"),
    ]


@pytest.mark.parametrize(
    "inbound",
    [
        pytest.param(lambda: ((b"x", b"1") for _ in range(2)), id="generator"),
        pytest.param(lambda: ([b"x", b"1"], [b"x", b"1"]), id="tuple-of-lists"),
        pytest.param(lambda: {b"x": b"1"}.items(), id="dict-items"),
        pytest.param(lambda: [iter((b"x", b"1"))], id="iterator-item"),
    ],
)
def test_any_iterable_of_pairs(inbound):
    result = call(inbound())
    assert result[0] == (b"x", b"1")
    assert result[-3:] == [
        (b"x-forwarded-proto", b"https"),
        (b"forwarded", b"proto=https"),
        (b"via", b"1.1 proxy1"),
    ]


# ---- argument and item errors ---------------------------------------------------

GOOD = {"client": None, "scheme": b"https", "via": b"v"}
MISSING = object()


def kw(**changes):
    merged = {**GOOD, **changes}
    return {k: v for k, v in merged.items() if v is not MISSING}


ERROR_CASES = [
    # (positional args, keywords, exception, message); several break more than
    # one rule, to show which check comes first.
    ((), kw(), TypeError, "request_headers() takes exactly one positional argument"),
    (([], []), kw(bogus=1), TypeError, "request_headers() takes exactly one positional argument"),
    (
        ([],),
        kw(Client=None),
        TypeError,
        "request_headers() got an unexpected keyword argument 'Client'",
    ),
    (
        ([],),
        {"bogus": 1},
        TypeError,
        "request_headers() got an unexpected keyword argument 'bogus'",
    ),
    (([],), {}, TypeError, "request_headers() requires client, scheme and via"),
    (([],), kw(client=MISSING), TypeError, "request_headers() requires client, scheme and via"),
    (
        ([],),
        kw(via=MISSING, scheme="s"),
        TypeError,
        "request_headers() requires client, scheme and via",
    ),
    (([],), kw(scheme="https"), TypeError, "scheme and via must be bytes"),
    (([],), kw(via=bytearray(b"v"), client=1), TypeError, "scheme and via must be bytes"),
    (([],), kw(scheme=b"ht\ntp", client=1), ValueError, "invalid scheme or via field value"),
    (([],), kw(via=b"v\x7f"), ValueError, "invalid scheme or via field value"),
    ((5,), kw(client=b"1.2.3.4"), TypeError, "client must be str or None"),
    ((5,), kw(client="1.2.3.4\r\n"), ValueError, "invalid client field value"),
    ((5,), kw(client="\x00"), ValueError, "invalid client field value"),
    ((5,), kw(), TypeError, "inbound headers must be a sequence"),
    (([(b"a", b"1"), 7],), kw(), TypeError, "each header must be a (name, value) pair"),
    (([(b"a", b"1", b"2")],), kw(), ValueError, "each header must be a (name, value) pair"),
    (([(b"a",)],), kw(), ValueError, "each header must be a (name, value) pair"),
    (([b"ab"],), kw(), TypeError, "header names and values must be bytes"),
    (([("a", b"1")],), kw(), TypeError, "header names and values must be bytes"),
    (([(b"a", "1")],), kw(), TypeError, "header names and values must be bytes"),
    (([(bytearray(b"a"), b"1")],), kw(), TypeError, "header names and values must be bytes"),
    (([(b"a b", b"1")],), kw(), ValueError, "invalid header name or value"),
    (([(b"", b"1")],), kw(), ValueError, "invalid header name or value"),
    (([(b"a\x00", b"1")],), kw(), ValueError, "invalid header name or value"),
    (([(b"host:", b"1")],), kw(), ValueError, "invalid header name or value"),
    (([(b"a", b"1\r\n")],), kw(), ValueError, "invalid header name or value"),
    (
        ([(b"host", b"a"), (b"connection", b"x"), (b"via", b"v"), (b"k", b"1"), (b"a", b"\x00")],),
        kw(),
        ValueError,
        "invalid header name or value",
    ),
]


@pytest.mark.parametrize(("args", "kwargs", "exc", "message"), ERROR_CASES)
def test_errors_and_their_order(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        request_headers(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is exc


def test_client_outside_latin1_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        call([], client="caf\u20ac")


class Boom(Exception):
    pass


def raising_after(n, item=(b"x", b"1")):
    for _ in range(n):
        yield item
    raise Boom("midway")


@pytest.mark.parametrize(
    "make_inbound",
    [
        pytest.param(lambda: raising_after(2), id="inbound-iterator"),
        pytest.param(lambda: [(b"host", b"h"), raising_after(1, b"x")], id="item-iterator"),
        pytest.param(lambda: [(b"host", b"h"), raising_after(0)], id="item-iterator-at-once"),
    ],
)
def test_iterator_errors_propagate(make_inbound):
    with pytest.raises(Boom, match="midway"):
        call(make_inbound())


def test_item_that_empties_the_inbound_list():
    inbound = []

    def sneaky():
        inbound.clear()
        yield b"x-b"
        yield b"2"

    inbound.extend([(b"x-a", b"1"), sneaky(), (b"x-c", b"3"), (b"x-d", b"4")])
    names = [n for n, _ in call(inbound)]
    assert names == [b"x-a", b"x-b", b"x-forwarded-proto", b"forwarded", b"via"]


# ---- references --------------------------------------------------------------


def build_inputs(pairs_as=tuple):
    pairs = [
        (distinct(b"host"), distinct(b'we"b')),
        (distinct(b"connection"), distinct(b"x-debug, close")),
        (distinct(b"x-debug"), distinct(b"1")),
        (distinct(b"via"), distinct(b"1.0 gw")),
        (distinct(b"te"), distinct(b"trailers")),
        (distinct(b"accept"), distinct(b"*/*")),
    ]
    inbound = [pairs_as(p) for p in pairs]
    objects = [inbound, *inbound, *(o for p in pairs for o in p)]
    return inbound, objects


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("pairs_as", [tuple, list])
def test_no_reference_leak_on_success(pairs_as):
    inbound, objects = build_inputs(pairs_as)
    client, scheme, via = fresh_str("10.0.0.7"), distinct(b"https"), distinct(b"1.1 p")
    objects += [client, scheme, via]
    before = refcounts(objects)
    for _ in range(3):
        result = request_headers(inbound, client=client, scheme=scheme, via=via)
        assert [n for n, _ in result] == [
            b"accept",
            b"x-forwarded-for",
            b"x-forwarded-proto",
            b"x-forwarded-host",
            b"forwarded",
            b"via",
        ]
        del result
    assert refcounts(objects) == before


def fresh_str(text: str) -> str:
    return "".join([text, "!"])[:-1]


LEAK_ERRORS = [
    pytest.param(lambda inbound: [*inbound, 7], {}, id="bad-item-late"),
    pytest.param(
        lambda inbound: [*inbound, (distinct(b"a"), distinct(b"b"), distinct(b"c"))],
        {},
        id="three-items-late",
    ),
    pytest.param(
        lambda inbound: [*inbound, (fresh_str("ab"), distinct(b"b"))], {}, id="str-name-late"
    ),
    pytest.param(
        lambda inbound: [*inbound, [distinct(b"ab"), fresh_str("cd")]], {}, id="str-value-late"
    ),
    pytest.param(
        lambda inbound: [*inbound, (distinct(b"a b"), distinct(b"b"))], {}, id="bad-name-late"
    ),
    pytest.param(
        lambda inbound: [*inbound, [distinct(b"ab"), distinct(b"\n")]], {}, id="bad-value-late"
    ),
    pytest.param(lambda inbound: [*inbound, raising_after(0)], {}, id="item-raises"),
    pytest.param(lambda inbound: raising_after(2), {}, id="inbound-raises"),
    pytest.param(
        lambda inbound: [*inbound], {"client": fresh_str("caf\u20ac")}, id="encoding-error"
    ),
    pytest.param(lambda inbound: [*inbound], {"client": fresh_str("a\nb")}, id="bad-client"),
    pytest.param(lambda inbound: [*inbound], {"client": 5}, id="client-type"),
    pytest.param(lambda inbound: [*inbound], {"scheme": distinct(b"\n")}, id="bad-scheme"),
    pytest.param(lambda inbound: [*inbound], {"extra": 1}, id="extra-keyword"),
    pytest.param(lambda inbound: 5, {}, id="not-iterable"),
]


def reachable(outer):
    """The outer argument, its items and their elements (lists and tuples)."""
    found = [outer]
    if isinstance(outer, (list, tuple)):
        for item in outer:
            found.append(item)
            if isinstance(item, (list, tuple)):
                found.extend(item)
    return found


@pytest.mark.parametrize(("make_inbound", "changes"), LEAK_ERRORS)
def test_no_reference_leak_on_error(make_inbound, changes):
    inbound, _ = build_inputs()
    outer = make_inbound(inbound)
    kwargs = {
        "client": fresh_str("1.2.3.4"),
        "scheme": distinct(b"http"),
        "via": distinct(b"1.1 p"),
        **changes,
    }
    objects = [*reachable(outer), *kwargs.values()]
    before = refcounts(objects)
    try:
        request_headers(outer, **kwargs)
    except Exception:
        pass
    else:
        pytest.fail("no error raised")
    assert refcounts(objects) == before


# ---- property: agrees with a plain model on arbitrary input ---------------------

TCHAR = set(b"!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")


def field_value_ok(value: bytes) -> bool:
    return all(b == 0x09 or 0x20 <= b <= 0x7E or b >= 0x80 for b in value)


def listed(name: bytes, connections: list[bytes]) -> bool:
    for value in connections:
        for element in value.split(b","):
            element = element.strip(bytes(range(0x21))).lower()
            if element and element not in (b"close", b"keep-alive") and element == name:
                return True
    return False


def escape(value: bytes) -> bytes:
    return value.replace(b"\\", b"\\\\").replace(b'"', b'\\"')


def model(inbound, client, scheme, via):
    host, connections, vias, out = None, [], [], []
    for name, value in inbound:
        if not name or not set(name) <= TCHAR or not field_value_ok(value):
            raise ValueError("invalid header name or value")
        if name == b"host":
            host = value
        elif name == b"connection":
            connections.append(value)
        elif name == b"via":
            vias.append(value)
        elif name.replace(b"_", b"-") not in MANAGED:
            out.append((name, value))
    out = [(n, v) for n, v in out if not listed(n, connections)]
    forwarded = b"proto=" + scheme
    if client is not None:
        client_bytes = client.encode("latin-1")
        out.append((b"x-forwarded-for", client_bytes))
        # An IPv6 text has a colon before any dot; it goes in brackets (RFC 7239 section 6).
        ipv6 = b":" in client_bytes.split(b".", 1)[0]
        node = b"[" + client_bytes + b"]" if ipv6 else client_bytes
        forwarded = b'for="' + escape(node) + b'"; ' + forwarded
    out.append((b"x-forwarded-proto", scheme))
    if host is not None:
        out.append((b"x-forwarded-host", host))
        forwarded += b'; host="' + escape(host) + b'"'
    out.append((b"forwarded", forwarded))
    out.append((b"via", b", ".join([*vias, via])))
    return out


NAMES = st.sampled_from(
    [
        b"host",
        b"connection",
        b"via",
        b"x-a",
        b"X-A",
        b"x-b",
        b"close",
        b"te",
        b"accept",
        b"forwarded",
        b"Host",
        b"keep-alive",
        b"a b",
        b"",
        b"keep_alive",
        b"x_forwarded_for",
        b"X_Forwarded_For",
    ]
)
LIST_VALUES = st.lists(
    st.sampled_from([b"x-a", b"X-B", b" close", b"keep-alive", b"", b" \t", b"accept", b"\x01x-b"]),
    max_size=4,
).map(b",".join)
ANY_VALUES = st.binary(max_size=12)
QUOTY_VALUES = st.lists(st.sampled_from([b"a", b'"', b"\\", b" ", b"\xe9", b":"]), max_size=6).map(
    b"".join
)


@settings(max_examples=300, deadline=None)
@given(
    inbound=st.lists(
        st.tuples(NAMES, st.one_of(LIST_VALUES, ANY_VALUES, QUOTY_VALUES)), max_size=8
    ),
    client=st.one_of(st.none(), st.text(alphabet='ab:."\\\u00e9 \t', max_size=8)),
    scheme=st.sampled_from([b"http", b"https", b""]),
)
def test_agrees_with_model(inbound, client, scheme):
    try:
        expected = model(inbound, client, scheme, b"1.1 p")
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            request_headers(inbound, client=client, scheme=scheme, via=b"1.1 p")
    else:
        assert request_headers(inbound, client=client, scheme=scheme, via=b"1.1 p") == expected
