"""HTTP/2 clients for the tests, on asyncio streams (so that a proxy in the
same loop is served while they wait), every wait bounded by a time-out.

- `H2Client`: a connection by TLS with ALPN h2 or in cleartext with prior
  knowledge, driven by the `h2` package's state machine. `request()` sends a
  request on a new stream and reads its response by the framing: the
  response HEADERS (after any 1xx), the DATA, the trailers, up to
  END_STREAM, RST_STREAM or GOAWAY. Several may run at once on one
  connection.
- `RawH2`: the same connection without a state machine, for abuse: the test
  writes any frames (`rst_burst`, `continuation_flood`, `settings_flood`,
  `ping_flood`, or frames built by hand) and reads the frames the server
  sends until it closes.

Both raise NotH2 when the server does not take h2: no ALPN h2 selected, or
an HTTP/1 answer to the preface in cleartext.

    async with await H2Client.open(port, tls=True) as client:
        response = await client.request("POST", "/upload", [("x-id", "1")], body)
        assert (response.status, response.trailers) == (200, [])

    async with await RawH2.open(port, tls=False) as raw:
        await raw.send(*raw.rst_burst(1000))
        await raw.read_to_close()
        assert raw.goaway().error_code == ENHANCE_YOUR_CALM
"""

from __future__ import annotations

import asyncio
import contextlib
import ssl
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events
import hpack
from hyperframe.frame import (
    ContinuationFrame,
    DataFrame,
    Frame,
    GoAwayFrame,
    HeadersFrame,
    PingFrame,
    RstStreamFrame,
    SettingsFrame,
    WindowUpdateFrame,
)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_HEADER = 9
# Error codes of RFC 9113, section 7.
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0x0, 0x1, 0x2, 0x3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 0x5, 0x6, 0x7, 0x8
COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x9, 0xB

Header = tuple[bytes | str, bytes | str]


class NotH2(Exception):
    """The server does not take h2 here: it did not select h2 by ALPN (or
    refused the handshake for it), or answered the cleartext preface in HTTP/1."""


class ConnectionClosed(Exception):
    """The server closed the connection before the response ended."""


def client_context(cafile: str | None = None) -> ssl.SSLContext:
    """Offers only h2 by ALPN; verifies the server against `cafile` when given
    (the tests' self-signed certificates are otherwise taken as they are)."""
    context = ssl.create_default_context(cafile=cafile)
    if cafile is None:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    return context


