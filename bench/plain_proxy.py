"""A plain HTTP/1.1 reverse proxy on stdlib asyncio streams: the benchmark floor.

This is the proxy a Python developer writes by hand in an afternoon: asyncio
streams, headers parsed into a list, a shared pool of idle keep-alive origin
connections, bodies relayed by Content-Length, chunked framing or until close.
It is kept deliberately ordinary; it is a reference point, not a product.

    python bench/plain_proxy.py --listen 127.0.0.1:8080 --upstream 127.0.0.1:8081
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys

# Transfer-Encoding is kept: bodies are relayed in the framing they arrived in.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "upgrade"}
MAX_HEAD = 65536
CHUNK = 65536


class BadMessage(Exception):
    pass


async def read_head(reader: asyncio.StreamReader) -> tuple[str, list[tuple[str, str]]] | None:
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as exc:
        if exc.partial:
            raise BadMessage("truncated head") from None
        return None
    except asyncio.LimitOverrunError:
        raise BadMessage("head too large") from None
    lines = raw[:-4].decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise BadMessage("bad header line")
        headers.append((name, value.strip()))
    return lines[0], headers


def header(headers: list[tuple[str, str]], name: str) -> str | None:
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def wants_close(version: str, headers: list[tuple[str, str]]) -> bool:
    tokens = {t.strip().lower() for t in (header(headers, "connection") or "").split(",")}
    if version == "HTTP/1.0":
        return "keep-alive" not in tokens
    return "close" in tokens


def forward_head(start: str, headers: list[tuple[str, str]], extra: list[tuple[str, str]]) -> bytes:
    out = [start]
    for name, value in headers:
        if name.lower() not in HOP_BY_HOP:
            out.append(f"{name}: {value}")
    for name, value in extra:
        out.append(f"{name}: {value}")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")


async def relay_body(reader, writer, headers, until_close: bool) -> None:
    """Copies one message body from reader to writer in its received framing."""
    te = (header(headers, "transfer-encoding") or "").lower()
    if "chunked" in te:
        while True:
            line = await reader.readuntil(b"\r\n")
            writer.write(line)
            size = int(line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                while True:
                    trailer = await reader.readuntil(b"\r\n")
                    writer.write(trailer)
                    if trailer == b"\r\n":
                        break
                await writer.drain()
                return
            writer.write(await reader.readexactly(size + 2))
            await writer.drain()
    length = header(headers, "content-length")
    if length is not None:
        remaining = int(length)
        while remaining > 0:
            data = await reader.read(min(CHUNK, remaining))
            if not data:
                raise BadMessage("body truncated")
            writer.write(data)
            await writer.drain()
            remaining -= len(data)
        return
    if until_close:
        while data := await reader.read(CHUNK):
            writer.write(data)
            await writer.drain()


class Proxy:
    def __init__(self, upstream_host: str, upstream_port: int) -> None:
        self.upstream = (upstream_host, upstream_port)
        self.idle: list[tuple[asyncio.StreamReader, asyncio.StreamWriter]] = []

    async def acquire(self):
        while self.idle:
            reader, writer = self.idle.pop()
            if not writer.is_closing() and not reader.at_eof():
                return reader, writer
            writer.close()
        try:
            return await asyncio.open_connection(*self.upstream)
        except OSError as exc:
            raise BadMessage(f"origin unreachable: {exc}") from None

    def close(self) -> None:
        while self.idle:
            self.idle.pop()[1].close()

    async def handle(self, client_r: asyncio.StreamReader, client_w: asyncio.StreamWriter) -> None:
        peer = client_w.get_extra_info("peername")
        origin_r = origin_w = None
        answered = False  # a response head was sent for the current request
        try:
            while True:
                head = await read_head(client_r)
                if head is None:
                    return
                start, headers = head
                answered = False
                method, _, rest = start.partition(" ")
                version = rest.rpartition(" ")[2]
                close_after = wants_close(version, headers)
                origin_r, origin_w = await self.acquire()
                extra = [("Via", "1.1 plain"), ("X-Forwarded-For", peer[0] if peer else "")]
                origin_w.write(
                    forward_head(f"{method} {rest.rpartition(' ')[0]} HTTP/1.1", headers, extra)
                )
                await relay_body(client_r, origin_w, headers, until_close=False)

                resp = await read_head(origin_r)
                if resp is None:
                    raise BadMessage("origin closed")
                status_line, resp_headers = resp
                origin_closes = wants_close(status_line.split(" ", 1)[0], resp_headers)
                framed = (
                    header(resp_headers, "content-length") is not None
                    or "chunked" in (header(resp_headers, "transfer-encoding") or "").lower()
                )
                bodyless = (
                    method == "HEAD"
                    or status_line.split(" ")[1][:1] == "1"
                    or status_line.split(" ")[1] in ("204", "304")
                )
                resp_extra = [("Via", "1.1 plain")]
                if (not framed and not bodyless) or close_after:
                    close_after = True
                    resp_extra.append(("Connection", "close"))
                client_w.write(forward_head(status_line, resp_headers, resp_extra))
                answered = True
                if not bodyless:
                    await relay_body(origin_r, client_w, resp_headers, until_close=True)
                await client_w.drain()
                if origin_closes or not framed:
                    origin_w.close()
                else:
                    self.idle.append((origin_r, origin_w))
                origin_w = None
                if close_after:
                    return
        except (BadMessage, ValueError, IndexError, OSError) as exc:
            if isinstance(exc, ConnectionError):
                return
            if not answered and not client_w.is_closing():
                client_w.write(
                    b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
                )
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            if origin_w is not None:
                origin_w.close()
            client_w.close()


def split_hostport(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


async def serve(listen: tuple[str, int], upstream: tuple[str, int]) -> None:
    proxy = Proxy(*upstream)
    server = await asyncio.start_server(proxy.handle, *listen, backlog=4096, limit=MAX_HEAD)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    proxy.close()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True, help="HOST:PORT to accept clients on")
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the origin")
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="asyncio")
    args = parser.parse_args(argv)
    if args.loop == "uvloop":
        import uvloop

        runner = uvloop.run
    else:
        runner = asyncio.run
    runner(serve(split_hostport(args.listen), split_hostport(args.upstream)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
