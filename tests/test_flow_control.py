"""Write flow control on real loopback sockets: a client that stops reading
stops the origin connection's reading, so the proxy never buffers a response
faster than the client takes it, and nothing is lost when it reads again."""

import asyncio
import hashlib
import socket

from rig.loopback import LOOPS, Proxy, run

# Flow control is the transports' (pause and resume on each side): every kind.
LOOP_KINDS = LOOPS

BODY = bytes(range(256)) * (8 * 1024 * 1024 // 256)  # 8 MiB
PIECE = 65536
SOCKET_BUFFER = 32768  # small kernel buffers, so that back-pressure shows early


def small_socket(family=socket.AF_INET):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
    sock.setblocking(False)
    return sock


class Stream:
    """The origin's answer to one request: BODY, written only while its
    transport lets it (``paused`` while it waits for room)."""

    def __init__(self):
        self.written = 0
        self.paused = False

    async def __call__(self, writer):
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(BODY))
        while self.written < len(BODY):
            writer.write(BODY[self.written : self.written + PIECE])
            self.written += PIECE
            self.paused = True
            await writer.drain()
            self.paused = False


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
    origin = Stream()
    async with Proxy(
        lambda request: [origin],
        authority=b"origin",
        via=b"1.1 pellix",
        table_loop=False,
        sockets=small_socket,
    ) as proxy:
        table = proxy.table
        client = small_socket()
        await loop.sock_connect(client, ("127.0.0.1", proxy.port))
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


def test_slow_client_holds_back_the_origin(loop_kind):
    run(slow_client_scenario, loop=loop_kind, limit=30)
