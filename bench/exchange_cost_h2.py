"""One small exchange through the native path, as an HTTP/1.1 request and as an
HTTP/2 stream, on recording transports (no sockets), in this process.

    PYTHONPATH=src .venv/bin/python bench/exchange_cost_h2.py [--exchanges 20000]

Each exchange: the request reaches the client protocol (an EdgeProtocol's
head, or a HEADERS frame on one H2Protocol connection), the loop turns, the
origin's 13-byte response reaches the UpstreamConnection, the loop turns. Both
sides pay the same two loop turns, so the difference is what a stream costs
beyond an HTTP/1.1 exchange: its H2Stream and EdgeProtocol, nghttp2's frames,
and the HTTP/1.1 forms in between. Prints microseconds per exchange, the best
of three rounds of each.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import hpack  # noqa: E402
from hyperframe.frame import HeadersFrame, SettingsFrame, WindowUpdateFrame  # noqa: E402

from pellix._native import _edge  # noqa: E402
from rig.driven import FakeTransport, Rig  # noqa: E402
from rig.h2frames import PREFACE  # noqa: E402

RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-length: 13\r\n\r\nhello, world\n"
FIELDS = [(":method", "GET"), (":scheme", "http"), (":authority", "bench"), (":path", "/x")]


def turn(loop: asyncio.AbstractEventLoop) -> None:
    loop.run_until_complete(asyncio.sleep(0))


def http1(loop: asyncio.AbstractEventLoop, n: int) -> float:
    rig = Rig(loop=loop)
    client, transport = rig.client()
    conn, origin = rig.origins[0]
    request = b"GET /x HTTP/1.1\r\nhost: bench\r\n\r\n"
    began = time.perf_counter()
    for _ in range(n):
        client.data_received(request)
        turn(loop)
        conn.data_received(RESPONSE)
        turn(loop)
        transport.events.clear()
        origin.events.clear()
    took = time.perf_counter() - began
    rig.table.close()
    return took / n


def http2(loop: asyncio.AbstractEventLoop, n: int) -> float:
    rig = Rig(loop=loop)
    transport = FakeTransport(("10.1.2.3", 5555))
    client = _edge.H2Protocol(rig.table)
    client.connection_made(transport)
    # The client's window takes every response.
    window = WindowUpdateFrame(0, window_increment=(1 << 31) - 1 - 65535)
    client.data_received(PREFACE + SettingsFrame(0).serialize() + window.serialize())
    encoder = hpack.Encoder()
    flags = ["END_HEADERS", "END_STREAM"]
    heads = [
        HeadersFrame(1 + 2 * i, encoder.encode(FIELDS), flags=flags).serialize() for i in range(n)
    ]
    conn, origin = rig.origins[0]
    began = time.perf_counter()
    for head in heads:
        client.data_received(head)
        turn(loop)
        conn.data_received(RESPONSE)
        turn(loop)
        transport.events.clear()
        origin.events.clear()
    took = time.perf_counter() - began
    assert client.stats()["streams"] == n and client.stats()["open"] == 0
    rig.table.close()
    return took / n


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=20000)
    args = parser.parse_args()
    loop = asyncio.new_event_loop()
    try:
        for name, run in (("HTTP/1.1", http1), ("HTTP/2", http2)):
            best = min(run(loop, args.exchanges) for _ in range(3))
            print(f"{name:9} {best * 1e6:6.1f} us per exchange")
    finally:
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
