"""UpstreamTable: construction with defaults and checks, counters, close()."""

import asyncio
import inspect
import sys

import pytest

from pellix._native import _edge
from rig.driven import FakeTransport, make_table

# Every parameter of the constructor's signature, positional and keyword-only.
ALL_ARGUMENTS = len(inspect.signature(_edge.UpstreamTable).parameters)

EMPTY_STATS = {
    "upstreams": 1,
    "healthy": 1,
    "inflight": 0,
    "requests": 0,
    "connections": 0,
    "waiting": 0,
}


def test_defaults():
    table = _edge.UpstreamTable([b"origin:80"], b"pellix", b"http")
    stats = table.stats()
    assert stats == EMPTY_STATS
    assert list(stats) == list(EMPTY_STATS)
    assert table.connections() == 0
    assert table.close() is None


def test_every_argument_by_keyword():
    loop = asyncio.new_event_loop()
    try:
        table = _edge.UpstreamTable(
            entries=(b"a", b"b"),
            via=b"v",
            scheme=b"https",
            policy="least-connections",
            eject_failures=0,
            eject_seconds=0.5,
            eject_cap=1.0,
            max_body=-1,
            on_lost=print,
            max_waiting=1,
            queue_timeout=0.001,
            loop=loop,
        )
    finally:
        loop.close()
    assert table.stats()["upstreams"] == 2


@pytest.mark.parametrize("policy", ["ewma", "round-robin", "least-connections"])
def test_policies_accepted(policy):
    assert make_table(policy=policy).stats()["upstreams"] == 1


def test_entries_from_any_iterable():
    table = _edge.UpstreamTable((b"h%d" % i for i in range(3)), b"pellix", b"http")
    assert table.stats()["upstreams"] == 3


BAD = object()  # a loop without call_later


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        # The parser's own errors pass through.
        ({"via": "pellix"}, TypeError, None),
        ({"scheme": None}, TypeError, None),
        ({"policy": b"ewma"}, TypeError, None),
        ({"policy": "ew\0ma"}, ValueError, None),
        ({"eject_failures": 2**31}, OverflowError, None),
        ({"eject_seconds": "5"}, TypeError, None),
        ({"max_body": 2**63}, OverflowError, None),
        ({"max_waiting": 1.5}, TypeError, None),
        # Then the checks, in this order.
        ({"max_waiting": 0}, ValueError, "max_waiting and queue_timeout must be positive"),
        ({"queue_timeout": 0.0}, ValueError, "max_waiting and queue_timeout must be positive"),
        ({"queue_timeout": -1.0}, ValueError, "max_waiting and queue_timeout must be positive"),
        (
            {"waiting_memory": 0},
            ValueError,
            "waiting_memory must be a positive number of bytes, or None",
        ),
        ({"waiting_memory": "1M"}, TypeError, None),
        (
            {"waiting_memory": -1, "max_waiting": 0},
            ValueError,
            "waiting_memory must be a positive number of bytes, or None",
        ),
        (
            {"entries": [], "policy": "EWMA", "max_waiting": 0},
            ValueError,
            "max_waiting and queue_timeout must be positive",
        ),
        ({"policy": "EWMA"}, ValueError, "unknown policy: EWMA"),
        ({"policy": "Round-Robin"}, ValueError, "unknown policy: Round-Robin"),
        ({"policy": "lüge"}, ValueError, "unknown policy: lüge"),
        ({"policy": ""}, ValueError, "unknown policy: "),
        ({"entries": 7, "policy": "nope"}, ValueError, "unknown policy: nope"),
        ({"entries": 7}, TypeError, "entries must be a sequence"),
        ({"entries": None}, TypeError, "entries must be a sequence"),
        ({"entries": [], "loop": BAD}, ValueError, "an upstream table needs at least one upstream"),
        ({"entries": iter(())}, ValueError, "an upstream table needs at least one upstream"),
        ({"entries": ["a"], "loop": BAD}, AttributeError, None),
        (
            {"entries": [b"a", "b"]},
            TypeError,
            "each entry must be the upstream authority, as bytes",
        ),
        (
            {"entries": [bytearray(b"a")]},
            TypeError,
            "each entry must be the upstream authority, as bytes",
        ),
    ],
)
def test_refusals(kwargs, error, message):
    args = {"entries": [b"origin"], "via": b"pellix", "scheme": b"http", **kwargs}
    with pytest.raises(error) as info:
        _edge.UpstreamTable(**args)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


