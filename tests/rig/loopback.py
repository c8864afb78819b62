"""A real proxy on loopback: a listening server of EdgeProtocol, pre-warmed
UpstreamConnection objects to a scripted origin, and raw clients. Everything
runs on one event loop (asyncio, uvloop, or the driven loop of rig.clock,
whose virtual clock the table then reads) and every wait is bounded.

The proxy's own sockets (its listener and its origin connections) are the
loop's transports, or, for the kinds "native-asyncio" and "native-uvloop",
the reactor's SocketTransport inside that loop. The origin and the clients
always use the loop's own transports.

The origin records every byte each connection receives and parses the
requests in it with h11, as an independent HTTP/1.1 implementation would: a
forwarded request that h11 refuses is recorded as an origin error, so no
test can pass while the proxy forwards something an origin would read
differently.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import os
import socket
import struct
from collections.abc import Awaitable, Callable

import h11
import pytest
import uvloop

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable

from .clock import DrivenLoop, is_driven
from .framing import final_response_end, frame

AUTHORITY = b"origin.test"
VIA = b"1.1 edge"
SCHEME = b"http"
TIMEOUT = 5.0

OK_RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"

try:
    from pellix._native import _reactor
except ImportError:  # pragma: no cover - the reactor is built with the package
    _reactor = None

# The loop kinds a scenario can run on. "driven" is asyncio's selector loop
# on a virtual clock (rig.clock), for the scenarios that wait on time-outs.
LOOP_FACTORIES = {
    "asyncio": asyncio.new_event_loop,
    "uvloop": uvloop.new_event_loop,
    "driven": DrivenLoop,
}
if _reactor is not None:
    LOOP_FACTORIES |= {
        "native-asyncio": asyncio.new_event_loop,
        "native-uvloop": uvloop.new_event_loop,
    }
# Every transport: for the modules whose subject is the transport (its
# contract, flow control, lost clients, closes, sending bodies).
LOOPS = sorted(LOOP_FACTORIES.keys() - {"driven"})
# Where the transport is not what is tested, one kind does.
ONE_LOOP = ("asyncio",)
# Where time-outs are waited for: the virtual clock.
DRIVEN = ("driven",)


def loop_kinds(module) -> tuple[str, ...] | list[str]:
    """The kinds a test module's `loop_kind` runs on: its LOOP_KINDS, stated
    once at the top of the module (ONE_LOOP when it states none)."""
    return getattr(module, "LOOP_KINDS", ONE_LOOP)


# The proxy's sockets are the reactor's while a "native-*" kind runs.
_native_io = False


def native_io() -> bool:
    """True while the scenario running is of a "native-*" kind."""
    return _native_io


# ---- running a scenario ------------------------------------------------------


def run(
    main: Callable[..., Awaitable] | Awaitable,
    *args,
    loop_factory=None,
    loop: str | None = None,
    limit: float = 120.0,
):
    """Runs a coroutine function (or a coroutine) in a fresh loop, bounded
    in time; `loop` names the kind ("asyncio", "uvloop"), `loop_factory`
    gives it directly."""
    global _native_io
    native = False
    if loop is not None:
        loop_factory = LOOP_FACTORIES[loop]
        native = loop.startswith("native-")
    coro = main if asyncio.iscoroutine(main) else main(*args)
    _native_io = native
    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(asyncio.wait_for(coro, limit))
    finally:
        _native_io = False


@pytest.fixture
def run_on_each_loop(loop_kind):
    """Runs a coroutine function to completion in a fresh loop of each kind
    of the module's LOOP_KINDS (`loop_kind`, parametrised in conftest)."""

    def runner(main, *args):
        return run(main, *args, loop=loop_kind, limit=60.0)

    return runner


async def wait_for(condition: Callable[[], object], timeout: float = TIMEOUT) -> bool:
    """Polls `condition` until it holds or `timeout` passes."""
    try:
        async with asyncio.timeout(timeout):
            while not condition():
                await asyncio.sleep(0.002)
    except TimeoutError:
        return False
    return True


