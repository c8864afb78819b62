"""The zero-copy receive offer shared by both protocol classes: get_buffer,
buffer_updated and the object's own buffer export."""

import pytest

from rig.driven import FakeTransport, make_table
from pellix._native import _edge


@pytest.fixture(params=["client", "upstream"])
def proto(request):
    table = make_table()
    if request.param == "client":
        p = _edge.EdgeProtocol(table)
    else:
        p = _edge.UpstreamConnection(table, 0)
    p.connection_made(FakeTransport())
    yield p
    p.connection_lost(None)


@pytest.mark.parametrize(("hint", "at_least"), [(-1, 32768), (0, 32768), (100, 100),
                                                (32767, 32767), (40000, 32768), (2**40, 32768)])
def test_offer_size(proto, hint, at_least):
    view = proto.get_buffer(hint)
    assert isinstance(view, memoryview)
    assert not view.readonly
    assert len(view) >= at_least
    assert view.obj is proto
    view.release()


def test_offer_is_the_whole_free_tail(proto):
    view = proto.get_buffer(100)
    assert len(view) == 4096  # the first reservation is never smaller
    view.release()


@pytest.mark.parametrize("hint", ["1", 1.0, None, 2**64])
def test_bad_hint(proto, hint):
    with pytest.raises((TypeError, OverflowError)):
        proto.get_buffer(hint)
    with pytest.raises(BufferError, match="no active receive offer"):
        memoryview(proto)


def test_no_offer_no_buffer(proto):
    with pytest.raises(BufferError, match="^no active receive offer$"):
        memoryview(proto)


def test_offer_ends_with_its_last_export(proto):
    view = proto.get_buffer(-1)
    second = memoryview(proto)  # a second export of the same offer
    assert len(second) == len(view)
    view.release()
    assert len(memoryview(proto)) == len(second)
    second.release()
    with pytest.raises(BufferError, match="no active receive offer"):
        memoryview(proto)


def test_offer_ends_with_buffer_updated(proto):
    view = proto.get_buffer(-1)
    assert proto.buffer_updated(0) is None
    with pytest.raises(BufferError, match="no active receive offer"):
        memoryview(proto)
    view.release()


def test_count_reported_after_the_view_is_released():
    # uvloop's TLS transport copies into the view, releases it, and only then
    # reports the count: the bytes must still be taken.
    transport = FakeTransport()
    client = _edge.EdgeProtocol(make_table())
    client.connection_made(transport)
    request = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    view = client.get_buffer(-1)
    view[: len(request)] = request
    view.release()
    with pytest.raises(BufferError, match="no active receive offer"):
        memoryview(client)  # no new export of a released offer
    client.buffer_updated(len(request))
    # No origin is connected: the request was parsed and answered.
    written = b"".join(e[1] for e in transport.events if e[0] == "write")
    assert written.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert b"destination_unavailable" in written
    with pytest.raises(ValueError, match="count out of range"):
        client.buffer_updated(1)  # the grant ends with the report
    client.connection_lost(None)


@pytest.mark.parametrize("count", [-1, -5, "over"])
def test_count_out_of_range_withdraws_the_offer(proto, count):
    view = proto.get_buffer(100)
    if count == "over":
        count = len(view) + 1
    with pytest.raises(ValueError, match=r"^buffer_updated\(\) count out of range$"):
        proto.buffer_updated(count)
    view.release()
    with pytest.raises(BufferError):
        memoryview(proto)


def test_count_without_offer_is_out_of_range(proto):
    with pytest.raises(ValueError, match="count out of range"):
        proto.buffer_updated(1)
    assert proto.buffer_updated(0) is None


@pytest.mark.parametrize("count", ["1", 1.5, 2**64])
def test_unconvertible_count_keeps_the_offer(proto, count):
    view = proto.get_buffer(-1)
    with pytest.raises((TypeError, OverflowError)):
        proto.buffer_updated(count)
    again = memoryview(proto)
    assert len(again) == len(view)
    again.release()
    view.release()


@pytest.mark.parametrize("cls", ["EdgeProtocol", "UpstreamConnection"])
def test_live_export_pins_the_buffer(cls):
    """While a view of the receive buffer is alive, nothing may move or grow
    the memory it points into."""
    table = make_table()
    proto = _edge.EdgeProtocol(table) if cls == "EdgeProtocol" else _edge.UpstreamConnection(table, 0)
    view = proto.get_buffer(-1)
    proto.buffer_updated(0)
    with pytest.raises(BufferError, match="^receive offer still exported$"):
        proto.get_buffer(-1)
    with pytest.raises(BufferError, match="^receive offer still exported$"):
        proto.data_received(b"x" * 100_000)
    view.release()
    fresh = proto.get_buffer(-1)
    fresh.release()
