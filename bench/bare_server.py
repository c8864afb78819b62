"""The least an asyncio server can hold per connection: a reference for idle memory.

Answers every request head with the origin's 13-byte response and keeps nothing else per
connection than its transport and protocol object. Not a proxy: idle_memory.py uses it to
show what one idle connection costs the event loop itself.

    python bench/bare_server.py --listen 127.0.0.1:8080 [--loop asyncio|uvloop]
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys

RESPONSE = (
    b"HTTP/1.1 200 OK\r\ncontent-length: 13\r\ncontent-type: text/plain\r\n\r\nhello, world\n"
)


class Bare(asyncio.Protocol):
    __slots__ = ("transport",)

    def connection_made(self, transport) -> None:
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        # One request per segment is enough for this reference.
        if b"\r\n\r\n" in data:
            self.transport.write(RESPONSE)


async def serve(host: str, port: int) -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Bare, host, port, backlog=4096)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True, help="HOST:PORT")
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="asyncio")
    args = parser.parse_args(argv)
    host, _, port = args.listen.rpartition(":")
    if args.loop == "uvloop":
        import uvloop

        uvloop.run(serve(host, int(port)))
    else:
        asyncio.run(serve(host, int(port)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
