"""Body limits hold whatever the read boundaries.

Every chunked and Content-Length request of the hostile table, and chunked
bodies generated around `max_body`, the chunk count and the trailer section,
are fed to a driven client whole, byte by byte and split in two at every
byte; each way must end as the whole request does: the same answer, and the
same bytes at the origin. Responses the same way on the origin side: the
client gets the same bytes, and its connection ends the same way.
"""

from __future__ import annotations

import pytest

from hostile_requests import (
    REQUEST_CASES,
    RESPONSE_CASES,
    CutOff,
    Forwarded,
    Pending,
    Refused,
    Relayed,
)
from rig.driven import Rig, feed

HEAD = b"POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"

# The production limits the generated bodies sit around.
MAX_CHUNKS = 4096
TRAILER_SECTION = 65536


def has_body_framing(data: bytes) -> bool:
    head = data.partition(b"\r\n\r\n")[0].lower()
    return b"transfer-encoding" in head or b"content-length" in head


def statuses(outcome) -> tuple[int | None, ...]:
    """The answers a table outcome allows (None: no answer of the proxy)."""
    if isinstance(outcome, Refused):
        return outcome.status if isinstance(outcome.status, tuple) else (outcome.status,)
    return (None,)


def first_body(outcome) -> bytes | None:
    """The body the origin receives first (None: nothing reaches it)."""
    return outcome.bodies[0] if isinstance(outcome, Forwarded) else None


def chunked(sizes, ext: bytes = b"", trailers=()) -> tuple[bytes, bytes, int]:
    """A chunked body of chunks of `sizes` (each with `ext`, the last chunk
    too) and trailer lines: its bytes, its data, and what counts against
    max_body (data, extensions and trailer lines with their CR LF)."""
    data = b"".join(bytes([0x61 + i % 26]) * n for i, n in enumerate(sizes))
    wire, at = b"", 0
    for n in sizes:
        wire += b"%x%s\r\n%s\r\n" % (n, ext, data[at : at + n])
        at += n
    lines = b"".join(t + b"\r\n" for t in trailers)
    wire += b"0" + ext + b"\r\n" + lines + b"\r\n"
    return wire, data, len(data) + len(ext) * (len(sizes) + 1) + len(lines)


class Expect:
    """A generated case: the request, the table's max_body, and the answer
    (None: forwarded with `body`)."""

    def __init__(self, data: bytes, max_body: int, status: int | None, body: bytes | None):
        self.data, self.max_body, self.status, self.body = data, max_body, status, body


def around_max_body(sizes, ext=b"", trailers=(), extra=()):
    """The body at max_body exactly, one byte below it, and at `extra` limits."""
    wire, data, counted = chunked(sizes, ext, trailers)
    for max_body in sorted({counted - 1, counted, *extra}):
        fits = counted <= max_body
        yield Expect(HEAD + wire, max_body, None if fits else 413, data if fits else None)


def generated() -> list:
    cases = []

    def add(name, expects):
        for e in expects:
            cases.append(pytest.param(e, id=f"{name}-max{e.max_body}"))

    add("5+5", around_max_body((5, 5), extra=(5,)))
    add("7+10+11", around_max_body((7, 10, 11), extra=(20,)))
    add("4K+4K", around_max_body((4096, 4096), extra=(4096,)))
    add("3+5-ext", around_max_body((3, 5), ext=b";e=1"))
    add("1x6-trailer", around_max_body((1,) * 6, trailers=(b"X-T: 1",)))
    add("2+1-trailers", around_max_body((2, 1), trailers=(b"A: b", b"C: dd")))
    default = 8 * 1024 * 1024
    # The chunk count: 4096 non-empty chunks pass, a 4097th is refused.
    for count, status in ((MAX_CHUNKS, None), (MAX_CHUNKS + 1, 413)):
        wire, data, _ = chunked((1,) * count)
        cases.append(
            pytest.param(
                Expect(HEAD + wire, default, status, data if status is None else None),
                id=f"{count}-chunks",
            )
        )
    # The trailer section: 65536 bytes with its empty line pass; one more
    # byte in a complete line is 400 however it arrives (its unfinished part
    # never passes the limit on its own).
    for extra, status in ((0, None), (1, 400)):
        line = b"X: " + b"v" * (TRAILER_SECTION - len(b"X: \r\n\r\n") + extra)
        wire, data, _ = chunked((3,), trailers=(line,))
        assert len(wire) - len(b"3\r\naaa\r\n0\r\n") == TRAILER_SECTION + extra
        cases.append(
            pytest.param(
                Expect(HEAD + wire, default, status, data if status is None else None),
                id=f"trailer-section-{TRAILER_SECTION + extra}",
            )
        )
    return cases


def outcome(pieces, path: str, max_body: int | None = None, body_buffer: int | None = None):
    """The answer's status (None: none) and every byte the origin received."""
    kw = {} if max_body is None else {"max_body": max_body}
    if body_buffer is not None:
        kw["body_buffer"] = body_buffer
    rig = Rig(**kw)
    protocol, transport = rig.client()
    for piece in pieces:
        feed(protocol, piece, path)
    status = int(transport.data[9:12]) if transport.data else None
    return status, rig.origin_bytes()