async def open_stream(
    port: int,
    *,
    tls: bool | ssl.SSLContext,
    host: str = "127.0.0.1",
    server_hostname: str = "localhost",
    timeout: float = 10.0,
) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A connection to host:port: TLS (a context of its own, or client_context())
    that must select h2, or cleartext."""
    context = None
    if tls:
        context = tls if isinstance(tls, ssl.SSLContext) else client_context()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(
                host, port, ssl=context, server_hostname=server_hostname if context else None
            ),
            timeout,
        )
    except ssl.SSLError as exc:
        if "NO APPLICATION PROTOCOL" in str(exc).upper().replace("_", " "):
            raise NotH2("the server refused ALPN h2") from exc
        raise
    if context is not None:
        selected = writer.get_extra_info("ssl_object").selected_alpn_protocol()
        if selected != "h2":
            writer.close()
            raise NotH2(f"the server selected {selected!r} by ALPN, not h2")
    return reader, writer


def refuse_http1(first: bytes) -> None:
    """Raises NotH2 when the server's first bytes are an HTTP/1 answer (to
    the preface of a cleartext connection it does not take as h2)."""
    if first.startswith(b"HTTP/1."):
        raise NotH2(f"the server answered in HTTP/1: {first[:40]!r}")


def as_bytes(value: bytes | str) -> bytes:
    return value if isinstance(value, bytes) else value.encode("latin-1")


def request_headers(
    method: str, path: str, authority: str, scheme: str, headers: Iterable[Header]
) -> list[tuple[bytes, bytes]]:
    pseudo = [(":method", method), (":scheme", scheme), (":authority", authority), (":path", path)]
    return [(as_bytes(k), as_bytes(v)) for k, v in [*pseudo, *headers]]


@dataclass
class Response:
    """One stream's response as it arrived; `reset` is the RST_STREAM error
    code, `refused` says a GOAWAY left the stream unprocessed, `sent` counts
    the request body bytes sent before the answer came."""

    stream_id: int
    status: int | None = None
    headers: list[tuple[bytes, bytes]] = field(default_factory=list)
    body: bytearray = field(default_factory=bytearray)
    trailers: list[tuple[bytes, bytes]] = field(default_factory=list)
    informational: list[tuple[int, list[tuple[bytes, bytes]]]] = field(default_factory=list)
    reset: int | None = None
    refused: bool = False
    ended: bool = False
    sent: int = 0

    def header(self, name: str) -> bytes | None:
        """The first value of a (lowercase) field of the response head."""
        wanted = name.encode()
        return next((v for k, v in self.headers if k == wanted), None)


def split_status(headers: Sequence[tuple[bytes, bytes]]) -> tuple[int, list[tuple[bytes, bytes]]]:
    status = next(int(v) for k, v in headers if k == b":status")
    return status, [(k, v) for k, v in headers if not k.startswith(b":")]


class H2Client:
    """One HTTP/2 client connection (open it with `await H2Client.open(...)`,
    or `async with await H2Client.open(...) as client`)."""

    def __init__(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        *,
        scheme: str,
        timeout: float,
        **config: bool,
    ) -> None:
        self.reader, self.writer = reader, writer
        self.scheme, self.timeout = scheme, timeout
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None, **config)
        )
        self.streams: dict[int, Response] = {}
        self.goaway: h2.events.ConnectionTerminated | None = None
        self.ping_acks: list[bytes] = []
        self._heard = False  # any bytes from the server yet
        self.closed = False
        self._reading = asyncio.Lock()

    @classmethod
    async def open(
        cls,
        port: int,
        *,
        tls: bool | ssl.SSLContext = True,
        settings: dict[int, int] | None = None,
        config: dict[str, bool] | None = None,
        timeout: float = 10.0,
        **options,
    ) -> H2Client:
        """Connects and sends the preface and SETTINGS (`settings` added to h2's
        own); `config` overrides h2's checks (validate_inbound_headers=False
        lets a test see what a server sent that h2 would refuse); `options` go
        to open_stream (host, server_hostname)."""
        reader, writer = await open_stream(port, tls=tls, timeout=timeout, **options)
        scheme = "https" if tls else "http"
        client = cls(reader, writer, scheme=scheme, timeout=timeout, **(config or {}))
        client.conn.initiate_connection()
        if settings:
            client.conn.update_settings(settings)
        await client._flush()
        return client

    async def __aenter__(self) -> H2Client:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def _flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)
            await asyncio.wait_for(self.writer.drain(), self.timeout)

    def _on(self, event: h2.events.Event) -> None:
        stream = self.streams.get(getattr(event, "stream_id", 0) or 0)
        if isinstance(event, h2.events.InformationalResponseReceived) and stream:
            stream.informational.append(split_status(event.headers))
        elif isinstance(event, h2.events.ResponseReceived) and stream:
            stream.status, stream.headers = split_status(event.headers)
        elif isinstance(event, h2.events.DataReceived) and stream:
            stream.body += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived) and stream:
            stream.trailers = list(event.headers)
        elif isinstance(event, h2.events.StreamEnded) and stream:
            stream.ended = True
        elif isinstance(event, h2.events.StreamReset) and stream:
            stream.reset = event.error_code
        elif isinstance(event, h2.events.PingAckReceived):
            self.ping_acks.append(event.ping_data)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = event
            for sid, s in self.streams.items():
                if sid > (event.last_stream_id or 0) and not s.ended:
                    s.refused = True

    async def _read_once(self) -> None:
        """Reads one chunk and handles its events; closed is set at EOF."""
        try:
            data = await asyncio.wait_for(self.reader.read(65536), self.timeout)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return
        if not self._heard:
            refuse_http1(data)
            self._heard = True
        for event in self.conn.receive_data(data):
            self._on(event)
        await self._flush()

    async def _read_until(self, done) -> None:
        while not done():
            if self.closed:
                raise ConnectionClosed(f"closed by the server (GOAWAY {self.goaway})")
            async with self._reading:
                if not done() and not self.closed:
                    await self._read_once()

    async def start_request(
        self,
        method: str,
        path: str,
        headers: Iterable[Header] = (),
        body: bytes | None = None,
        *,
        authority: str = "localhost",
        trailers: Iterable[Header] | None = None,
    ) -> int:
        """Sends one request on a new stream (the body within the flow-control
        windows the server grants); returns the stream's id."""
        sid = self.conn.get_next_available_stream_id()
        self.streams[sid] = Response(sid)
        head = request_headers(method, path, authority, self.scheme, headers)
        last = body is None and trailers is None
        self.conn.send_headers(sid, head, end_stream=last)
        await self._flush()
        if body is not None:
            if not await self._send_body(sid, body, end_stream=trailers is None):
                return sid
        if trailers is not None:
            self.conn.send_headers(sid, [(as_bytes(k), as_bytes(v)) for k, v in trailers], True)
            await self._flush()
        return sid

    async def _send_body(self, sid: int, body: bytes, *, end_stream: bool) -> bool:
        """Sends the body as the windows allow; False when an answer came
        first (a server may answer before the body is all sent: 413, say),
        and the rest is left unsent."""
        stream, view = self.streams[sid], memoryview(body)

        def can_send() -> bool:
            return self._answered(stream) or self.conn.local_flow_control_window(sid) > 0

        while not self._answered(stream):
            window = self.conn.local_flow_control_window(sid)
            size = min(window, self.conn.max_outbound_frame_size, len(view))
            if size == 0 and view:
                await self._read_until(can_send)
                continue
            last = end_stream and size == len(view)
            self.conn.send_data(sid, bytes(view[:size]), end_stream=last)
            stream.sent += size
            await self._flush()
            view = view[size:]
            if not view:
                return True
        return False

    @staticmethod
    def _answered(stream: Response) -> bool:
        return stream.ended or stream.reset is not None or stream.refused

    def _window(self, sid: int) -> int:
        return self.conn.local_flow_control_window(sid)

    async def response(self, sid: int) -> Response:
        """The response of stream `sid`, once it ended, was reset or refused."""
        stream = self.streams[sid]
        await self._read_until(lambda: self._answered(stream))
        return stream

    async def request(
        self, method: str, path: str, headers: Iterable[Header] = (), body=None, **kw
    ):
        return await self.response(await self.start_request(method, path, headers, body, **kw))

    async def ping(self, payload: bytes = b"pellix!!") -> None:
        """Sends a PING and returns once its ACK arrived."""
        self.conn.ping(payload)
        await self._flush()
        await self._read_until(lambda: payload in self.ping_acks)

    async def close(self) -> None:
        """Sends GOAWAY (NO_ERROR) and closes the connection."""
        if not self.closed:
            with contextlib.suppress(Exception):
                self.conn.close_connection()
                await self._flush()
        self.closed = True
        self.writer.close()
        with contextlib.suppress(OSError, TimeoutError, ssl.SSLError):
            await asyncio.wait_for(self.writer.wait_closed(), self.timeout)