# What would write lines of its own into a forwarded head, or a malformed one.
@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"via": b"1.1 edge\r\nx-injected: yes"}, "via holds a control byte"),
        ({"via": b"1.1 edge\n"}, "via holds a control byte"),
        ({"via": b"1.1 ed\0ge"}, "via holds a control byte"),
        ({"via": b"1.1\tedge"}, "via holds a control byte"),
        ({"via": b"1.1 edge\x7f"}, "via holds a control byte"),
        ({"via": "1.1 édge".encode()}, "via holds a non-ASCII byte"),
        ({"scheme": b"http\r\nx: y"}, "scheme holds a control byte"),
        ({"scheme": b"a b"}, "scheme holds a space"),
        ({"scheme": b"htt\xff"}, "scheme holds a non-ASCII byte"),
        ({"scheme": b""}, "scheme must be a URI scheme: a letter, then letters, digits, +, - or ."),
        (
            {"scheme": b"1http"},
            "scheme must be a URI scheme: a letter, then letters, digits, +, - or .",
        ),
        (
            {"scheme": b"http;x"},
            "scheme must be a URI scheme: a letter, then letters, digits, +, - or .",
        ),
        (
            {"scheme": b"http:"},
            "scheme must be a URI scheme: a letter, then letters, digits, +, - or .",
        ),
        ({"entries": [b"origin:80\r\nx: y"]}, "entry 0 holds a control byte"),
        ({"entries": [b"a:1", b"b :1"]}, "entry 1 holds a space"),
        ({"entries": [b"a:1", b"b:2", "bücher:80".encode()]}, "entry 2 holds a non-ASCII byte"),
        # The identity is checked before the entries, after the policy.
        ({"via": b"a\nb", "entries": [b"a b"]}, "via holds a control byte"),
        ({"via": b"a\nb", "policy": "nope"}, "unknown policy: nope"),
    ],
)
def test_identity_and_authorities_refused(kwargs, message):
    args = {"entries": [b"origin:80"], "via": b"1.1 edge", "scheme": b"http", **kwargs}
    with pytest.raises(ValueError) as info:
        _edge.UpstreamTable(**args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("entries", "via", "scheme"),
    [
        ([b"[::1]:8080", b"origin.example"], b"1.1 pellix-edge", b"https"),
        ([b"a"], b"HTTP/1.0 gw (comment)", b"coap+tcp"),
        ([b"a"], b"1.1 x", b"z39.50-r"),
        ([b"a"], b"", b"H"),
    ],
)
def test_identity_and_authorities_accepted(entries, via, scheme):
    assert _edge.UpstreamTable(entries, via, scheme).stats()["upstreams"] == len(entries)


POSITIONAL = ([b"a"], b"v", b"http", "ewma", 3, 5.0, 60.0, 1, None, 1, 1.0, None)


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


NEXT_ORIGIN_TYPE = "next_origin_tries must be an int or None"
NEXT_ORIGIN_RANGE = "next_origin_tries must be between 0 and 8"


