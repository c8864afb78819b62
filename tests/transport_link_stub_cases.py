"""The transport link, seen through the protocol objects, with a recording
stand-in in the reactor's place: which write path a transport gets, close
once, flow-control calls, re-attachment, a wrong capsule version, a failing
write_bytes.

Not collected with the suite: tests/test_transport_link.py runs this file in
a pytest process of its own, because importing it installs the stand-in
under the reactor's names (pellix._native._reactor) for the whole process.
"""

import os
import sys
import textwrap

import pytest

STUB_INSTALL = """
import os, sys, pellix._native
sys.path.insert(0, os.environ["PELLIX_TESTMODS"])
import pellix_test_reactor_stub as stub
sys.modules["pellix._native._reactor"] = stub
pellix._native._reactor = stub
"""

if "PELLIX_TESTMODS" not in os.environ:
    pytest.skip("the reactor stand-in is not built", allow_module_level=True)
assert "pellix._native._reactor" not in sys.modules, "the real reactor is already imported"
exec(STUB_INSTALL)

from pellix._native import _edge  # noqa: E402
from rig.driven import FakeTransport, make_table, run_isolated  # noqa: E402

reactor = sys.modules["pellix._native._reactor"]

BAD_REQUEST = b"BAD\r\n\r\n"


class SocketTransport(FakeTransport):
    """Same class name as the reactor's, in another module."""


class ReactorSubclass(reactor.SocketTransport):
    pass


# A subclass whose own name is the reactor class's full dotted name.
DottedSubclass = type("pellix._native._reactor.SocketTransport", (reactor.SocketTransport,), {})


@pytest.fixture
def native_capi():
    reactor.set_capi_version(5)
    yield reactor
    reactor.set_capi_version(5)


def answer_bad_request(transport):
    """Has a client answer a malformed request on ``transport`` (400, then close)."""
    client = _edge.EdgeProtocol(make_table())
    client.connection_made(transport)
    client.data_received(BAD_REQUEST)
    return client


def test_reactor_transport_is_written_natively(native_capi):
    transport = reactor.SocketTransport()
    assert type(transport).__name__ == "SocketTransport"
    assert type(transport).__module__ == "pellix._native._reactor"
    answer_bad_request(transport)
    assert transport.writes == []
    assert len(transport.native_writes) == 1
    assert transport.native_writes[0].startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert transport.calls == ["close"]


@pytest.mark.parametrize(
    "cls",
    [ReactorSubclass, DottedSubclass, SocketTransport],
    ids=["subclass", "subclass-with-dotted-name", "same-name-elsewhere"],
)
def test_other_classes_use_their_write_method(native_capi, cls):
    transport = cls()
    answer_bad_request(transport)
    assert len(transport.writes) == 1
    assert transport.writes[0].startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert getattr(transport, "native_writes", []) == []


def test_transport_refused_by_is_native_uses_write(native_capi):
    transport = reactor.SocketTransport()
    transport.native = 0
    answer_bad_request(transport)
    assert transport.native_writes == [] and len(transport.writes) == 1


@pytest.mark.parametrize("version", [0, 1, 2, 3, 4, 6, -2])
def test_wrong_capi_version_never_writes_natively(native_capi, version):
    native_capi.set_capi_version(version)
    transport = reactor.SocketTransport()
    answer_bad_request(transport)
    assert transport.native_writes == [] and len(transport.writes) == 1
    # The version is looked at on every attach.
    native_capi.set_capi_version(5)
    again = reactor.SocketTransport()
    answer_bad_request(again)
    assert again.writes == [] and len(again.native_writes) == 1


def test_native_write_failure_reaches_the_caller(native_capi):
    transport = reactor.SocketTransport()
    transport.fail_native = 1
    client = _edge.EdgeProtocol(make_table())
    client.connection_made(transport)
    with pytest.raises(RuntimeError, match="native write failed"):
        client.data_received(BAD_REQUEST)
    assert transport.writes == []


def test_transport_without_write_sends_nothing():
    class NoWrite:
        def __init__(self):
            self.calls = []

        def close(self):
            self.calls.append("close")

    transport = NoWrite()
    answer_bad_request(transport)
    assert transport.calls == ["close"]


