"""A real proxy on loopback for the hardening suites: a listening server of
EdgeProtocol, pre-warmed UpstreamConnection objects to a scripted origin, and
raw clients. Everything runs on one event loop and every wait is bounded.

The origin parses what it receives with h11, as an independent HTTP/1.1
implementation would: a forwarded request that h11 refuses is recorded as an
origin error, so no test can pass while the proxy forwards something an
origin would read differently.
"""

from __future__ import annotations

import asyncio
import dataclasses
import socket
import struct
from collections.abc import Awaitable, Callable

import h11

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable

AUTHORITY = b"origin.test"
VIA = b"1.1 edge"
SCHEME = b"http"
TIMEOUT = 5.0

OK_RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


@dataclasses.dataclass
class Forwarded:
    """One request as the origin read it."""

    method: bytes
    target: bytes
    headers: list[tuple[bytes, bytes]]
    body: bytes
    raw: bytes

    def field(self, name: bytes) -> list[bytes]:
        return [v for n, v in self.headers if n == name]


# What the origin does for one request: bytes to send, or one of the actions.
CLOSE = "close"  # close the connection (FIN)
RESET = "reset"  # abort with a TCP reset (SO_LINGER 0)
# float: sleep; Event: wait for it; a coroutine function: awaited with the
# writer (it streams what it likes).
Action = bytes | str | float | asyncio.Event | Callable[[asyncio.StreamWriter], Awaitable]
Script = Callable[[Forwarded], list[Action]]


def new_h11_server() -> h11.Connection:
    return h11.Connection(h11.SERVER, max_incomplete_event_size=1 << 20)


def reply_ok(_request: Forwarded) -> list[Action]:
    return [OK_RESPONSE]