# The interpreter's argument errors, word for word, and which of two faults
# is reported.
@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        (
            POSITIONAL + (1,),
            {},
            TypeError,
            "function takes at most 12 positional arguments (13 given)",
        ),
        (
            POSITIONAL + (1,),
            {"bogus": 1},
            TypeError,
            "function takes at most 12 positional arguments (13 given)",
        ),
        (
            (),
            {f"k{i}": i for i in range(ALL_ARGUMENTS + 1)},
            TypeError,
            f"function takes at most {ALL_ARGUMENTS} keyword arguments ({ALL_ARGUMENTS + 1} given)",
        ),
        (
            (b"a",),
            {f"k{i}": i for i in range(ALL_ARGUMENTS)},
            TypeError,
            f"function takes at most {ALL_ARGUMENTS} arguments ({ALL_ARGUMENTS + 1} given)",
        ),
        ((), {}, TypeError, "function missing required argument 'entries' (pos 1)"),
        ((), {"bogus": 1}, TypeError, "function missing required argument 'entries' (pos 1)"),
        (([b"a"], b"v"), {}, TypeError, "function missing required argument 'scheme' (pos 3)"),
        (
            (),
            {"entries": [b"a"], "scheme": b"h"},
            TypeError,
            "function missing required argument 'via' (pos 2)",
        ),
        (
            ([b"a"],),
            {"entries": [b"a"]},
            TypeError,
            "function missing required argument 'via' (pos 2)",
        ),
        (([b"a"], "v", b"h"), {}, TypeError, "argument 2 must be bytes, not str"),
        (([b"a"],), {"via": "v", "scheme": b"h"}, TypeError, "argument 2 must be bytes, not str"),
        (([b"a"], "v", b"h"), {"via": b"v"}, TypeError, "argument 2 must be bytes, not str"),
        (POSITIONAL[:3] + (1,), {}, TypeError, "argument 4 must be str, not int"),
        (POSITIONAL[:3], {"policy": 1, "bogus": 1}, TypeError, "argument 4 must be str, not int"),
        (POSITIONAL[:3], {"policy": "a\0b"}, ValueError, "embedded null character"),
        (
            POSITIONAL[:3],
            {"max_body": "x"},
            TypeError,
            "'str' object cannot be interpreted as an integer",
        ),
        (POSITIONAL[:3], {"queue_timeout": "x"}, TypeError, "must be real number, not str"),
        (POSITIONAL[:3], {"upgrade": RaisingBool(), "bogus": 1}, ZeroDivisionError, "no truth"),
        (
            POSITIONAL[:3],
            {"via": b"x"},
            TypeError,
            "argument for function given by name ('via') and position (2)",
        ),
        (
            POSITIONAL,
            {"via": b"x"},
            TypeError,
            "argument for function given by name ('via') and position (2)",
        ),
        (
            POSITIONAL[:4],
            {"policy": "x", "via": b"x"},
            TypeError,
            "argument for function given by name ('via') and position (2)",
        ),
        (
            POSITIONAL[:3],
            {"via": b"x", "bogus": 1},
            TypeError,
            "argument for function given by name ('via') and position (2)",
        ),
        (
            POSITIONAL[:3],
            {"bogus": 1, "zz": 2},
            TypeError,
            "this function got an unexpected keyword argument 'bogus'",
        ),
        (
            POSITIONAL,
            {"bogus": 1},
            TypeError,
            "this function got an unexpected keyword argument 'bogus'",
        ),
        (
            POSITIONAL[:3],
            {"a'b": 1},
            TypeError,
            "this function got an unexpected keyword argument 'a'b'",
        ),
        (
            POSITIONAL[:3],
            {"header_timeout": 1.0, "bogus": 2},
            TypeError,
            "this function got an unexpected keyword argument 'bogus'",
        ),
        # Between the settings, the earlier group's fault is the one reported.
        (
            POSITIONAL[:3],
            {"response_chunk_limit": 0, "max_waiting": 0},
            ValueError,
            "response_chunk_limit must be positive, or None",
        ),
        (
            POSITIONAL[:3],
            {"header_timeout": "x", "max_waiting": 0},
            ValueError,
            "max_waiting and queue_timeout must be positive",
        ),
        (
            POSITIONAL[:3],
            {"linger": 1.0, "header_timeout": 0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            POSITIONAL[:3],
            {"max_tunnels": 0, "tunnel_timeout": 0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            POSITIONAL[:3],
            {"upgrade_protocols": 5, "max_tunnels": 0},
            ValueError,
            "max_tunnels must be positive, or None",
        ),
        (
            POSITIONAL[:3],
            {"upgrade_protocols": 5, "linger": 0},
            TypeError,
            "upgrade_protocols must be a sequence of names, or None",
        ),
        (
            POSITIONAL[:3],
            {"body_memory": 0, "linger": 0},
            ValueError,
            "time-outs must be positive numbers of seconds, or None",
        ),
        (
            POSITIONAL[:3],
            {"on_spool_error": 1, "body_memory": 0},
            ValueError,
            "body_memory must be a positive number of bytes, or None",
        ),
        (
            POSITIONAL[:3],
            {"on_spool_error": 1, "body_buffer": 0},
            TypeError,
            "on_spool_error must be callable or None",
        ),
        (
            POSITIONAL[:3],
            {"routes": 5, "access_log": "x"},
            TypeError,
            "access_log must be an int or None",
        ),
        (POSITIONAL[:3], {"next_origin_tries": True}, TypeError, NEXT_ORIGIN_TYPE),
        (POSITIONAL[:3], {"next_origin_tries": 1.0}, TypeError, NEXT_ORIGIN_TYPE),
        (POSITIONAL[:3], {"next_origin_tries": -1}, ValueError, NEXT_ORIGIN_RANGE),
        (POSITIONAL[:3], {"next_origin_tries": 9}, ValueError, NEXT_ORIGIN_RANGE),
        (
            POSITIONAL[:3],
            {"next_origin_tries": 1, "on_next_origin": 1},
            TypeError,
            "on_next_origin must be callable or None",
        ),
        (
            POSITIONAL[:3],
            {"h2_max_streams": 0},
            ValueError,
            "h2_max_streams must be from 1 to 1048576, or None",
        ),
        (
            POSITIONAL[:3],
            {"h2_window": 1 << 31},
            ValueError,
            "h2_window must be from 1024 to 2147483647, or None",
        ),
        (
            POSITIONAL[:3],
            {"h2_max_header_list": True},
            TypeError,
            "h2_max_header_list must be an int or None",
        ),
        (
            POSITIONAL[:3],
            {"h2_control_rate": 9},
            ValueError,
            "h2_control_rate must be from 10 to 16777216, or None",
        ),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        _edge.UpstreamTable(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


def test_text_signature():
    assert _edge.UpstreamTable.__text_signature__ == (
        "(entries, via, scheme, policy='ewma', eject_failures=3, eject_seconds=5.0,"
        " eject_cap=60.0, max_body=8388608, on_lost=None, max_waiting=1024, queue_timeout=30.0,"
        " loop=None, *, header_timeout=None, body_timeout=None, idle_timeout=None,"
        " response_timeout=None, upstream_idle_timeout=None, retry_idempotent=False,"
        " expect_continue=False, linger=None, linger_pause=None, response_chunk_limit=4096,"
        " send_timeout=None, on_wait=None, routes=None, upgrade=False, tunnel_timeout=None,"
        " body_memory=None, access_log=None, max_tunnels=None, tunnel_close_grace=None,"
        " upgrade_protocols=None, body_buffer=None, body_temp_dir=None, on_spool_error=None,"
        " clock=None, weights=None, hash_key=None,"
        " date_header=False, error_pages=None, add_response_headers=None,"
        " add_response_headers_always=False, trusted_proxies=None, request_id_header=None,"
        " access_log_fields=None, access_log_worker=None, next_origin_tries=None,"
        " on_next_origin=None, add_request_headers=None,"
        " waiting_memory=None, linger_unread_only=False, splice=False, h2_max_streams=None,"
        " h2_max_header_list=None, h2_window=None, h2_control_rate=None, h2_header_table=None)"
    )


def test_too_many_arguments():
    with pytest.raises(TypeError):
        _edge.UpstreamTable([b"a"], b"v", b"s", "ewma", 3, 5.0, 60.0, 1, None, 1, 1.0, None, 1)
    with pytest.raises(TypeError):
        _edge.UpstreamTable([b"a"], b"v")


def test_failed_construction_releases_what_it_took():
    first, via, scheme, on_lost = b"first-entry", b"via-x", b"scheme-x", object()
    loop = asyncio.new_event_loop()
    try:
        watched = (first, via, scheme, on_lost, loop)
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(3):
            with pytest.raises(TypeError, match="as bytes"):
                _edge.UpstreamTable([first, "second"], via, scheme, on_lost=on_lost, loop=loop)
        assert [sys.getrefcount(o) for o in watched] == before
    finally:
        loop.close()


def test_successful_table_releases_everything_when_freed():
    first, via, on_lost = b"first-entry", b"via-y", object()
    before = [sys.getrefcount(o) for o in (first, via, on_lost)]
    table = _edge.UpstreamTable([first], via, b"http", on_lost=on_lost)
    assert [sys.getrefcount(o) for o in (first, via, on_lost)] == [n + 1 for n in before]
    del table
    assert [sys.getrefcount(o) for o in (first, via, on_lost)] == before


def test_loop_keeps_only_call_later():
    class Loop:
        def call_later(self, delay, callback):
            raise AssertionError("not called at construction")

    loop = Loop()
    before = sys.getrefcount(loop)
    table = make_table(loop=loop)
    # The bound method holds the loop; the table holds nothing else of it.
    assert sys.getrefcount(loop) == before + 1
    del table
    assert sys.getrefcount(loop) == before


def test_connections_and_stats_count_established_origins():
    table = make_table(2)
    conns = [_edge.UpstreamConnection(table, i) for i in (0, 1, 1)]
    for conn in conns:
        conn.connection_made(FakeTransport())
    assert table.connections() == 3
    stats = table.stats()
    assert stats == {**EMPTY_STATS, "upstreams": 2, "healthy": 2, "connections": 3}
    conns[2].connection_lost(None)
    assert table.connections() == 2 == table.stats()["connections"]


def test_close_closes_every_transport_once():
    table = make_table(2)
    transports = [FakeTransport() for _ in range(4)]
    protocols = [
        _edge.EdgeProtocol(table),
        _edge.EdgeProtocol(table),
        _edge.UpstreamConnection(table, 0),
        _edge.UpstreamConnection(table, 1),
    ]
    for proto, transport in zip(protocols, transports, strict=True):
        proto.connection_made(transport)
    assert table.close() is None
    assert table.close() is None
    assert [t.calls for t in transports] == [["close"]] * 4
    # Closing does not wait for the losses; the counters keep working.
    assert table.connections() == 2


def test_close_goes_on_past_a_failing_transport():
    table = make_table()
    bad = FakeTransport(fail={"close"})
    good = FakeTransport()
    for transport in (bad, good):
        _edge.EdgeProtocol(table).connection_made(transport)
    assert table.close() is None
    assert bad.calls == ["close"] and good.calls == ["close"]


def test_closed_table_stops_on_lost():
    lost = []
    table = make_table(on_lost=lost.append)
    conns = [_edge.UpstreamConnection(table, 0) for _ in range(2)]
    for conn in conns:
        conn.connection_made(FakeTransport())
    conns[0].connection_lost(None)
    assert lost == [0]
    table.close()
    conns[1].connection_lost(None)
    assert lost == [0]
    assert table.connections() == 0
