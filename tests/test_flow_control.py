"""Write flow control on real loopback sockets: a client that stops reading
stops the origin connection's reading, so the proxy never buffers a response
faster than the client takes it, and nothing is lost when it reads again."""

import asyncio
import hashlib
import socket

import pytest
import uvloop

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable

BODY = bytes(range(256)) * (8 * 1024 * 1024 // 256)  # 8 MiB
PIECE = 65536
SOCKET_BUFFER = 32768  # small kernel buffers, so that back-pressure shows early


def small_socket(family=socket.AF_INET):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
    sock.setblocking(False)
    return sock


def listening_socket():
    sock = small_socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock


class Origin(asyncio.Protocol):
    """Answers one request with BODY, writing only while its transport lets it."""

    def __init__(self):
        self.written = 0
        self.paused = False
        self.received = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.received += data
        if b"\r\n\r\n" in self.received:
            self.received = b""
            self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(BODY))
            self.pump()

    def pump(self):
        while not self.paused and self.written < len(BODY):
            self.transport.write(BODY[self.written:self.written + PIECE])
            self.written += PIECE

    def pause_writing(self):
        self.paused = True

    def resume_writing(self):
        self.paused = False
        self.pump()


async def settle(origin, seconds=0.2, limit=5.0):
    """Waits until the origin's progress has stood still for ``seconds``."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    last = -1
    while loop.time() < deadline and origin.written != last:
        last = origin.written
        await asyncio.sleep(seconds)


async def slow_client_scenario():
    loop = asyncio.get_running_loop()
    origin = Origin()
    origin_server = await loop.create_server(lambda: origin, sock=listening_socket())
    table = UpstreamTable([b"origin"], b"1.1 pellix", b"http")
    upstream_sock = small_socket()
    await loop.sock_connect(upstream_sock, origin_server.sockets[0].getsockname())
    await loop.create_connection(lambda: UpstreamConnection(table, 0), sock=upstream_sock)
    proxy = await loop.create_server(lambda: EdgeProtocol(table), sock=listening_socket())
    client = small_socket()
    await loop.sock_connect(client, proxy.sockets[0].getsockname())
    try:
        await loop.sock_sendall(client, b"GET /big HTTP/1.1\r\nhost: origin\r\n\r\n")
        # The client reads nothing: the origin must come to a halt well short
        # of the body, held back by the paused origin connection.
        await settle(origin)
        assert origin.paused
        assert origin.written < len(BODY) // 2
        # Now the client reads; everything arrives, in order.
        received = bytearray()
        while True:
            chunk = await asyncio.wait_for(loop.sock_recv(client, 1 << 20), 10)
            received += chunk
            head, sep, body = bytes(received).partition(b"\r\n\r\n")
            if sep and len(body) >= len(BODY):
                break
            assert chunk, "proxy closed before the body was complete"
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        assert hashlib.sha256(body).digest() == hashlib.sha256(BODY).digest()
        assert table.stats()["requests"] == 1
    finally:
        client.close()
        table.close()
        origin.transport.close()
        proxy.close()
        origin_server.close()
        for _ in range(10):  # let the transports finish closing
            await asyncio.sleep(0.01)


@pytest.mark.parametrize("new_loop", [asyncio.new_event_loop, uvloop.new_event_loop],
                         ids=["asyncio", "uvloop"])
def test_slow_client_holds_back_the_origin(new_loop):
    loop = new_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(slow_client_scenario(), 30))
    finally:
        loop.close()