def each_way(data: bytes):
    """Every way of receiving `data` but whole through data_received: byte by
    byte, then split in two at every byte; and whole and byte by byte through
    get_buffer/buffer_updated (whose offers split larger reads once more)."""
    one_by_one = [data[i : i + 1] for i in range(len(data))]
    yield "bytes", "data_received", one_by_one
    for i in range(1, len(data)):
        yield i, "data_received", [data[:i], data[i:]]
    yield "whole", "buffer_updated", [data]
    yield "bytes", "buffer_updated", one_by_one


def body_of(origin: bytes) -> bytes:
    head, _, rest = origin.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name == b"content-length":
            return rest[: int(value)]
    return b""


def check_every_way(data: bytes, max_body, allowed, want_body, body_buffer=None) -> None:
    whole = outcome([data], "data_received", max_body, body_buffer)
    assert whole[0] in allowed
    assert (body_of(whole[1]) if whole[1] else None) == want_body
    differ = []
    for how, path, pieces in each_way(data):
        got = outcome(pieces, path, max_body, body_buffer)
        # Where a line's two limits meet, the status may depend on how much
        # of the line had arrived (the table names both); nothing else may.
        same = got == whole or (len(allowed) > 1 and got[0] in allowed and got[1] == whole[1])
        if not same:
            differ.append((how, path, got[0], len(got[1])))
    assert differ == [], f"{len(differ)} ways differ from whole {whole[0]}: {differ[:5]}"


BODY_CASES = [
    c for c in REQUEST_CASES if has_body_framing(c.data) and not isinstance(c.outcome, Pending)
]


@pytest.mark.parametrize("case", BODY_CASES, ids=[c.id for c in BODY_CASES])
def test_hostile_body_case_ends_alike_at_every_split(case):
    check_every_way(case.data, None, statuses(case.outcome), first_body(case.outcome))


@pytest.mark.parametrize("case", generated())
def test_body_at_its_limits_ends_alike_at_every_split(case):
    check_every_way(case.data, case.max_body, (case.status,), case.body)


SMALL_CASES = [c for c in generated() if len(c.values[0].data) < 512]


@pytest.mark.parametrize("case", SMALL_CASES)
def test_spooled_body_at_its_limits_ends_alike_at_every_split(case):
    # Past 4 bytes the body goes through its temporary file, whatever the reads.
    check_every_way(case.data, case.max_body, (case.status,), case.body, body_buffer=4)


# ---- responses ------------------------------------------------------------------

GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def relayed(pieces, path: str, chunk_limit=None, then_close=False):
    """What the client receives of the origin's answer (and the origin's
    close, `then_close`) and how its connection ends (closed, reset, or
    open), and whether the origin connection is closed."""
    rig = Rig() if chunk_limit is None else Rig(response_chunk_limit=chunk_limit)
    protocol, transport = rig.client()
    feed(protocol, GET, "data_received")
    conn, origin = rig.origins[0]
    for piece in pieces:
        feed(conn, piece, path)
    if then_close:
        conn.connection_lost(None)
    return transport.data, [c for c in transport.calls if c in ("close", "abort")], origin.closed


RELAYED_HEAD = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
CHUNK = b"1;e=x\r\nZ\r\n"
LAST = b"0\r\nT: 1\r\n\r\n"


RESPONSE_BODY_CASES = [
    pytest.param(c.data, None, c.outcome, id=c.id)
    for c in RESPONSE_CASES
    if has_body_framing(c.data) and isinstance(c.outcome, (Relayed, CutOff))
]
# The table's response chunk limit, met and passed.
RESPONSE_BODY_CASES += [
    pytest.param(
        CHUNKED_HEAD + CHUNK * 3 + LAST,
        3,
        Relayed(RELAYED_HEAD + CHUNK * 3 + LAST),
        id="3-chunks-limit-3",
    ),
    pytest.param(
        CHUNKED_HEAD + CHUNK * 4 + LAST, 3, CutOff(RELAYED_HEAD + CHUNK * 3), id="4-chunks-limit-3"
    ),
]


@pytest.mark.parametrize(("data", "chunk_limit", "outcome"), RESPONSE_BODY_CASES)
def test_response_body_ends_alike_at_every_split(request, data, chunk_limit, outcome):
    then_close = request.node.callspec.id.endswith("-then-close")
    whole = relayed([data], "data_received", chunk_limit, then_close)
    if isinstance(outcome, Relayed):
        assert whole[:2] == (outcome.client_gets, [])
    elif isinstance(outcome, CutOff):
        assert outcome.prefix.startswith(whole[0]) and whole[1] == ["abort"]
    differ = [
        (how, path)
        for how, path, pieces in each_way(data)
        if relayed(pieces, path, chunk_limit, then_close) != whole
    ]
    assert differ == [], f"{len(differ)} ways differ from whole: {differ[:5]}"