def open_descriptors() -> int:
    """How many descriptors this process holds."""
    return len(os.listdir("/proc/self/fd"))


@contextlib.contextmanager
def full_listener():
    """A loopback listener whose accept queue is full: backlog 0 and one
    connection waiting that is never accepted, so the kernel drops every
    further SYN and a connect to it neither completes nor fails. Yields its
    (host, port)."""
    listener = socket.socket()
    fillers: list[socket.socket] = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        while not accept_queue_full(listener):
            fillers.append(socket.create_connection(listener.getsockname(), timeout=TIMEOUT))
        yield listener.getsockname()
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def accept_queue_full(listener: socket.socket) -> bool:
    """Linux reports a listener's accept queue in TCP_INFO: tcpi_unacked is
    its length, tcpi_sacked its limit."""
    info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    length, limit = struct.unpack_from("II", info, 24)
    return length > limit


# ---- the origin -----------------------------------------------------------------


class Forwarded(bytes):
    """One request as the origin read it: its bytes as received (head and
    body in their framing), and h11's reading of them."""

    method: bytes
    target: bytes
    headers: list[tuple[bytes, bytes]]
    body: bytes

    def __new__(cls, raw: bytes, method: bytes, target: bytes, headers, body: bytes) -> Forwarded:
        self = super().__new__(cls, raw)
        self.method, self.target, self.headers, self.body = method, target, headers, body
        return self

    @property
    def raw(self) -> bytes:
        return bytes(self)

    @property
    def head(self) -> bytes:
        return self.raw[: self.raw.find(b"\r\n\r\n") + 4]

    def field(self, name: bytes) -> list[bytes]:
        return [v for n, v in self.headers if n == name]


# What the origin does for one request: bytes to send, or one of the actions.
CLOSE = "close"  # close the connection (FIN)
RESET = "reset"  # abort with a TCP reset (SO_LINGER 0)
# float: sleep; Event: wait for it; a coroutine function: awaited with the
# writer (it streams what it likes).
Action = bytes | str | float | asyncio.Event | Callable[[asyncio.StreamWriter], Awaitable]


@dataclasses.dataclass
class Reply:
    """An answer in pieces, flushed one by one with a short pause between
    them so that each is read alone; an event among them holds the rest back
    until it is set."""

    pieces: tuple[bytes | asyncio.Event, ...] = ()
    close: bool = False  # the origin closes after the last piece
    hold: asyncio.Event | None = None  # sent only once this is set

    def actions(self) -> list[Action]:
        out: list[Action] = [self.hold] if self.hold is not None else []
        for i, piece in enumerate(self.pieces):
            if i and not isinstance(piece, asyncio.Event):
                out.append(0.002)
            out.append(piece)
        return out + ([CLOSE] if self.close else [])


# What the origin answers to one request: a list of actions or a Reply.
Respond = Callable[[Forwarded], "list[Action] | Reply"]


def reply_ok(_request: Forwarded) -> list[Action]:
    return [OK_RESPONSE]


def scripted(*replies: Reply | list[Action]) -> Respond:
    """Answers the requests in turn with the given replies."""
    queue = list(replies)
    return lambda request: queue.pop(0)