def headers_frame(stream_id: int, block: bytes, *, end_stream=True, end_headers=True) -> Frame:
    flags = ["END_STREAM"] * end_stream + ["END_HEADERS"] * end_headers
    return HeadersFrame(stream_id, data=block, flags=flags)


def continuation_frame(stream_id: int, block: bytes, *, end_headers=False) -> Frame:
    return ContinuationFrame(stream_id, data=block, flags=["END_HEADERS"] * end_headers)


def data_frame(stream_id: int, data: bytes, *, end_stream=False) -> Frame:
    return DataFrame(stream_id, data=data, flags=["END_STREAM"] * end_stream)


def window_update_frame(stream_id: int, increment: int) -> Frame:
    """Grants `increment` more bytes on a stream (0: on the connection)."""
    return WindowUpdateFrame(stream_id, window_increment=increment)


def rst_stream_frame(stream_id: int, code: int = CANCEL) -> Frame:
    return RstStreamFrame(stream_id, error_code=code)


def settings_frame(settings: dict[int, int] | None = None, *, ack=False) -> Frame:
    return SettingsFrame(0, settings={} if ack else dict(settings or {}), flags=["ACK"] * ack)


def ping_frame(payload: bytes = b"\0" * 8, *, ack=False) -> Frame:
    return PingFrame(0, opaque_data=payload, flags=["ACK"] * ack)


