"""A small HTTP/1.1 origin for the demo and the tests, and the --demo mode.

The origin keeps connections alive, answers pipelined requests in order,
reads Content-Length and chunked bodies, and offers a few paths:

    /               a greeting
    /echo           the request body back (any method)
    /headers        the request line and header fields as JSON
    /slow?delay=S   the greeting after S seconds
    /chunked?n=K    a chunked response of K chunks
    /status/NNN     an empty response with that status

Every response carries `x-origin-connection`, a number per origin connection,
so reuse of pooled connections can be seen from outside.

Run the origin alone with `python -m pellix.edge.demo --port 8000`.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import itertools
import json
import logging
import sys
import urllib.parse
from collections.abc import Sequence
from typing import cast

from pellix.edge.config import Address, Config

_HEAD_LIMIT = 65536
_REASONS = {
    200: "OK",
    204: "No Content",
    400: "Bad Request",
    404: "Not Found",
    500: "Internal Server Error",
    503: "Service Unavailable",
}
GREETING = b"hello from the pellix demo origin\n"
_ids = itertools.count(1)


class _BadRequest(Exception):
    pass


@dataclasses.dataclass
class _Request:
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    close: bool


def _parse_head(head: bytes) -> tuple[str, str, str, list[tuple[str, str]]]:
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[2] not in ("HTTP/1.1", "HTTP/1.0"):
        raise _BadRequest("bad request line")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise _BadRequest("bad header line")
        headers.append((name.lower(), value.strip(" \t")))
    return parts[0], parts[1], parts[2], headers


def _header(headers: list[tuple[str, str]], name: str) -> str | None:
    for key, value in headers:
        if key == name:
            return value
    return None


def _take_chunked(buf: bytearray, start: int) -> tuple[bytes, int] | None:
    """De-chunks a body starting at `start`; None until it is complete."""
    body = bytearray()
    pos = start
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        size_text = bytes(buf[pos:eol]).split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise _BadRequest("bad chunk size") from None
        pos = eol + 2
        if size == 0:
            while True:  # trailer lines up to the empty one
                eol = buf.find(b"\r\n", pos)
                if eol < 0:
                    return None
                if eol == pos:
                    return bytes(body), eol + 2
                pos = eol + 2
        if len(buf) < pos + size + 2:
            return None
        body += buf[pos : pos + size]
        pos += size + 2


class OriginProtocol(asyncio.Protocol):
    """One connection of the demo origin."""

    def __init__(self) -> None:
        self.id = next(_ids)
        self.buf = bytearray()
        self.transport: asyncio.Transport | None = None
        self.busy = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # A stream protocol is given a stream transport; uvloop's do not
        # derive from asyncio.Transport, so it is not checked.
        self.transport = cast(asyncio.Transport, transport)

    def connection_lost(self, exc: Exception | None) -> None:
        self.transport = None

    def data_received(self, data: bytes) -> None:
        self.buf += data
        self._serve()

    def _next_request(self) -> _Request | None:
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buf) > _HEAD_LIMIT:
                raise _BadRequest("head too large")
            return None
        method, target, version, headers = _parse_head(bytes(self.buf[:end]))
        start = end + 4
        if (_header(headers, "transfer-encoding") or "").lower() == "chunked":
            taken = _take_chunked(self.buf, start)
            if taken is None:
                return None
            body, stop = taken
        else:
            length_text = _header(headers, "content-length") or "0"
            if not length_text.isdigit():
                raise _BadRequest("bad content-length")
            stop = start + int(length_text)
            if len(self.buf) < stop:
                return None
            body = bytes(self.buf[start:stop])
        del self.buf[:stop]
        connection = (_header(headers, "connection") or "").lower()
        close = "close" in connection or (version == "HTTP/1.0" and "keep-alive" not in connection)
        return _Request(method, target, version, headers, body, close)

    def _serve(self) -> None:
        while not self.busy and self.transport is not None:
            try:
                request = self._next_request()
            except _BadRequest as exc:
                self._send(400, str(exc).encode() + b"\n", [], head=False, close=True)
                return
            if request is None:
                return
            delay = self._delay(request)
            if delay > 0:
                self.busy = True
                asyncio.get_running_loop().call_later(delay, self._finish_slow, request)
                return
            self._respond(request)

    def _delay(self, request: _Request) -> float:
        url = urllib.parse.urlsplit(request.target)
        if url.path != "/slow":
            return 0.0
        query = urllib.parse.parse_qs(url.query)
        try:
            return min(float(query.get("delay", ["1"])[0]), 600.0)
        except ValueError:
            return 1.0

    def _finish_slow(self, request: _Request) -> None:
        self.busy = False
        if self.transport is not None:
            self._respond(request)
            self._serve()

    def _respond(self, request: _Request) -> None:
        url = urllib.parse.urlsplit(request.target)
        query = urllib.parse.parse_qs(url.query)
        head = request.method == "HEAD"
        extra: list[tuple[str, str]] = []
        status, body = 200, GREETING
        if url.path in ("/", "/slow"):
            pass
        elif url.path == "/echo":
            body = request.body
            content_type = _header(request.headers, "content-type")
            if content_type:
                extra.append(("content-type", content_type))
            extra.append(("x-origin-method", request.method))
        elif url.path == "/headers":
            body = (
                json.dumps(
                    {
                        "method": request.method,
                        "target": request.target,
                        "version": request.version,
                        "headers": request.headers,
                        "body_length": len(request.body),
                    }
                ).encode()
                + b"\n"
            )
            extra.append(("content-type", "application/json"))
        elif url.path == "/chunked":
            count = int(query.get("n", ["3"])[0])
            self._send_chunked(count, head=head, close=request.close)
            return
        elif url.path.startswith("/status/") and url.path[8:].isdigit():
            status, body = int(url.path[8:]), b""
        else:
            status, body = 404, b"not found\n"
        self._send(status, body, extra, head=head, close=request.close)

    def _send(
        self, status: int, body: bytes, extra: list[tuple[str, str]], *, head: bool, close: bool
    ) -> None:
        assert self.transport is not None
        lines = [
            f"HTTP/1.1 {status} {_REASONS.get(status, 'Status')}",
            f"x-origin-connection: {self.id}",
        ]
        if not any(name == "content-type" for name, _ in extra):
            extra = [("content-type", "text/plain; charset=utf-8"), *extra]
        lines += [f"{name}: {value}" for name, value in extra]
        if status not in (204, 304) and not 100 <= status < 200:
            lines.append(f"content-length: {len(body)}")
        if close:
            lines.append("connection: close")
        # Head and body in one write: a small response goes out in one send,
        # whole or, when the process is killed, not at all.
        payload = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if not head and status not in (204, 304):
            payload += body
        self.transport.write(payload)
        if close:
            self.transport.close()

    def _send_chunked(self, count: int, *, head: bool, close: bool) -> None:
        assert self.transport is not None
        lines = [
            "HTTP/1.1 200 OK",
            f"x-origin-connection: {self.id}",
            "content-type: text/plain; charset=utf-8",
            "transfer-encoding: chunked",
        ]
        if close:
            lines.append("connection: close")
        out = bytearray(("\r\n".join(lines) + "\r\n\r\n").encode())
        if not head:
            for i in range(count):
                chunk = f"chunk {i}\n".encode()
                out += f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n"
            out += b"0\r\n\r\n"
        self.transport.write(bytes(out))
        if close:
            self.transport.close()


async def start_origin(host: str = "127.0.0.1", port: int = 0) -> asyncio.Server:
    """Starts the demo origin in the running loop."""
    return await asyncio.get_running_loop().create_server(OriginProtocol, host, port)


async def _check(address: Address) -> str:
    """One GET / through the proxy; the status line it got."""
    reader, writer = await asyncio.open_connection(address.host, address.port)
    try:
        writer.write(b"GET / HTTP/1.1\r\nhost: demo\r\nconnection: close\r\n\r\n")
        line = await asyncio.wait_for(reader.readline(), 5.0)
        return line.decode("latin-1").strip()
    finally:
        writer.close()


async def run_demo(config: Config, *, listen_given: bool) -> int:
    """The --demo mode: an origin on a free loopback port, the proxy in front."""
    from pellix.edge.server import EdgeServer, serve_async

    origin = await start_origin("127.0.0.1", 0)
    host, port = origin.sockets[0].getsockname()[:2]
    config = dataclasses.replace(config, upstreams=(Address(host, port),), workers=1)
    if not listen_given:
        config = dataclasses.replace(config, listen=(Address("127.0.0.1", _free_or_zero(8080)),))

    def started(server: EdgeServer) -> None:
        url = f"{config.effective_scheme}://{server.addresses[0].authority}/"
        insecure = "-k " if config.tls_cert is not None else ""
        print(f"pellix edge demo: origin on http://{host}:{port}/, proxy on {url}")
        print(f"try:  curl {insecure}-i {url}")
        print(f"      curl {insecure}-i -d 'hello' {url}echo")
        print("stop with Ctrl-C", flush=True)
        if config.tls_cert is None:
            task = asyncio.get_running_loop().create_task(_check(server.addresses[0]))
            task.add_done_callback(_report_check)

    try:
        return await serve_async(config, on_started=started)
    finally:
        origin.close()


def _report_check(task: asyncio.Task[str]) -> None:
    if task.cancelled():
        return
    exc = task.exception()
    result = f"failed: {exc}" if exc is not None else task.result()
    print(f"self-check, GET / through the proxy: {result}", flush=True)


def _free_or_zero(port: int) -> int:
    """`port` when it can be bound on loopback now, else 0 (any free port)."""
    import socket

    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return 0
    return port


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the demo origin alone until interrupted."""
    parser = argparse.ArgumentParser(
        prog="python -m pellix.edge.demo", description="The pellix demo origin."
    )
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")

    async def run() -> None:
        server = await start_origin(args.host, args.port)
        address = server.sockets[0].getsockname()
        print(f"demo origin listening on {address[0]}:{address[1]}", flush=True)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