def abort_with_reset(writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def new_h11_server() -> h11.Connection:
    return h11.Connection(h11.SERVER, max_incomplete_event_size=1 << 20)


@dataclasses.dataclass
class OriginConn:
    """One connection the origin accepted."""

    writer: asyncio.StreamWriter
    received: bytearray = dataclasses.field(default_factory=bytearray)
    ended: asyncio.Event = dataclasses.field(default_factory=asyncio.Event)
    proxy_closed: bool = False  # the proxy closed its side


class Origin:
    """A loopback origin. Every connection is recorded in `conns` with every
    byte it received; each request read from it goes to `requests` and is
    answered by `respond(request)` (a list of actions or a Reply). With
    `respond=None` the origin only records and never answers."""

    def __init__(self, respond: Respond | None = reply_ok):
        self.respond = respond
        self.conns: list[OriginConn] = []
        self.requests: list[Forwarded] = []
        self.errors: list[str] = []
        self.accepted = 0  # connections taken in (conns may be pruned)
        self._changed = asyncio.Event()

    async def start(self, *, sock: socket.socket | None = None) -> None:
        if sock is None:
            self.server = await asyncio.start_server(self._take, "127.0.0.1", 0)
        else:
            self.server = await asyncio.start_server(self._take, sock=sock)
        self.port = self.server.sockets[0].getsockname()[1]

    @property
    def connections(self) -> int:
        """How many connections the origin accepted."""
        return len(self.conns)

    @property
    def received(self) -> bytes:
        """Every byte received, connection after connection."""
        return b"".join(bytes(c.received) for c in self.conns)

    async def wait_received(self, n: int, timeout: float = 10.0) -> bytes:
        """Waits until at least `n` bytes were received in all."""
        async with asyncio.timeout(timeout):
            while len(self.received) < n:
                self._changed.clear()
                await self._changed.wait()
        return self.received

    async def _read(self, reader: asyncio.StreamReader, conn: OriginConn) -> bytes:
        data = await reader.read(65536)
        conn.received += data
        self._changed.set()
        if not data:
            conn.proxy_closed = True
        return data

    async def _take(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.accepted += 1
        await self._serve(reader, writer)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn = OriginConn(writer)
        self.conns.append(conn)
        self._changed.set()
        try:
            if self.respond is None:
                while await self._read(reader, conn):
                    pass
            else:
                await self._answer(reader, conn)
        except ConnectionError:
            conn.proxy_closed = True
        except asyncio.CancelledError:
            pass
        finally:
            if not writer.transport.is_closing():
                writer.close()
            conn.ended.set()

    async def _answer(self, reader: asyncio.StreamReader, conn: OriginConn) -> None:
        parser = new_h11_server()
        raw = bytearray()
        current: dict = {}
        try:
            while True:
                event = parser.next_event()
                if event is h11.NEED_DATA:
                    data = await self._read(reader, conn)
                    raw += data
                    parser.receive_data(data)
                    if not data:
                        return
                    continue
                if isinstance(event, h11.Request):
                    current = {
                        "method": event.method,
                        "target": event.target,
                        "headers": list(event.headers),
                        "body": bytearray(),
                    }
                elif isinstance(event, h11.Data):
                    current["body"] += event.data
                elif isinstance(event, h11.EndOfMessage):
                    leftover, _ = parser.trailing_data
                    request = Forwarded(
                        bytes(raw[: len(raw) - len(leftover)]),
                        current["method"],
                        current["target"],
                        current["headers"],
                        bytes(current["body"]),
                    )
                    self.requests.append(request)
                    answer = self.respond(request)
                    if isinstance(answer, Reply):
                        answer = answer.actions()
                    if not await self._act(answer, conn.writer):
                        return
                    # The scripted answer is not h11's own: start a fresh
                    # parser for the next request, with what is buffered.
                    raw = bytearray(leftover)
                    parser = new_h11_server()
                    if leftover:  # (empty data would mean end of stream to h11)
                        parser.receive_data(bytes(leftover))
                elif isinstance(event, h11.ConnectionClosed):
                    return
        except h11.RemoteProtocolError as exc:
            self.errors.append(f"{exc}: {bytes(raw)!r}")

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
        for conn in self.conns:
            if not conn.ended.is_set():
                conn.writer.transport.abort()
        await self.server.wait_closed()


# ---- clients ---------------------------------------------------------------------


@dataclasses.dataclass
class Response:
    status: int
    head: bytes
    body: bytes


class Client:
    # How long a connection that should stay open is watched for a close.
    QUIET = 0.05

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader, self.writer = reader, writer

    def send(self, data: bytes) -> None:
        self.writer.write(data)

    async def read(self, n: int, timeout: float = TIMEOUT) -> bytes:
        """Exactly `n` bytes (an error if they do not come in time)."""
        return await asyncio.wait_for(self.reader.readexactly(n), timeout)

    async def read_all(self, timeout: float = TIMEOUT) -> bytes:
        """Everything until the proxy closes (an error if it does not in time)."""
        return await asyncio.wait_for(self.reader.read(), timeout)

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

    async def read_response(
        self, *, head: bool = False, timeout: float = TIMEOUT
    ) -> tuple[bytes, str]:
        """The bytes of one final response (with any 1xx before it, and any
        bytes that came in the same reads after it), read up to its end by its
        framing, or up to the end of the stream when that comes first or
        delimits the body; and how it ended: "framed", "eof" (a clean close),
        "reset" or "timeout". `head`: it answers a HEAD."""
        got = bytearray()
        try:
            async with asyncio.timeout(timeout):
                while final_response_end(got, head=head) is None:
                    chunk = await self.reader.read(65536)
                    if not chunk:
                        return bytes(got), "eof"
                    got += chunk
        except TimeoutError:
            return bytes(got), "timeout"
        except ConnectionResetError:
            return bytes(got), "reset"
        return bytes(got), "framed"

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

    async def is_open(self) -> bool:
        """True when nothing, not even an end of stream, arrives for a while."""
        try:
            extra = await asyncio.wait_for(self.reader.read(1), self.QUIET)
        except TimeoutError:
            return True
        assert extra == b"", f"unexpected bytes {extra!r}"
        return False

    def reset(self) -> None:
        """Leaves with a TCP reset, which the proxy meets at its next write
        (its reading is paused while a request is in flight)."""
        abort_with_reset(self.writer)

    def close(self) -> None:
        """Leaves at once, discarding anything unsent."""
        self.writer.transport.abort()

    def shutdown(self) -> None:
        """Leaves in order: what was sent is delivered, then FIN."""
        self.writer.close()

    async def close_and_wait(self) -> None:
        """Leaves in order and waits until the socket is closed."""
        self.writer.close()
        with contextlib.suppress(ConnectionError):
            await self.writer.wait_closed()


class StrictClient(Client):
    """A client whose reads fail the test when the proxy neither answers nor
    closes in time: read_to_eof gives the bytes up to the close, and close
    leaves in order and waits for it."""

    async def read_to_eof(self, timeout: float = TIMEOUT) -> bytes:  # type: ignore[override]
        return await self.read_all(timeout)

    async def read_to_reset(self, timeout: float = TIMEOUT) -> bytes:
        """Everything up to a connection reset, which must end the stream
        (a clean end of stream fails)."""
        got, how = await self.read_to_end(timeout)
        if how != "reset":
            raise AssertionError(f"stream ended by {how} after {got!r}")
        return got

    async def close(self) -> None:  # type: ignore[override]
        await self.close_and_wait()


def take_response(buf: bytearray) -> Response | None:
    """Cuts one complete response (content-length, chunked or bodiless) off
    the front of buf; the body of a chunked one is returned de-chunked. A
    response with no framing header is taken as bodiless."""
    f = frame(buf, unframed_is_empty=True)
    if f is None:
        return None
    assert f.end is not None
    del buf[: f.end]
    return Response(f.status, f.head, f.body)


async def open_client(server: asyncio.AbstractServer):
    """A raw (reader, writer) pair to a listening server, TCP or Unix."""
    sock = server.sockets[0]
    if sock.family == socket.AF_UNIX:
        return await asyncio.open_unix_connection(sock.getsockname())
    host, port = sock.getsockname()[:2]
    return await asyncio.open_connection(host, port)


async def close_writer(writer: asyncio.StreamWriter) -> None:
    writer.close()
    with contextlib.suppress(OSError):
        await writer.wait_closed()


# ---- the proxy ---------------------------------------------------------------------


class Proxy:
    """An UpstreamTable with one origin entry, `origin_conns` pre-warmed
    connections to its origin, and a listening server of EdgeProtocol (TCP
    on `host`, or a Unix socket at `unix_path`).

    `respond` scripts the origin (see Origin). `native` makes the proxy's
    listener and origin connections with the reactor (default: whether a
    "native-*" kind is running; a Unix listener is always the loop's).
    `table_loop=False` builds the
    table without a loop (so without timers). `sockets`, when given, makes
    every socket (origin listener, origin connections, proxy listener) with
    that factory, e.g. one with small kernel buffers. `client` is the kind
    of Client that client() opens. `keep_upstreams` keeps every origin
    connection made in `upstreams` (alive: leave it off where objects are
    counted)."""

    def __init__(
        self,
        respond: Respond | None = reply_ok,
        *,
        origin_conns: int = 1,
        replace_lost=False,
        authority: bytes = AUTHORITY,
        via: bytes = VIA,
        scheme: bytes = SCHEME,
        host: str = "127.0.0.1",
        unix_path: str | None = None,
        table_loop: bool = True,
        sockets: Callable[[], socket.socket] | None = None,
        client: type[Client] = Client,
        native: bool | None = None,
        keep_upstreams: bool = False,
        **table_kw,
    ):
        self.native = native_io() if native is None else native
        self.origin = Origin(respond)
        self.origin_conns = origin_conns
        self.replace_lost = replace_lost
        self.entry = (authority, via, scheme)
        self.host, self.unix_path = host, unix_path
        self.table_loop = table_loop
        self.sockets = sockets
        self.client_type = client
        self.table_kw = table_kw
        self.lost: list[int] = []
        self.keep_upstreams = keep_upstreams
        self.upstreams: list[UpstreamConnection] = []
        self.clients: list[Client] = []
        self._tasks: set[asyncio.Task] = set()
        self._opened = 0  # client connections opened by client()
        self._accepted = 0  # client connections the listener took in
        self._connected = 0  # origin connections made

    def _listening(self) -> socket.socket | None:
        if self.sockets is None:
            return None
        sock = self.sockets()
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        return sock

    async def __aenter__(self) -> Proxy:
        loop = asyncio.get_running_loop()
        await self.origin.start(sock=self._listening())
        authority, via, scheme = self.entry
        if self.table_loop:
            self.table_kw.setdefault("loop", loop)
        if is_driven(loop):
            self.table_kw.setdefault("clock", loop.time)
        self.table = UpstreamTable([authority], via, scheme, on_lost=self._on_lost, **self.table_kw)
        for _ in range(self.origin_conns):
            await self.connect_origin()
        await wait_for(lambda: self.origin.connections >= self.origin_conns)

        def factory() -> EdgeProtocol:
            self._accepted += 1
            return EdgeProtocol(self.table)

        if self.unix_path:
            self.server = await loop.create_unix_server(factory, self.unix_path)
            self.port = None
        else:
            sock = self._listening()
            if self.native:
                if sock is None:
                    self.server = _reactor.create_server(loop, factory, self.host, 0)
                else:
                    self.server = _reactor.create_server(loop, factory, sock=sock)
            elif sock is None:
                self.server = await loop.create_server(factory, self.host, 0)
            else:
                self.server = await loop.create_server(factory, sock=sock)
            self.port = self.server.sockets[0].getsockname()[1]
        return self

    def _on_lost(self, index: int) -> None:
        self.lost.append(index)
        if self.replace_lost:
            task = asyncio.get_running_loop().create_task(self.connect_origin())
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def connect_origin(self) -> None:
        loop = asyncio.get_running_loop()

        def factory() -> UpstreamConnection:
            protocol = UpstreamConnection(self.table, 0)
            if self.keep_upstreams:
                self.upstreams.append(protocol)
            return protocol

        if self.native and self.sockets is None:
            await _reactor.create_connection(loop, factory, "127.0.0.1", self.origin.port)
        elif self.sockets is None:
            await loop.create_connection(factory, "127.0.0.1", self.origin.port)
        else:
            sock = self.sockets()
            sock.setblocking(False)
            await loop.sock_connect(sock, ("127.0.0.1", self.origin.port))
            await loop.create_connection(factory, sock=sock)
        self._connected += 1

    async def client(self) -> Client:
        c = self.client_type(*await open_client(self.server))
        self._opened += 1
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
        # A connection the kernel completed may not be accepted yet: asyncio
        # (3.13.0) takes a socket off the listen queue in one callback and
        # attaches its transport to the server in a task that runs later; a
        # server closed in between fails that attach and drops the accepted
        # socket unclosed, to be found by the garbage collector in some
        # later test. So every listener first takes in all that reached it.
        if self.server.is_serving():
            await wait_for(lambda: self._accepted >= self._opened)
        await wait_for(lambda: self.origin.accepted >= self._connected)
        for c in self.clients:
            c.writer.transport.abort()
        self.table.close()
        self.server.close()
        await self.origin.close()
        await wait_for(lambda: self.table.connections() == 0, TIMEOUT)
        await asyncio.wait_for(self.server.wait_closed(), TIMEOUT)
        for _ in range(5):
            await asyncio.sleep(0)


def answer_with(index: int) -> Respond:
    """An origin that names itself in every response body."""
    body = b"%d" % index
    return lambda request: [b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)]


class Fronted:
    """`count` loopback origins, each the entry of its index in one table
    (with `routes`, if any), `conns` connections to each, and a listener in
    front."""

    def __init__(self, count: int, routes=None, *, conns: int = 1, **table_kw):
        self.origins = [Origin(answer_with(i)) for i in range(count)]
        self.routes, self.conns, self.table_kw = routes, conns, table_kw

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        for origin in self.origins:
            await origin.start()
        entries = [b"origin%d.test" % i for i in range(len(self.origins))]
        # As the host's pools do for an origin they give up on: nothing is
        # being connected, so clients queued for it are answered at once.
        self.table = UpstreamTable(
            entries,
            VIA,
            SCHEME,
            loop=loop,
            routes=self.routes,
            on_lost=lambda i: self.table.set_connecting(i, 0),
            **self.table_kw,
        )
        for index, origin in enumerate(self.origins):
            for _ in range(self.conns):
                await loop.create_connection(
                    lambda i=index: UpstreamConnection(self.table, i), "127.0.0.1", origin.port
                )
        assert await wait_for(lambda: all(o.connections == self.conns for o in self.origins))
        self.server = await loop.create_server(lambda: EdgeProtocol(self.table), "127.0.0.1", 0)
        return self

    async def client(self) -> Client:
        return Client(*await open_client(self.server))

    async def __aexit__(self, *exc) -> None:
        self.table.close()
        self.server.close()
        for origin in self.origins:
            await origin.close()
        await self.server.wait_closed()


def error_bytes(status: int, token: str | None = None, *, proxy: bytes = b"edge") -> bytes:
    """The proxy's own error response (no body, connection closed)."""
    lines = {
        400: b"400 Bad Request",
        408: b"408 Request Timeout",
        413: b"413 Content Too Large",
        431: b"431 Request Header Fields Too Large",
        501: b"501 Not Implemented",
        502: b"502 Bad Gateway",
        503: b"503 Service Unavailable",
        504: b"504 Gateway Timeout",
    }
    out = b"HTTP/1.1 " + lines[status] + b"\r\n"
    if token:
        out += b"proxy-status: " + proxy + b";error=" + token.encode() + b"\r\n"
    return out + b"content-length: 0\r\nconnection: close\r\n\r\n"
