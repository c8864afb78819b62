"""Where an HTTP/1.1 response ends, read by its framing: the status line and
headers, then a body delimited by content-length, by chunked coding, by
nothing (1xx, 204, 304, the answer to HEAD) or by the close of the stream.

A client that reads by framing knows a keep-alive response is over when its
last byte is in, without waiting for a close that does not come.
"""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass
class Frame:
    """One response at the front of a buffer: its status, its head, its body
    (de-chunked) and the offset just past it; `end` is None while the body
    runs until the stream closes."""

    status: int
    head: bytes
    body: bytes
    end: int | None


def bodiless(status: int, *, head: bool = False) -> bool:
    """True when the response has no body whatever its headers say."""
    return head or 100 <= status < 200 or status in (204, 304)


def interim(status: int) -> bool:
    """A 1xx other than 101: a final response follows it on the stream."""
    return 100 <= status < 200 and status != 101


def frame(
    buf: bytes | bytearray, at: int = 0, *, head: bool = False, unframed_is_empty: bool = False
) -> Frame | None:
    """The response starting at `at` in buf, or None while it is incomplete.

    A response with neither content-length nor chunked coding runs to the
    close (`end` None), unless `unframed_is_empty` takes it as bodiless."""
    head_end = buf.find(b"\r\n\r\n", at)
    if head_end < 0:
        return None
    head_bytes = bytes(buf[at : head_end + 4])
    status = int(head_bytes.split(b" ", 2)[1])
    length: int | None = None
    chunked = False
    for line in head_bytes.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding":
            chunked = value.strip().lower() == b"chunked"
    pos = head_end + 4
    if bodiless(status, head=head):
        return Frame(status, head_bytes, b"", pos)
    if chunked:
        body = bytearray()
        while True:
            eol = buf.find(b"\r\n", pos)
            if eol < 0:
                return None
            size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
            pos = eol + 2
            if size == 0:
                trailer_end = buf.find(b"\r\n\r\n", pos - 2)
                if trailer_end < 0:
                    return None
                return Frame(status, head_bytes, bytes(body), trailer_end + 4)
            if len(buf) < pos + size + 2:
                return None
            body += buf[pos : pos + size]
            pos += size + 2
    if length is None:
        if unframed_is_empty:
            return Frame(status, head_bytes, b"", pos)
        return Frame(status, head_bytes, bytes(buf[pos:]), None)
    if len(buf) < pos + length:
        return None
    return Frame(status, head_bytes, bytes(buf[pos : pos + length]), pos + length)


def final_response_end(buf: bytes | bytearray, *, head: bool = False) -> int | None:
    """The offset just past the first final response in buf (the interim 1xx
    before it skipped), or None while it is incomplete or runs to the close."""
    at = 0
    while (f := frame(buf, at, head=head)) is not None and f.end is not None:
        if not interim(f.status):
            return f.end
        at = f.end
    return None
