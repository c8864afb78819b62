"""The transport link and the reactor's capsule: the real reactor's record
served to the request path, and (in a process of their own) the link's
cases that need a recording stand-in in the reactor's place."""

import asyncio
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

from pellix._native import _reactor
from rig.loopback import run, wait_for

CAPSULE = b"pellix._native._reactor._TRANSPORT_C_API"


class Record(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("is_native", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)),
        ("write_bytes", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object)),
        (
            "send_file",
            ctypes.PYFUNCTYPE(
                ctypes.c_longlong,
                ctypes.py_object,
                ctypes.c_int,
                ctypes.c_longlong,
                ctypes.c_longlong,
            ),
        ),
        ("input_pending", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)),
        (
            "peer_host",
            ctypes.PYFUNCTYPE(ctypes.c_long, ctypes.py_object, ctypes.c_char_p, ctypes.c_ulong),
        ),
        ("set_reading_paused", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)),
        ("splice_begin", ctypes.c_void_p),
        ("splice_end_now", ctypes.c_void_p),
        ("splice_to_file", ctypes.c_void_p),
    ]


def capsule_record() -> Record:
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return Record.from_address(get_pointer(_reactor._TRANSPORT_C_API, CAPSULE))


def test_capsule_record_serves_socket_transports():
    record = capsule_record()
    offsets = [getattr(Record, name).offset for name, _ in Record._fields_[1:]]
    assert offsets == [8, 16, 24, 32, 40, 48, 56, 64, 72]
    assert record.version == 5
    assert record.splice_begin and record.splice_end_now and record.splice_to_file

    async def main():
        loop = asyncio.get_running_loop()
        accepted = loop.create_future()

        class Keep(asyncio.Protocol):
            def connection_made(self, transport):
                accepted.set_result(transport)

        server = _reactor.create_server(loop, Keep, "127.0.0.1", 0)
        reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname())
        transport = await accepted
        assert type(transport).__qualname__ == "SocketTransport"
        assert record.is_native(transport) == 1
        assert record.is_native(writer.transport) == 0
        assert record.write_bytes(transport, b"first ") == 0
        transport.write(b"second ")
        assert record.write_bytes(transport, b"third") == 0  # in call order
        assert await reader.readexactly(18) == b"first second third"
        # From a file, only with nothing queued before it: the stream's order.
        with tempfile.TemporaryFile() as f:
            f.write(b"0123456789")
            f.flush()
            assert record.send_file(transport, f.fileno(), 2, 5) == 5
            assert await reader.readexactly(5) == b"23456"
        # The peer's host as get_extra_info has it, written into the caller's bytes.
        host = ctypes.create_string_buffer(64)
        size = record.peer_host(transport, host, 63)
        assert host.raw[:size].decode() == transport.get_extra_info("peername")[0]
        assert record.peer_host(transport, host, 3) == -1  # does not fit
        assert record.peer_host(writer.transport, host, 63) == -1
        # Input not read: bytes that arrive while reading is paused.
        assert record.input_pending(transport) == 0
        assert record.set_reading_paused(transport, 1) == 0
        assert not transport.is_reading()
        writer.write(b"unread")
        assert await wait_for(lambda: record.input_pending(transport) == 1)
        assert (
            record.set_reading_paused(transport, 0) == 0
        )  # read and passed on: none pending again
        assert transport.is_reading()
        assert await wait_for(lambda: record.input_pending(transport) == 0)
        assert record.input_pending(writer.transport) == 0
        transport.write_eof()
        with pytest.raises(RuntimeError):
            record.write_bytes(transport, b"late")
        transport.close()
        writer.close()
        server.close()
        await server.wait_closed()

    run(main)


def test_socket_transport_is_neither_made_nor_subclassed_from_python():
    with pytest.raises(TypeError):
        _reactor.SocketTransport()
    with pytest.raises(TypeError):
        type("Sub", (_reactor.SocketTransport,), {})


def test_link_cases_with_the_stand_in():
    """tests/transport_link_stub_cases.py, in a pytest process of its own."""
    testmods = os.environ.get("PELLIX_TESTMODS")
    if not testmods or not any(pathlib.Path(testmods).glob("pellix_test_reactor_stub*")):
        pytest.skip("the reactor stand-in is not built")
    here = pathlib.Path(__file__).parent
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            str(here / "transport_link_stub_cases.py"),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=here.parent,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and "skipped" not in done.stdout
