"""The bytes of an upgrade on both sides: a WebSocket handshake, the head the
origin receives for a request, the 101 as the origin sends it and as the
client receives it."""

from __future__ import annotations

from .loopback import error_bytes

HANDSHAKE = (
    b"GET /chat?x=1 HTTP/1.1\r\nHost: edge.test\r\nConnection: keep-alive, Upgrade\r\n"
    b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n"
    b"Sec-WebSocket-Version: 13\r\n\r\n"
)
FORWARDED_TAIL = (
    b"x-forwarded-for: 10.1.2.3\r\nx-forwarded-proto: http\r\n"
    b"x-forwarded-host: edge.test\r\n"
    b'forwarded: for="10.1.2.3"; proto=http; host="edge.test"\r\n'
    b"via: pellix\r\n\r\n"
)
SWITCHING = (
    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"
)
SWITCHING_RELAYED = (
    b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
    b"sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    b"connection: upgrade\r\n\r\n"
)
OK = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"
BAD_GATEWAY = error_bytes(502, "http_protocol_error", proxy=b"pellix")


def forwarded(request_line: bytes, *lines: bytes, upgrade: bytes | None = None) -> bytes:
    head = request_line + b"\r\nhost: origin0\r\n" + b"".join(line + b"\r\n" for line in lines)
    if upgrade is not None:
        head += b"upgrade: " + upgrade + b"\r\nconnection: upgrade\r\n"
    return head + FORWARDED_TAIL


WS_FIELDS = (b"sec-websocket-key: dGhlIHNhbXBsZQ==", b"sec-websocket-version: 13")