def test_closed_link_writes_and_closes_nothing():
    table = make_table()
    transport = FakeTransport()
    client = _edge.EdgeProtocol(table)
    client.connection_made(transport)
    table.close()
    client.data_received(BAD_REQUEST)
    assert transport.events == [("close",)]


def test_reattach_releases_the_first_transport_and_revives_the_link(native_capi):
    table = make_table()
    first = reactor.SocketTransport()
    second = FakeTransport()
    base_first, base_second = sys.getrefcount(first), sys.getrefcount(second)
    client = _edge.EdgeProtocol(table)
    client.connection_made(first)
    # Itself only: a native link writes and pauses through the capsule, binding no method.
    assert sys.getrefcount(first) == base_first + 1
    table.close()
    assert first.calls == ["close"]
    client.connection_made(second)
    assert sys.getrefcount(first) == base_first
    assert sys.getrefcount(second) == base_second + 4
    table.close()  # the link is open again
    assert second.calls == ["close"]
    client.connection_lost(None)
    assert sys.getrefcount(second) == base_second


def test_reattach_resets_the_native_path(native_capi):
    first = reactor.SocketTransport()
    second = FakeTransport()
    client = _edge.EdgeProtocol(make_table())
    client.connection_made(first)
    client.connection_made(second)
    client.data_received(BAD_REQUEST)
    assert first.native_writes == [] and first.writes == []
    assert second.data.startswith(b"HTTP/1.1 400 ")


def test_failed_capsule_import_is_tried_once_per_process():
    out = run_isolated(
        STUB_INSTALL
        + textwrap.dedent(
            """
        reactor = stub
        from pellix._native import _edge
        del reactor._TRANSPORT_C_API
        lookups = []
        def __getattr__(name):
            lookups.append(name)
            raise AttributeError(name)
        reactor.__getattr__ = __getattr__
        table = _edge.UpstreamTable([b"origin"], b"pellix", b"http")
        for transport in (reactor.SocketTransport(), reactor.SocketTransport(), object()):
            client = _edge.EdgeProtocol(table)
            print(client.connection_made(transport))
        print(lookups.count("_TRANSPORT_C_API"))
        """
        )
    )
    assert out == ["None", "None", "None", "1"]


def test_capsule_import_is_lazy():
    out = run_isolated(
        STUB_INSTALL
        + textwrap.dedent(
            """
        del sys.modules["pellix._native._reactor"], pellix._native._reactor
        from pellix._native import _edge
        print("pellix._native._reactor" in sys.modules)
        table = _edge.UpstreamTable([b"origin"], b"pellix", b"http")
        _edge.EdgeProtocol(table).connection_made(object())
        print("pellix._native._reactor" in sys.modules)
        sys.modules["pellix._native._reactor"] = pellix._native._reactor = stub
        _edge.EdgeProtocol(table).connection_made(stub.SocketTransport())
        print(stub.SocketTransport.__module__)
        """
        )
    )
    assert out == ["False", "False", "pellix._native._reactor"]


def test_capsule_record_layout():
    import ctypes

    class Record(ctypes.Structure):
        _fields_ = [
            ("version", ctypes.c_int),
            ("is_native", ctypes.c_void_p),
            ("write_bytes", ctypes.c_void_p),
            ("send_file", ctypes.c_void_p),
            ("input_pending", ctypes.c_void_p),
            ("peer_host", ctypes.c_void_p),
            ("set_reading_paused", ctypes.c_void_p),
            ("splice_begin", ctypes.c_void_p),
            ("splice_end_now", ctypes.c_void_p),
            ("splice_to_file", ctypes.c_void_p),
        ]

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(reactor._TRANSPORT_C_API, b"pellix._native._reactor._TRANSPORT_C_API")
    record = Record.from_address(address)
    offsets = [getattr(Record, name).offset for name, _ in Record._fields_[1:]]
    assert offsets == [8, 16, 24, 32, 40, 48, 56, 64, 72]
    assert record.version == 5 and all(getattr(record, name) for name, _ in Record._fields_[1:])
