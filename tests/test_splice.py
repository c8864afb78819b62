"""Response bodies relayed kernel to kernel (UpstreamTable(splice=True))
between the reactor's transports: every scenario runs with the setting off
and on, and both must give the client the same bytes, the access log the
same records, the table the same counters and the origin connection the
same fate; with it on, the bodies that pass unchanged are spliced."""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import hashlib
import socket
import ssl
import subprocess
import tempfile
from typing import Any

import pytest

from pellix._native import _reactor
from pellix._native._edge import EdgeProtocol
from pellix.edge.access_log import FIELDS
from rig.loopback import RESET, Client, Proxy, Reply, open_descriptors, run, wait_for
from rig.processes import curl_available, free_port, nginx_available, start_edge, start_nginx
from rig.tls import self_signed

GET = b"GET /x HTTP/1.1\r\nhost: origin.test\r\n\r\n"


def body(size: int, seed: int = 0) -> bytes:
    """`size` bytes that show any reordering, loss or duplication."""
    block = bytes((i * 7 + seed) & 0xFF for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def head(n: int | None, *fields: bytes) -> bytes:
    length = [b"content-length: %d\r\n" % n] if n is not None else []
    return b"HTTP/1.1 200 OK\r\n" + b"".join(length) + b"".join(fields) + b"\r\n"


BIG = body(4 << 20)
# Larger than every kernel buffer on the way (the proxy's own autotuned
# ones included) twice over.
FLOW_BODY = body(24 << 20)
PART = 300_000
SMALL_PIECES = tuple(body(997, seed) for seed in range(150))
CHUNKED = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"


@dataclasses.dataclass
class Case:
    """What the origin answers to each request in turn, how many requests
    the client sends at once, how the client reads (`framed`: that many
    responses by their framing; `end`: to the end of the stream; `leave`:
    `leave_after` bytes, then a reset), and the bodies spliced with it on."""

    answers: list[Any]
    spliced: int
    requests: int = 1
    read: str = "framed"
    leave_after: int = 0
    cut: bool = False  # the client sees its response cut off by a reset
    table: dict[str, Any] = dataclasses.field(default_factory=dict)
    loop: str = "native-asyncio"  # "driven": the reactor in a loop on a virtual clock
    # Record fields that depend on how much the kernel's buffers took when
    # the exchange was cut (bytes sent before a send time-out).
    varies: tuple[str, ...] = ()


def answer_bytes(answer: Any) -> bytes:
    pieces = answer.pieces if isinstance(answer, Reply) else answer
    return b"".join(p for p in pieces if isinstance(p, bytes))


def chunked(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


CASES = {
    # The head and the first part of the body in one read, the rest spliced.
    "content-length": Case([[head(len(BIG)) + BIG]], spliced=1),
    # The head alone first: every body byte is spliced.
    "content-length after the head": Case([Reply((head(len(BIG)), BIG))], spliced=1),
    "content-length in many small pieces": Case(
        [Reply((head(997 * len(SMALL_PIECES)), *SMALL_PIECES))], spliced=1
    ),
    "close-delimited": Case([Reply((head(None), BIG), close=True)], spliced=1, read="end"),
    "close-delimited in many small pieces": Case(
        [Reply((head(None), *SMALL_PIECES), close=True)], spliced=1, read="end"
    ),
    # Each body spliced exactly to its length: the next response on the same
    # origin connection is read as a head again.
    "pipelined keep-alive responses": Case(
        [
            [head(len(BIG)) + BIG],
            Reply((head(PART), body(PART, 1))),
            [head(5) + b"third"],
        ],
        spliced=2,
        requests=3,
    ),
    # Bytes nobody asked for behind a body: that connection is not reused,
    # and the next request is answered on a fresh one.
    "stray bytes after the body": Case(
        [[head(len(BIG)) + BIG + head(2) + b"no"], [head(3) + b"yes"]],
        spliced=1,
        requests=2,
    ),
    "origin closes before the length": Case(
        [Reply((head(len(BIG)), BIG[:PART]), close=True)], spliced=1, read="end", cut=True
    ),
    "origin resets mid-body": Case(
        [[head(len(BIG)), 0.01, BIG[:PART], 0.05, RESET]], spliced=1, read="end", cut=True
    ),
    "client leaves mid-body": Case(
        [[head(len(BIG)), 0.01, BIG[:PART], 0.1, BIG[PART:]]],
        spliced=1,
        read="leave",
        leave_after=PART // 2,
        cut=True,
    ),
    # Time-outs see the spliced bytes as progress, and only them.
    "origin stalls mid-body": Case(
        [[head(len(BIG)), 0.01, BIG[:PART], 30.0]],
        spliced=1,
        read="end",
        cut=True,
        table={"response_timeout": 1.0},
        loop="driven",
    ),
    # Gaps shorter than the time-out, a whole longer than it and its sweep's lateness.
    "origin trickles within the time-out": Case(
        [[head(4 * PART)] + [p for i in range(4) for p in (0.8, BIG[i * PART : (i + 1) * PART])]],
        spliced=1,
        table={"response_timeout": 1.0},
        loop="driven",
    ),
    "client takes nothing": Case(
        [[head(len(FLOW_BODY)) + FLOW_BODY]],
        spliced=1,
        read="stall",
        cut=True,
        table={"send_timeout": 1.0},
        loop="driven",
        varies=("sent",),
    ),
    # Bodies that are not passed on unchanged, or have none, are copied.
    "chunked": Case([[CHUNKED + chunked(BIG[:PART])]], spliced=0),
    "HEAD": Case([[head(len(BIG))]], spliced=0),
    "no body": Case([[head(0)]], spliced=0),
}
HEAD_REQUEST = b"HEAD /x HTTP/1.1\r\nhost: origin.test\r\n\r\n"


def comparable(record: tuple) -> dict[str, Any]:
    """A record without the fields that are times."""
    fields = dict(zip(FIELDS, record, strict=True))
    return {k: v for k, v in fields.items() if k not in ("time", "duration")}


async def exchange(case: Case, splice: bool) -> dict[str, Any]:
    answers = list(case.answers)
    async with Proxy(
        lambda _request: answers.pop(0),
        native=True,
        replace_lost=True,
        splice=splice,
        access_log=16,
        **case.table,
    ) as proxy:
        client = await proxy.client()
        request = HEAD_REQUEST if case is CASES["HEAD"] else GET
        client.send(request * case.requests)
        if case is CASES["HEAD"]:
            got = await client.read_response(head=True, timeout=20)
        elif case.read == "framed":
            responses = await client.read_responses(case.requests, timeout=20)
            got: Any = [(r.status, r.head, r.body) for r in responses]
        elif case.read == "end":
            got = await client.read_to_end(timeout=20)
        elif case.read == "leave":
            got = (await client.read(case.leave_after, timeout=20), "left")
            client.reset()
        records: list[tuple] = []

        async def logged() -> None:
            await wait_for(
                lambda: (
                    records.extend(proxy.table.take_access_log()) or len(records) >= case.requests
                ),
                timeout=20,
            )

        if case.read == "stall":
            await logged()  # the client reads only once its exchange is over
            got = await client.read_to_end(timeout=20)
        await logged()
        await proxy.settled(connections=1)  # a lost one replaced
        await wait_for(lambda: proxy.origin.accepted == proxy._connected)
        counters = proxy.table.counters()
        return {
            "got": got,
            "records": [
                {k: v for k, v in comparable(r).items() if k not in case.varies} for r in records
            ],
            "lost": list(proxy.lost),
            "spliced": counters.pop("bodies_spliced"),
            "counters": counters,
            "origin connections": proxy.origin.accepted,
            "origin errors": proxy.origin.errors,
        }


@pytest.mark.parametrize("name", list(CASES))
def test_splice_gives_what_copying_gives(name):
    case = CASES[name]
    copied = run(exchange, case, False, loop=case.loop)
    spliced = run(exchange, case, True, loop=case.loop)
    assert copied.pop("spliced") == 0
    assert spliced.pop("spliced") == case.spliced
    if case.cut:
        # Cut off by a reset: how much of what went out reaches the client
        # before the reset is the kernel's business, but it is always a
        # beginning of what the origin sent.
        sent = answer_bytes(case.answers[0])
        for result in (copied, spliced):
            data, how = result.pop("got")
            assert sent.startswith(data) and how in ("reset", "left"), (len(data), how)
    assert spliced == copied
    assert copied["origin errors"] == []


def test_bodies_arrive_whole_and_are_logged_with_their_size():
    # What the table above compares, pinned for one case of each kind.
    result = run(exchange, CASES["pipelined keep-alive responses"], True, loop="native-asyncio")
    bodies = [b for _status, _head, b in result["got"]]
    assert bodies == [BIG, body(PART, 1), b"third"]
    sizes = [len(head(len(b))) + len(b) for b in bodies]
    assert [r["sent"] for r in result["records"]] == sizes
    assert [r["ending"] for r in result["records"]] == ["complete"] * 3
    assert result["origin connections"] == 1  # one connection served all three


def test_cut_off_and_departure_end_as_copying_ends_them():
    cut = run(exchange, CASES["origin closes before the length"], True, loop="native-asyncio")
    data, how = cut["got"]
    assert (head(len(BIG)) + BIG[:PART]).startswith(data) and how == "reset"
    assert cut["records"][0]["ending"] == "origin_failed"
    assert cut["counters"]["responses_aborted"] == 1
    left = run(exchange, CASES["client leaves mid-body"], True, loop="native-asyncio")
    assert left["records"][0]["ending"] == "client_gone"
    assert left["counters"]["clients_lost_while_bound"] == 1
    assert left["lost"] == [0]  # the origin connection went with its client


def test_no_descriptor_is_left_behind():
    # Pipes go back to the reactor's pool, or are closed when a relay is cut
    # short; the pool's own go with its reactor, when the loop closes.
    names = ["content-length", "client leaves mid-body", "origin resets mid-body"]
    run(exchange, CASES[names[0]], True, loop="native-asyncio")  # warm: lazily made objects
    gc.collect()
    before = open_descriptors()
    for name in names:
        run(exchange, CASES[name], True, loop="native-asyncio")
    gc.collect()
    assert open_descriptors() == before


async def tls_download(cert, key) -> tuple[bytes, int]:
    """BIG through a TLS listener of the reactor in front of a plain origin."""
    loop = asyncio.get_running_loop()
    async with Proxy(lambda _r: [head(len(BIG)) + BIG], native=True, splice=True) as proxy:
        context = _reactor.TlsContext(cert, key)
        server = _reactor.create_server(
            loop, lambda: EdgeProtocol(proxy.table), "127.0.0.1", 0, tls=context
        )
        try:
            port = server.sockets[0].getsockname()[1]
            client_tls = ssl.create_default_context(cafile=str(cert))
            client = Client(
                *await asyncio.open_connection(
                    "127.0.0.1", port, ssl=client_tls, server_hostname="localhost"
                )
            )
            client.send(GET)
            (response,) = await client.read_responses(1, timeout=20)
            client.writer.transport.abort()
            return response.body, proxy.table.counters()["bodies_spliced"]
        finally:
            server.close()


def test_a_tls_client_is_served_by_copying(tmp_path):
    # The bytes must pass through the TLS session: nothing is spliced.
    cert, key = self_signed(tmp_path)
    got, spliced = run(tls_download, cert, key, loop="native-asyncio")
    assert got == BIG and spliced == 0


# ---- flow control ---------------------------------------------------------------

SOCKET_BUFFER = 32768


class Stream:
    """Writes FLOW_BODY while its transport lets it; `written` so far."""

    def __init__(self) -> None:
        self.written = 0

    async def __call__(self, writer: asyncio.StreamWriter) -> None:
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
        writer.transport.set_write_buffer_limits(high=65536)
        writer.write(head(len(FLOW_BODY)))
        for at in range(0, len(FLOW_BODY), 65536):
            writer.write(FLOW_BODY[at : at + 65536])
            self.written = at + 65536
            await writer.drain()


async def slow_client(splice: bool) -> None:
    loop = asyncio.get_running_loop()
    stream = Stream()
    async with Proxy(lambda _r: [stream], native=True, splice=splice) as proxy:
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        client.setblocking(False)
        await loop.sock_connect(client, ("127.0.0.1", proxy.port))
        try:
            await loop.sock_sendall(client, GET)
            # The client reads nothing: the origin comes to a halt well short
            # of the body, held back through the proxy.
            last = -1
            while stream.written != last:
                last = stream.written
                await asyncio.sleep(0.2)
            assert stream.written < len(FLOW_BODY) // 2
            # Now it reads, with room to read fast; everything arrives, in order.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            received = bytearray()
            expected = len(head(len(FLOW_BODY))) + len(FLOW_BODY)
            while len(received) < expected:
                chunk = await asyncio.wait_for(loop.sock_recv(client, 1 << 20), 10)
                assert chunk
                received += chunk
            assert bytes(received) == head(len(FLOW_BODY)) + FLOW_BODY
            assert proxy.table.counters()["bodies_spliced"] == int(splice)
        finally:
            client.close()


@pytest.mark.parametrize("splice", [False, True], ids=["copied", "spliced"])
def test_a_client_that_stops_reading_holds_the_origin_back(splice):
    run(slow_client, splice, loop="native-asyncio")


# ---- request bodies into their file ----------------------------------------------

UPLOAD = body(10 << 20, 3)
SPOOL = {
    "body_buffer": 65536,
    "body_temp_dir": tempfile.gettempdir().encode(),
    "max_body": 64 << 20,
}


def post(n: int) -> bytes:
    return b"POST /up HTTP/1.1\r\nhost: origin.test\r\ncontent-length: %d\r\n\r\n" % n


def digest_answer(request) -> list[Any]:
    """The origin answers with the SHA-256 of the body it received."""
    d = hashlib.sha256(request.body).hexdigest().encode()
    return [head(len(d)) + d]


@dataclasses.dataclass
class Upload:
    """What the client sends (pieces, sent one after the other), then
    whether it reads its `responses` or leaves, and the uploads spliced."""

    pieces: list[bytes | float]  # a float: seconds the client waits
    spliced: int
    responses: int = 1
    leave: bool = False
    table: dict[str, Any] = dataclasses.field(default_factory=dict)
    loop: str = "native-asyncio"
    varies: tuple[str, ...] = ()  # as Case.varies


UPLOADS = {
    "spooled upload": Upload([post(len(UPLOAD)) + UPLOAD], spliced=1),
    "spooled upload, the head alone first": Upload([post(len(UPLOAD)), UPLOAD], spliced=1),
    "spooled upload in pieces": Upload(
        [post(len(UPLOAD))] + [UPLOAD[i : i + 65536] for i in range(0, len(UPLOAD), 65536)],
        spliced=1,
    ),
    # Exactly the body goes to the file: the request behind it is read as one.
    "a request pipelined behind the upload": Upload(
        [post(len(UPLOAD)) + UPLOAD + GET], spliced=1, responses=2
    ),
    "a body held in memory": Upload([post(1000) + UPLOAD[:1000]], spliced=0),
    "client leaves mid-upload": Upload(
        [post(len(UPLOAD)), UPLOAD[: 4 << 20]],
        spliced=1,
        responses=0,
        leave=True,
        varies=("received",),  # what the proxy took in before the reset
    ),
    # Gaps shorter than the time-out, a whole longer than it and its sweep's lateness.
    "upload trickles within the body time-out": Upload(
        [post(4 << 20)] + [p for i in range(4) for p in (0.8, UPLOAD[i << 20 : (i + 1) << 20])],
        spliced=1,
        table={"body_timeout": 1.0},
        loop="driven",
    ),
    "upload stalls": Upload(
        [post(len(UPLOAD)), UPLOAD[: 1 << 20]],
        spliced=1,
        table={"body_timeout": 1.0},
        loop="driven",
    ),
}


async def upload_exchange(case: Upload, splice: bool) -> dict[str, Any]:
    async with Proxy(
        digest_answer, native=True, splice=splice, access_log=16, **SPOOL, **case.table
    ) as proxy:
        client = await proxy.client()
        for piece in case.pieces:
            if isinstance(piece, float):
                await asyncio.sleep(piece)
                continue
            client.send(piece)
            await client.writer.drain()
        got: Any = None
        if case.leave:
            await wait_for(lambda: proxy.table.counters()["bodies_spooled"] == 1)
            client.reset()
        else:
            responses = await client.read_responses(case.responses, timeout=20)
            got = [(r.status, r.head, r.body) for r in responses]
        records: list[tuple] = []
        await wait_for(
            lambda: records.extend(proxy.table.take_access_log()) or len(records) >= 1, timeout=20
        )
        await proxy.settled()
        counters = proxy.table.counters()
        return {
            "got": got,
            "records": [
                {k: v for k, v in comparable(r).items() if k not in case.varies} for r in records
            ],
            "bodies at the origin": [
                hashlib.sha256(r.body).hexdigest() for r in proxy.origin.requests
            ],
            "spliced": counters.pop("uploads_spliced"),
            "counters": counters,
        }


@pytest.mark.parametrize("name", list(UPLOADS))
def test_spliced_uploads_give_what_copied_ones_give(name):
    case = UPLOADS[name]
    copied = run(upload_exchange, case, False, loop=case.loop)
    spliced = run(upload_exchange, case, True, loop=case.loop)
    assert copied.pop("spliced") == 0
    assert spliced.pop("spliced") == case.spliced
    assert spliced == copied


def test_a_spliced_upload_reaches_the_origin_whole():
    result = run(
        upload_exchange,
        UPLOADS["a request pipelined behind the upload"],
        True,
        loop="native-asyncio",
    )
    assert result["bodies at the origin"] == [
        hashlib.sha256(UPLOAD).hexdigest(),
        hashlib.sha256(b"").hexdigest(),
    ]
    assert [r["received"] for r in result["records"]] == [len(UPLOAD), 0]
    assert [r["status"] for r in result["records"]] == [200, 200]


# ---- the host, nginx behind it, curl in front ------------------------------------


@pytest.mark.skipif(
    not (nginx_available() and curl_available()), reason="needs nginx and curl installed"
)
def test_curl_through_the_host_spliced_and_copied(tmp_path):
    origin_port = free_port()
    origin = start_nginx(origin_port, tmp_path)
    big = body(32 << 20, 5)
    (tmp_path / "www" / "huge.bin").write_bytes(big)
    upload = tmp_path / "upload.bin"
    upload.write_bytes(UPLOAD[: 900 << 10])  # spooled (past 64K), within nginx's 1m
    edges = {}
    try:
        for flag in ("--splice", "--no-splice"):
            port = free_port()
            edges[flag] = (
                port,
                start_edge(
                    ["--upstream", f"127.0.0.1:{origin_port}", "--listen", f"127.0.0.1:{port}"]
                    + ["--io", "native", flag, "--max-body", "64M"],
                    tmp_path,
                    port=port,
                    name=flag.strip("-"),
                ),
            )
        for flag, (port, _edge) in edges.items():
            url = f"http://127.0.0.1:{port}"
            got = subprocess.run(
                ["curl", "-sS", "--fail", f"{url}/huge.bin", f"{url}/big.bin"],
                capture_output=True,
                check=True,
                timeout=60,
            ).stdout
            assert got == big + bytes(range(256)) * 4096, flag
            posted = subprocess.run(
                ["curl", "-sS", "--fail", "--data-binary", f"@{upload}", f"{url}/post"],
                capture_output=True,
                check=True,
                timeout=60,
            ).stdout
            assert posted == b"posted\n", flag
    finally:
        for _port, edge in edges.values():
            edge.stop()
        origin.stop()