def abort_with_reset(writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class Origin:
    """Reads requests with h11 and answers each with its script's actions."""

    def __init__(self, script: Script = reply_ok):
        self.script = script
        self.requests: list[Forwarded] = []
        self.errors: list[str] = []
        self.connections = 0
        self.writers: list[asyncio.StreamWriter] = []

    async def start(self) -> None:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        self.writers.append(writer)
        conn = new_h11_server()
        raw = bytearray()
        current: dict = {}
        try:
            while True:
                event = conn.next_event()
                if event is h11.NEED_DATA:
                    data = await reader.read(65536)
                    raw += data
                    conn.receive_data(data)
                    if not data:
                        return
                    continue
                if isinstance(event, h11.Request):
                    current = {"method": event.method, "target": event.target,
                               "headers": list(event.headers), "body": bytearray()}
                elif isinstance(event, h11.Data):
                    current["body"] += event.data
                elif isinstance(event, h11.EndOfMessage):
                    leftover, _ = conn.trailing_data
                    request = Forwarded(current["method"], current["target"], current["headers"],
                                        bytes(current["body"]), bytes(raw[: len(raw) - len(leftover)]))
                    self.requests.append(request)
                    if not await self._act(self.script(request), writer):
                        return
                    # The scripted answer is not h11's own: start a fresh
                    # parser for the next request, with what is buffered.
                    raw = bytearray(leftover)
                    conn = new_h11_server()
                    if leftover:  # (empty data would mean end of stream to h11)
                        conn.receive_data(bytes(leftover))
                elif isinstance(event, h11.ConnectionClosed):
                    return
        except h11.RemoteProtocolError as exc:
            self.errors.append(f"{exc}: {bytes(raw)!r}")
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.writers.remove(writer)
            if not writer.transport.is_closing():
                writer.close()

    async def _act(self, actions: list[Action], writer: asyncio.StreamWriter) -> bool:
        for action in actions:
            if isinstance(action, bytes):
                writer.write(action)
                await writer.drain()
            elif isinstance(action, float):
                await asyncio.sleep(action)
            elif isinstance(action, asyncio.Event):
                await action.wait()
            elif action == CLOSE:
                writer.close()
                return False
            elif action == RESET:
                abort_with_reset(writer)
                return False
            else:
                await action(writer)
        return True

    async def close(self) -> None:
        self.server.close()
        for w in list(self.writers):
            w.transport.abort()
        await self.server.wait_closed()


class Client:
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader, self.writer = reader, writer

    def send(self, data: bytes) -> None:
        self.writer.write(data)

    async def read_to_eof(self, timeout: float = TIMEOUT) -> tuple[bytes, bool]:
        """Everything until the proxy closes, and whether it did in time."""
        got = bytearray()
        try:
            async with asyncio.timeout(timeout):
                while chunk := await self.reader.read(65536):
                    got += chunk
        except TimeoutError:
            return bytes(got), False
        except ConnectionError:
            pass
        return bytes(got), True

    async def read_to_end(self, timeout: float = TIMEOUT) -> tuple[bytes, str]:
        """Everything until the stream ends, and how: "eof" (a clean close),
        "reset" or "timeout"."""
        got = bytearray()
        try:
            async with asyncio.timeout(timeout):
                while chunk := await self.reader.read(65536):
                    got += chunk
        except TimeoutError:
            return bytes(got), "timeout"
        except ConnectionResetError:
            return bytes(got), "reset"
        return bytes(got), "eof"

    async def read_responses(self, count: int, timeout: float = TIMEOUT) -> list[Response]:
        """`count` responses (fewer if the proxy closes first or time runs out)."""
        responses: list[Response] = []
        buf = bytearray()
        try:
            async with asyncio.timeout(timeout):
                while len(responses) < count:
                    response = take_response(buf)
                    if response is not None:
                        responses.append(response)
                        continue
                    chunk = await self.reader.read(65536)
                    if not chunk:
                        break
                    buf += chunk
        except (TimeoutError, ConnectionError):
            pass
        return responses

    def reset(self) -> None:
        abort_with_reset(self.writer)

    def close(self) -> None:
        """Leaves at once, discarding anything unsent."""
        self.writer.transport.abort()

    def shutdown(self) -> None:
        """Leaves in order: what was sent is delivered, then FIN."""
        self.writer.close()


@dataclasses.dataclass
class Response:
    status: int
    head: bytes
    body: bytes


def take_response(buf: bytearray) -> Response | None:
    """Cuts one complete response (content-length, chunked or bodiless) off
    the front of buf; the body of a chunked one is returned de-chunked."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = bytes(buf[: end + 4])
    length, chunked = 0, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding":
            chunked = value.strip().lower() == b"chunked"
    at = end + 4
    body = bytearray()
    if chunked:
        while True:
            eol = buf.find(b"\r\n", at)
            if eol < 0:
                return None
            size = int(bytes(buf[at:eol]).split(b";")[0], 16)
            at = eol + 2
            if size == 0:
                trailer_end = buf.find(b"\r\n\r\n", at - 2)
                if trailer_end < 0:
                    return None
                at = trailer_end + 4
                break
            if len(buf) < at + size + 2:
                return None
            body += buf[at : at + size]
            at += size + 2
    else:
        if len(buf) < at + length:
            return None
        body += buf[at : at + length]
        at += length
    del buf[:at]
    return Response(int(head.split(b" ", 2)[1]), head, bytes(body))


class Proxy:
    """An UpstreamTable with one origin entry, `origin_conns` pre-warmed
    connections to it, and a listening server of EdgeProtocol."""

    def __init__(self, script: Script = reply_ok, *, origin_conns: int = 1, replace_lost=False,
                 **table_kw):
        self.origin = Origin(script)
        self.origin_conns = origin_conns
        self.replace_lost = replace_lost
        self.table_kw = table_kw
        self.lost: list[int] = []
        self.clients: list[Client] = []
        self._tasks: set[asyncio.Task] = set()

    async def __aenter__(self) -> Proxy:
        loop = asyncio.get_running_loop()
        await self.origin.start()
        self.table = UpstreamTable([AUTHORITY], VIA, SCHEME, on_lost=self._on_lost, loop=loop,
                                   **self.table_kw)
        for _ in range(self.origin_conns):
            await self.connect_origin()
        self.server = await loop.create_server(lambda: EdgeProtocol(self.table), "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def _on_lost(self, index: int) -> None:
        self.lost.append(index)
        if self.replace_lost:
            task = asyncio.get_running_loop().create_task(self.connect_origin())
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def connect_origin(self) -> None:
        await asyncio.get_running_loop().create_connection(
            lambda: UpstreamConnection(self.table, 0), "127.0.0.1", self.origin.port)

    async def client(self) -> Client:
        c = Client(*await asyncio.open_connection("127.0.0.1", self.port))
        self.clients.append(c)
        return c

    def stats(self) -> dict:
        return self.table.stats()

    async def settled(self, timeout: float = TIMEOUT, **expected) -> dict:
        """Waits until stats() shows the expected values (by default: nothing
        in flight and nobody waiting); returns the last stats seen."""
        expected = {"inflight": 0, "waiting": 0} | expected
        await wait_for(lambda: all(self.stats()[k] == v for k, v in expected.items()), timeout)
        return self.stats()

    async def __aexit__(self, *exc) -> None:
        if self._tasks:  # replacements still connecting: let them land, then close them
            await asyncio.wait(list(self._tasks), timeout=TIMEOUT)
        for c in self.clients:
            c.close()
        self.table.close()
        self.server.close()
        await self.origin.close()
        await wait_for(lambda: self.table.connections() == 0, TIMEOUT)
        await asyncio.wait_for(self.server.wait_closed(), TIMEOUT)
        for _ in range(5):
            await asyncio.sleep(0)


async def wait_for(condition: Callable[[], object], timeout: float = TIMEOUT) -> bool:
    """Polls `condition` until it holds or `timeout` passes."""
    try:
        async with asyncio.timeout(timeout):
            while not condition():
                await asyncio.sleep(0.002)
    except TimeoutError:
        return False
    return True


def run(main: Callable[..., Awaitable], *args, loop_factory=None, limit: float = 120.0):
    """Runs a coroutine function in a fresh loop, bounded in time."""
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(asyncio.wait_for(main(*args), limit))


def error_bytes(status: int, token: str | None = None) -> bytes:
    """The proxy's own error response (no body, connection closed)."""
    lines = {400: b"400 Bad Request", 413: b"413 Content Too Large",
             431: b"431 Request Header Fields Too Large", 501: b"501 Not Implemented",
             502: b"502 Bad Gateway", 503: b"503 Service Unavailable"}
    out = b"HTTP/1.1 " + lines[status] + b"\r\n"
    if token:
        out += b"proxy-status: edge;error=" + token.encode() + b"\r\n"
    return out + b"content-length: 0\r\nconnection: close\r\n\r\n"
