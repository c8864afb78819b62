"""An HTTP/2 client that sends exactly the frames a test names (hyperframe
and hpack, no client-side checks) and reads the server's frames by their
framing: nine bytes of header, then the length it gives."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable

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
TIMEOUT = 20.0

# RFC 9113 section 7
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 7, 8, 11


def get(path: str = "/", *, authority: str = "h2.test", method: str = "GET", extra=()):
    """The fields of a request, in order."""
    return [
        (":method", method),
        (":scheme", "http"),
        (":authority", authority),
        (":path", path),
    ] + [*extra]


class RawH2:
    """One connection; frames go out as given, frames in are kept in order.
    Every one opened is in `opened` until close_all()."""

    opened: list[RawH2] = []

    def __init__(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, *, windows: bool = True
    ) -> None:
        self.reader, self.writer = reader, writer
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.closed = False
        self.windows = windows  # give back the window of every DATA read, as clients do
        self.log: list[Frame] = []  # every frame read, in order
        RawH2.opened.append(self)

    @classmethod
    async def open(
        cls,
        port: int,
        *,
        settings: dict[int, int] | None = None,
        windows: bool = True,
        prefix: bytes = b"",
        step: int = 0,
    ) -> RawH2:
        """A connection that has sent `prefix` (a PROXY header), the preface
        and its SETTINGS; with `step`, in writes of that many bytes, each
        drained before the next."""
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        client = cls(reader, writer, windows=windows)
        opening = prefix + PREFACE + SettingsFrame(0, settings=settings or {}).serialize()
        for at in range(0, len(opening), step or len(opening)):
            client.write(opening[at : at + (step or len(opening))])
            await writer.drain()
        return client

    def write(self, *pieces: bytes | Frame) -> None:
        self.writer.write(b"".join(p if isinstance(p, bytes) else p.serialize() for p in pieces))

    def block(self, fields: Iterable[tuple[str, str]]) -> bytes:
        return self.encoder.encode(list(fields), huffman=False)

    def header_frames(self, stream_id: int, fields, *, size: int = 16384) -> list[Frame]:
        """A request head too large for one frame: HEADERS, then CONTINUATION
        frames of at most `size` bytes each."""
        block = self.block(fields)
        pieces = [block[i : i + size] for i in range(0, len(block), size)]
        frames: list[Frame] = [HeadersFrame(stream_id, pieces[0], flags=["END_STREAM"])]
        frames += [ContinuationFrame(stream_id, p) for p in pieces[1:]]
        frames[-1].flags.add("END_HEADERS")
        return frames

    @staticmethod
    def raw_frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
        """A frame as bytes, for what hyperframe refuses to make."""
        head = len(payload).to_bytes(3, "big") + bytes([kind, flags])
        return head + stream_id.to_bytes(4, "big") + payload

    def headers(
        self, stream_id: int, fields, *, end_stream: bool = True, end_headers: bool = True
    ) -> HeadersFrame:
        flags = ["END_HEADERS"] if end_headers else []
        if end_stream:
            flags.append("END_STREAM")
        return HeadersFrame(stream_id, self.block(fields), flags=flags)

    @staticmethod
    def data(stream_id: int, body: bytes, *, end_stream: bool = True) -> DataFrame:
        return DataFrame(stream_id, body, flags=["END_STREAM"] if end_stream else [])

    @staticmethod
    def rst(stream_id: int, code: int = CANCEL) -> RstStreamFrame:
        return RstStreamFrame(stream_id, error_code=code)

    @staticmethod
    def continuation(stream_id: int, block: bytes, *, end: bool = False) -> ContinuationFrame:
        return ContinuationFrame(stream_id, block, flags=["END_HEADERS"] if end else [])

    @staticmethod
    def ping(n: int = 0) -> PingFrame:
        return PingFrame(0, opaque_data=n.to_bytes(8, "big"))

    @staticmethod
    def window_update(stream_id: int, increment: int) -> WindowUpdateFrame:
        return WindowUpdateFrame(stream_id, window_increment=increment)

    async def frame(self) -> Frame | None:
        """The next frame, or None at the end of the connection (a reset too).
        SETTINGS and PING from the server are acknowledged, as a client must."""
        try:
            head = await asyncio.wait_for(self.reader.readexactly(9), TIMEOUT)
            frame, length = Frame.parse_frame_header(memoryview(head))
            frame.parse_body(memoryview(await self.reader.readexactly(length)))
        except (asyncio.IncompleteReadError, ConnectionError):
            self.closed = True
            return None
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.write(SettingsFrame(0, flags=["ACK"]))
        if isinstance(frame, PingFrame) and "ACK" not in frame.flags:
            self.write(PingFrame(0, opaque_data=frame.opaque_data, flags=["ACK"]))
        if isinstance(frame, HeadersFrame):
            frame.fields = self.decoder.decode(frame.data, raw=False)  # type: ignore[attr-defined]
        if isinstance(frame, DataFrame) and self.windows and frame.flow_controlled_length > 0:
            n = frame.flow_controlled_length
            self.write(self.window_update(0, n), self.window_update(frame.stream_id, n))
        self.log.append(frame)
        return frame

    async def until(self, stop: Callable[[Frame], bool]) -> list[Frame]:
        """Frames up to the first one `stop` accepts, or to the end of the connection."""
        frames = []
        while (frame := await self.frame()) is not None:
            frames.append(frame)
            if stop(frame):
                break
        return frames

    async def response(self, stream_id: int) -> tuple[str | None, bytes, list[Frame]]:
        """The final status and body of one stream, read to its end (END_STREAM,
        RST_STREAM, GOAWAY or the connection's end)."""

        def ends(f: Frame) -> bool:
            if isinstance(f, GoAwayFrame):
                return True
            return f.stream_id == stream_id and (
                isinstance(f, RstStreamFrame) or "END_STREAM" in f.flags
            )

        frames = [f for f in self.log if f.stream_id in (0, stream_id)]
        if not any(ends(f) for f in frames):
            frames += await self.until(ends)
        status, body = None, b""
        for f in frames:
            if f.stream_id != stream_id:
                continue
            if isinstance(f, HeadersFrame) and status is None:
                given = dict(f.fields).get(":status")  # type: ignore[attr-defined]
                if given is not None and not given.startswith("1"):  # the final head
                    status = given
            elif isinstance(f, DataFrame):
                body += f.data
        return status, body, frames

    @classmethod
    async def close_all(cls) -> None:
        for client in cls.opened:
            await client.close()
        cls.opened.clear()

    async def close(self) -> None:
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass


def outcome(frames: list[Frame], stream_id: int) -> tuple:
    """What became of a stream: ("status", code), ("rst", error) or ("goaway", error)."""
    for f in frames:
        if isinstance(f, GoAwayFrame):
            return ("goaway", f.error_code)
        if f.stream_id != stream_id:
            continue
        if isinstance(f, RstStreamFrame):
            return ("rst", f.error_code)
        if isinstance(f, HeadersFrame):
            return ("status", dict(f.fields)[":status"])  # type: ignore[attr-defined]
    return ("closed",)
