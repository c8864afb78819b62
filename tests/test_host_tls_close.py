"""TLS clients leaving in every way clients leave, on both loops and both
TLS layers (the reactor's own, `--io native`, and the loop's ssl transport,
`--io loop`): each connection ends cleanly, nothing is reported to the loop
or logged as a warning, and the proxy goes on serving.

The clients are blocking stdlib TLS sockets in a thread, so that the only
TLS layer in the loop under test is the proxy's own.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import socket
import ssl
import struct

import pytest

from pellix.edge import Config, EdgeServer
from pellix.edge.demo import GREETING, start_origin
from pellix.edge.server import loop_factory
from rig.framing import final_response_end, frame
from rig.tls import self_signed

MODES = ["close_notify", "no close_notify", "reset", "mid-request", "after a response"]
CLOSES = 1000


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed(tmp_path_factory.mktemp("tls"))


def read_response(tls: ssl.SSLSocket) -> tuple[int, bytes]:
    """Status and body of one response, read by its framing."""
    data = b""
    while final_response_end(data) is None:
        chunk = tls.recv(65536)
        assert chunk, f"connection ended inside a response: {data!r}"
        data += chunk
    response = frame(data, 0)
    return response.status, response.body


def one_client(port: int, context: ssl.SSLContext, mode: str) -> None:
    """One TLS connection (handshake, a request unless mid-request) ended as `mode` says."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls = context.wrap_socket(raw, server_hostname="localhost")
    if mode == "mid-request":
        tls.sendall(b"GET / HTTP/1.1\r\nhost: t\r\n")  # the head's end never comes
        tls.unwrap().close()  # our close_notify, then the proxy's
        return
    last = b"connection: close\r\n" if mode == "after a response" else b""
    tls.sendall(b"GET / HTTP/1.1\r\nhost: t\r\n" + last + b"\r\n")
    assert read_response(tls) == (200, GREETING)
    if mode == "close_notify":
        tls.unwrap().close()
    elif mode == "no close_notify":
        tls.close()
    elif mode == "reset":
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
    else:  # the response said close: the client closes while the proxy lingers
        tls.unwrap().close()


def clients(port: int, cert, modes) -> None:
    context = ssl.create_default_context(cafile=str(cert))
    for mode in modes:
        one_client(port, context, mode)


@pytest.mark.parametrize("io", ["native", "loop"])
@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_every_way_a_tls_client_leaves_ends_cleanly(loop_name, io, certificate, caplog):
    cert, key = certificate
    reported = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: reported.append(context))
        origin = await start_origin()
        config = Config(
            upstreams=(f"127.0.0.1:{origin.sockets[0].getsockname()[1]}",),
            listen=("127.0.0.1:0",),
            tls_cert=cert,
            tls_key=key,
            pool=2,
            io=io,
        )
        try:
            async with EdgeServer(config) as server:
                port = server.addresses[0].port
                modes = list(itertools.islice(itertools.cycle(MODES), CLOSES))
                await asyncio.to_thread(clients, port, cert, modes)
                # Still serving, on a fresh connection.
                await asyncio.to_thread(clients, port, cert, ["close_notify"])
        finally:
            origin.close()

    with caplog.at_level(logging.WARNING):
        with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
            runner.run(asyncio.wait_for(main(), 300))
    assert [c.get("message") for c in reported] == []
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
