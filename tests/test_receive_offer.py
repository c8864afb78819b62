"""The zero-copy receive offer shared by both protocol classes: get_buffer,
buffer_updated and the object's own buffer export."""

import pytest

from pellix._native import _edge
from rig.driven import GET, FakeTransport, make_table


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


@pytest.mark.parametrize(
    ("hint", "at_least"),
    [(-1, 32768), (0, 32768), (100, 100), (32767, 32767), (40000, 32768), (2**40, 32768)],
)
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
    the memory it points into: a copy in is refused, a new offer is served
    where the storage is."""
    table = make_table()
    proto = (
        _edge.EdgeProtocol(table) if cls == "EdgeProtocol" else _edge.UpstreamConnection(table, 0)
    )
    view = proto.get_buffer(-1)
    proto.buffer_updated(0)
    with pytest.raises(BufferError, match="^receive offer still exported$"):
        proto.data_received(b"x" * 100_000)
    again = proto.get_buffer(-1)
    again[:3] = b"abc"
    assert view[:3] == b"abc"  # the same storage, not moved
    again.release()
    view.release()
    fresh = proto.get_buffer(-1)
    fresh.release()


# ---- a second get_buffer while a view is alive ----------------------------------
#
# asyncio's SSL layer (3.13) reads close_notify with the view of its
# get_buffer still held; its shutdown then flushes, which reads again from
# inside that first read: a second get_buffer under a live view.

REQUEST = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"


def written(transport: FakeTransport) -> bytes:
    return b"".join(e[1] for e in transport.events if e[0] == "write")


@pytest.fixture
def client():
    transport = FakeTransport()
    c = _edge.EdgeProtocol(make_table())
    c.connection_made(transport)
    yield c, transport
    c.connection_lost(None)


def test_asked_again_under_a_live_view_is_the_same_region(proto):
    first = proto.get_buffer(-1)
    second = proto.get_buffer(-1)
    assert len(second) == len(first)
    second[:4] = b"abcd"
    assert first[:4] == b"abcd"
    second.release()
    assert len(memoryview(proto)) == len(first)  # the offer lives on with the first
    first.release()
    with pytest.raises(BufferError, match="no active receive offer"):
        memoryview(proto)
    proto.get_buffer(-1).release()


def test_close_notify_read_under_a_live_view(client):
    """The exact sequence of the SSL layer when the client's close_notify
    arrives alone: nothing was read, eof, the flush asks again and reads
    nothing either."""
    c, transport = client
    first = c.get_buffer(-1)
    assert c.eof_received() is False
    second = c.get_buffer(-1)
    second.release()
    first.release()
    assert written(transport) == b""
    view = c.get_buffer(-1)  # and the connection reads on as before
    view[: len(REQUEST)] = REQUEST
    view.release()
    c.buffer_updated(len(REQUEST))
    assert written(transport).startswith(b"HTTP/1.1 502 Bad Gateway\r\n")


@pytest.mark.parametrize("split", range(len(REQUEST) + 1))
def test_bytes_reported_under_a_live_view_then_asked_again(client, split):
    """The SSL layer reads a request's start and close_notify in one go: it
    reports the bytes while holding its view, then its shutdown asks again.
    The rest written to the second offer follows the first part: the request
    is read whole, whatever the split."""
    c, transport = client
    first = c.get_buffer(-1)
    first[:split] = REQUEST[:split]
    c.buffer_updated(split)
    second = c.get_buffer(-1)
    rest = REQUEST[split:]
    second[: len(rest)] = rest
    c.buffer_updated(len(rest))
    second.release()
    first.release()
    # No origin is connected: the whole request was read and answered, once.
    assert written(transport).count(b"HTTP/1.1 502 Bad Gateway\r\n") == 1
    assert b"destination_unavailable" in written(transport)


def test_one_report_for_two_views_of_one_offer(client):
    """Both views lend the same bytes: one buffer_updated takes them, and
    the grant ends with it (the holder of the other cannot report them again)."""
    c, transport = client
    first = c.get_buffer(-1)
    second = c.get_buffer(-1)
    second[: len(REQUEST)] = REQUEST
    c.buffer_updated(len(REQUEST))
    with pytest.raises(ValueError, match="count out of range"):
        c.buffer_updated(len(REQUEST))
    second.release()
    first.release()
    assert written(transport).count(b"HTTP/1.1 502 Bad Gateway\r\n") == 1


def test_asked_again_with_the_tail_full_is_refused():
    """Serving would mean growing the buffer under the live view."""
    c = _edge.EdgeProtocol(make_table())
    c.connection_made(FakeTransport())
    c.connection_lost(None)  # closed: received bytes stay, nothing consumes them
    first = c.get_buffer(-1)
    c.buffer_updated(len(first))
    with pytest.raises(BufferError, match="^receive offer still exported$"):
        c.get_buffer(-1)
    first.release()
    c.get_buffer(-1).release()  # grown once the view is gone


def test_a_view_held_past_the_request_keeps_its_storage_until_released():
    """A request read whole gives its storage back, but not under a view
    asyncio still holds (its selector loop drops the view only after
    buffer_updated returns): the view stays writable until released, and
    the next offer is served as usual. Under AddressSanitizer a write into
    storage already given back is caught."""
    from rig.driven import Setup

    setup = Setup()
    client, _ = setup.client()
    view = client.get_buffer(-1)
    view[: len(GET)] = GET
    client.buffer_updated(len(GET))  # dispatched, every byte consumed
    assert setup.origins[0][1].data.startswith(b"GET /x HTTP/1.1\r\n")
    view[:4] = b"late"  # still the client's storage
    view.release()
    again = client.get_buffer(-1)
    assert len(again) >= 32768
    again.release()
    client.connection_lost(None)
