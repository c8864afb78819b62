"""H2Protocol over recording transports, bytes handed in by hand: the same
request, answer and bounds whatever the read boundaries (whole, byte by
byte, in uneven pieces), on both receive paths, and the exact HTTP/1.1 head
the origin gets from a stream."""

from __future__ import annotations

import asyncio

import hpack
import pytest
from hyperframe.frame import DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, SettingsFrame

from pellix._native import _edge
from rig.driven import FakeTransport, Rig, feed, path  # noqa: F401 (the fixture)
from rig.h2frames import ENHANCE_YOUR_CALM, PREFACE

SPLITS = {
    "whole": lambda data: [data],
    "bytewise": lambda data: [data[i : i + 1] for i in range(len(data))],
    "uneven": lambda data: [data[i : i + 7] for i in range(0, len(data), 7)],
}


@pytest.fixture(params=sorted(SPLITS))
def split(request):
    return SPLITS[request.param]


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def turn(loop) -> None:
    """Runs what the proxy left for the loop's next turn (its flushes)."""
    loop.run_until_complete(asyncio.sleep(0))


def frames_of(data: bytes) -> list[Frame]:
    decoder = hpack.Decoder()
    frames, at = [], 0
    while at + 9 <= len(data):
        frame, length = Frame.parse_frame_header(memoryview(data[at : at + 9]))
        frame.parse_body(memoryview(data[at + 9 : at + 9 + length]))
        if isinstance(frame, HeadersFrame):
            frame.fields = decoder.decode(frame.data, raw=False)  # type: ignore[attr-defined]
        frames.append(frame)
        at += 9 + length
    return frames


def opening(*frames: Frame) -> bytes:
    return PREFACE + SettingsFrame(0).serialize() + b"".join(f.serialize() for f in frames)


def request(stream_id: int, fields, *, end_stream: bool = True) -> HeadersFrame:
    flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
    return HeadersFrame(stream_id, hpack.Encoder().encode(fields), flags=flags)


GET = [(":method", "GET"), (":scheme", "http"), (":authority", "h2.test"), (":path", "/x")]


def client(rig, loop):
    transport = FakeTransport(("10.1.2.3", 5555))
    protocol = _edge.H2Protocol(rig.table)
    protocol.connection_made(transport)
    return protocol, transport


def test_a_stream_at_every_split(loop, split, path):
    rig = Rig(loop=loop)
    protocol, transport = client(rig, loop)
    for piece in split(opening(request(1, GET + [("cookie", "a=1"), ("cookie", "b=2")]))):
        feed(protocol, piece, path)
    turn(loop)
    # The origin gets the head an HTTP/1.1 client's same request gets.
    h1 = Rig(loop=loop)
    h1_client, _ = h1.client(("10.1.2.3", 5555))
    feed(h1_client, b"GET /x HTTP/1.1\r\nhost: h2.test\r\ncookie: a=1; b=2\r\n\r\n", path)
    assert rig.origin_bytes() == h1.origin_bytes()
    assert b"\r\ncookie: a=1; b=2\r\n" in rig.origin_bytes()
    h1.table.close()
    conn, _origin = rig.origins[0]
    for piece in split(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"):
        feed(conn, piece, path)
    turn(loop)
    mine = [f for f in frames_of(transport.data) if f.stream_id == 1]
    assert dict(mine[0].fields)[":status"] == "200"
    assert b"".join(f.data for f in mine if isinstance(f, DataFrame)) == b"hello"
    assert "END_STREAM" in mine[-1].flags
    rig.table.close()


@pytest.mark.parametrize(
    ("sent", "expected"),
    [
        pytest.param(
            lambda: opening(request(1, GET + [("x-big", "v" * 5000)])),
            ("status", "431"),
            id="header list past h2_max_header_list",
        ),
        pytest.param(
            lambda: opening(*(PingFrame(0, opaque_data=b"%08d" % i) for i in range(40))),
            ("goaway", ENHANCE_YOUR_CALM),
            id="PING flood past h2_control_rate",
        ),
    ],
)
def test_bounds_at_every_split(loop, split, path, sent, expected):
    rig = Rig(loop=loop, h2_max_header_list=4096, h2_control_rate=20)
    protocol, transport = client(rig, loop)
    for piece in split(sent()):
        feed(protocol, piece, path)
    turn(loop)
    frames = frames_of(transport.data)
    if expected[0] == "status":
        heads = [f for f in frames if isinstance(f, HeadersFrame) and f.stream_id == 1]
        assert ("status", dict(heads[0].fields)[":status"]) == expected
        assert rig.origin_bytes() == b""
    else:
        goaway = [f for f in frames if isinstance(f, GoAwayFrame)]
        assert goaway and ("goaway", goaway[0].error_code) == expected
    rig.table.close()
