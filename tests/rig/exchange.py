"""The shared side of the whole-exchange tests on loopback: the requests a
client sends and the heads the origin receives for them, the proxy's error
answers, an origin that echoes the target, and the strict proxy they run on."""

from __future__ import annotations

import functools

from . import loopback
from .loopback import Reply

# How long a connection that should stay open is watched for a close.
QUIET = loopback.Client.QUIET

# Every proxy here ejects its one entry at the first failure, and its
# clients' reads fail when the proxy neither answers nor closes in time.
Proxy = functools.partial(
    loopback.Proxy, eject_failures=1, eject_seconds=60.0, client=loopback.StrictClient
)


# ---- bytes on both sides ----------------------------------------------------


def request(method="GET", target="/", *, version="1.1", fields=b"", body=b"") -> bytes:
    head = f"{method} {target} HTTP/{version}\r\nHost: x\r\n".encode() + fields
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def forwarded(method="GET", target="/", *, fields=b"", body=b"") -> bytes:
    """The head the origin receives for request(method, target, ...)."""
    head = f"{method} {target} HTTP/1.1\r\nhost: origin.test\r\n".encode()
    if body:
        head += b"content-length: %d\r\n" % len(body)
    return (
        head
        + fields
        + b"x-forwarded-for: 127.0.0.1\r\nx-forwarded-proto: http\r\nx-forwarded-host: x\r\n"
        + b'forwarded: for="127.0.0.1"; proto=http; host="x"\r\nvia: 1.1 edge\r\n\r\n'
        + body
    )


def proxy_error(token: str) -> bytes:
    return (
        b"HTTP/1.1 502 Bad Gateway\r\nproxy-status: edge;error=%s\r\n"
        b"content-length: 0\r\nconnection: close\r\n\r\n" % token.encode()
    )


PROTOCOL_ERROR = proxy_error("http_protocol_error")
TERMINATED = proxy_error("connection_terminated")
OK_HEAD = b"HTTP/1.1 200 OK\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def echo_target(request: bytes) -> Reply:
    target = request.split(b" ", 2)[1]
    return Reply((OK_HEAD + b"Content-Length: %d\r\n\r\n" % len(target) + target,))


def echoed(target: bytes) -> bytes:
    return OK_HEAD + b"content-length: %d\r\n\r\n" % len(target) + target