class RawH2:
    """One connection on which the test writes frames of its choosing and
    reads what the server sends, frame by frame."""

    def __init__(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        *,
        scheme: str,
        timeout: float,
    ) -> None:
        self.reader, self.writer = reader, writer
        self.scheme, self.timeout = scheme, timeout
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.received: list[Frame] = []
        # The decoded header blocks the server sent, by stream, in order.
        self.heads: dict[int, list[list[tuple[bytes, bytes]]]] = {}
        self._block = bytearray()
        self.closed = False

    @classmethod
    async def open(
        cls,
        port: int,
        *,
        tls: bool | ssl.SSLContext = True,
        preface: bool = True,
        settings: dict[int, int] | None = None,
        timeout: float = 10.0,
        **options,
    ) -> RawH2:
        """Connects; with `preface`, sends the client preface and a SETTINGS frame."""
        reader, writer = await open_stream(port, tls=tls, timeout=timeout, **options)
        raw = cls(reader, writer, scheme="https" if tls else "http", timeout=timeout)
        if preface:
            await raw.send(PREFACE, settings_frame(settings))
        return raw

    async def __aenter__(self) -> RawH2:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def block(self, headers: Iterable[Header]) -> bytes:
        """A header block, HPACK-encoded with this connection's encoder (its
        dynamic table: blocks must reach the server in the order made)."""
        return self.encoder.encode([(as_bytes(k), as_bytes(v)) for k, v in headers])

    def request_block(
        self, method="GET", path="/", authority="localhost", headers: Iterable[Header] = ()
    ) -> bytes:
        return self.block(request_headers(method, path, authority, self.scheme, headers))

    async def send(self, *frames: Frame | bytes) -> bool:
        """Writes the frames (or raw bytes) at once; False when the server had
        already closed or reset the connection."""
        data = b"".join(f if isinstance(f, bytes) else f.serialize() for f in frames)
        try:
            self.writer.write(data)
            await asyncio.wait_for(self.writer.drain(), self.timeout)
        except (ConnectionError, ssl.SSLError):
            self.closed = True
            return False
        return True

    def rst_burst(self, count: int, first_stream: int = 1) -> list[Frame]:
        """`count` requests each cancelled at once (HEADERS then RST_STREAM),
        on the odd streams from `first_stream`."""
        frames: list[Frame] = []
        for sid in range(first_stream, first_stream + 2 * count, 2):
            frames += [headers_frame(sid, self.request_block()), rst_stream_frame(sid)]
        return frames

    def continuation_flood(self, stream_id: int, count: int, piece: bytes = b"") -> list[Frame]:
        """A request's HEADERS without END_HEADERS, then `count` CONTINUATION
        frames none of which ends the block."""
        first = headers_frame(stream_id, self.request_block(), end_headers=False)
        return [first] + [continuation_frame(stream_id, piece) for _ in range(count)]

    @staticmethod
    def settings_flood(count: int) -> list[Frame]:
        return [settings_frame() for _ in range(count)]

    @staticmethod
    def ping_flood(count: int) -> list[Frame]:
        return [ping_frame(i.to_bytes(8, "big")) for i in range(count)]

    async def read_frame(self) -> Frame | None:
        """The next frame from the server, None once it closed the connection."""
        try:
            header = await asyncio.wait_for(self.reader.readexactly(FRAME_HEADER), self.timeout)
            if not self.received:
                refuse_http1(header)
            frame, length = Frame.parse_frame_header(memoryview(header))
            body = await asyncio.wait_for(self.reader.readexactly(length), self.timeout)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            self.closed = True
            return None
        frame.parse_body(memoryview(body))
        self.received.append(frame)
        if isinstance(frame, HeadersFrame | ContinuationFrame):
            self._header_block(frame)
        return frame

    def _header_block(self, frame: HeadersFrame | ContinuationFrame) -> None:
        # Every block is decoded as it completes, so that the decoder's
        # dynamic table follows the server's encoder.
        if isinstance(frame, HeadersFrame):
            self._block.clear()
        self._block += frame.data
        if "END_HEADERS" in frame.flags:
            fields = self.decoder.decode(bytes(self._block), raw=True)
            block = [(as_bytes(k), as_bytes(v)) for k, v in fields]
            self.heads.setdefault(frame.stream_id, []).append(block)

    def status(self, stream_id: int) -> int | None:
        """The final status the server sent on a stream, if any yet."""
        for block in self.heads.get(stream_id, []):
            status = dict(block).get(b":status")
            if status is not None and not status.startswith(b"1"):
                return int(status)
        return None

    async def read_until(self, predicate) -> list[Frame]:
        """Frames until one satisfies `predicate` (it included) or the server
        closes; raises TimeoutError when neither comes in time."""
        got: list[Frame] = []
        while (frame := await self.read_frame()) is not None:
            got.append(frame)
            if predicate(frame):
                break
        return got

    async def read_to_close(self) -> list[Frame]:
        return await self.read_until(lambda frame: False)

    def goaway(self) -> GoAwayFrame | None:
        """The first GOAWAY the server sent."""
        return next((f for f in self.received if isinstance(f, GoAwayFrame)), None)

    async def close(self) -> None:
        self.closed = True
        self.writer.close()
        with contextlib.suppress(OSError, TimeoutError, ssl.SSLError):
            await asyncio.wait_for(self.writer.wait_closed(), self.timeout)
