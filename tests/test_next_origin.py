"""Another origin: an idempotent request whose origin failed it before
anything of an answer reached the client goes once more, to another healthy
origin of its route (next_origin_tries). Real loopback origins, on the loop's
transports and on the native reactor."""

from __future__ import annotations

import asyncio
import dataclasses

import pytest

from pellix._native._edge import EdgeProtocol, UpstreamConnection, UpstreamTable
from rig import loopback
from rig.exchange import TERMINATED, proxy_error, request
from rig.loopback import (
    CLOSE,
    LOOP_FACTORIES,
    RESET,
    SCHEME,
    VIA,
    Action,
    Origin,
    StrictClient,
    answer_with,
    error_bytes,
    open_client,
    run_on_each_loop as run,  # noqa: F401  (a fixture)
    scripted,
    wait_for,
)
from rig.processes import refusing_port

# Whether the proxy sees a close, a reset or a half head is the transport's
# doing: both kinds.
LOOP_KINDS = [kind for kind in ("asyncio", "native-asyncio") if kind in LOOP_FACTORIES]

REFUSED = "refused"  # the first origin's connect is refused while the request waits for it
HELD = "held"  # the health checks take the first origin out while the request waits for it
CLOSES: list[Action] = [CLOSE]  # accepts the request, closes before answering
HALF_HEAD: list[Action] = [b"HTTP/1.1 200 OK\r\ncontent-le", 0.002, CLOSE]
ONE_BYTE: list[Action] = [b"H", 0.002, RESET]  # a byte, then the process dies
MALFORMED: list[Action] = [b"HTTP/1.1 20x OK\r\n\r\n"]  # 502 http_protocol_error
INTERIM: list[Action] = [b"HTTP/1.1 100 Continue\r\n\r\n", 0.002, CLOSE]
CUT_BODY: list[Action] = [b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab", 0.002, CLOSE]

UNAVAILABLE = proxy_error("destination_unavailable")
PROTOCOL = proxy_error("http_protocol_error")


def answered_by(index: int) -> bytes:
    """The response of the origin of entry `index` (rig.loopback.answer_with)."""
    body = b"%d" % index
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)


class Rig:
    """`count` loopback origins behind one table, entry i being
    origini.test: the first answers with `first` (a scripted failure), the
    others with their index. One connection to each; with `refused`, none to
    the first (its connect is under way, then refused) and the others'
    made only once the client waits. Every origin connection lost is
    reported as the host's pools do: no connect under way."""

    def __init__(self, first, *, count=2, refused=False, **table_kw):
        self.origins = [Origin(scripted(first))] + [Origin(answer_with(i)) for i in range(1, count)]
        self.refused = refused
        self.table_kw = table_kw
        self.moves: list[tuple[int, int]] = []
        self.clients: list[StrictClient] = []

    async def __aenter__(self) -> Rig:
        self.loop = asyncio.get_running_loop()
        for origin in self.origins:
            await origin.start()
        self.table = UpstreamTable(
            [b"origin%d.test" % i for i in range(len(self.origins))],
            VIA,
            SCHEME,
            loop=self.loop,
            eject_failures=1,
            eject_seconds=60.0,
            on_lost=lambda i: self.table.set_connecting(i, 0),
            on_next_origin=lambda failed, index: self.moves.append((failed, index)),
            access_log=16,
            **self.table_kw,
        )
        if self.refused:
            for i in range(len(self.origins)):
                self.table.set_connecting(i, 1)
        else:
            await self.connect_all(0)
        if loopback.native_io():
            self.server = loopback._reactor.create_server(self.loop, self._client, "127.0.0.1", 0)
        else:
            self.server = await self.loop.create_server(self._client, "127.0.0.1", 0)
        return self

    def _client(self) -> EdgeProtocol:
        return EdgeProtocol(self.table)

    async def connect(self, index: int, port: int) -> None:
        def factory() -> UpstreamConnection:
            return UpstreamConnection(self.table, index)

        if loopback.native_io():
            await loopback._reactor.create_connection(self.loop, factory, "127.0.0.1", port)
        else:
            await self.loop.create_connection(factory, "127.0.0.1", port)

    async def connect_all(self, first: int) -> None:
        for index in range(first, len(self.origins)):
            await self.connect(index, self.origins[index].port)
        assert await wait_for(lambda: all(o.connections == 1 for o in self.origins[first:]))

    async def refuse_first(self) -> None:
        """What the host's pool does for the first origin: the connect is
        refused, and nothing else is under way."""
        with refusing_port() as port:
            with pytest.raises(ConnectionRefusedError):
                await self.connect(0, port)
        self.table.set_connecting(0, 0, error="destination_unavailable")

    async def client(self) -> StrictClient:
        client = StrictClient(*await open_client(self.server))
        self.clients.append(client)
        return client

    async def __aexit__(self, *exc) -> None:
        for client in self.clients:
            client.writer.transport.abort()
        self.table.close()
        self.server.close()
        for origin in self.origins:
            await origin.close()
        await self.server.wait_closed()
        for _ in range(5):  # the transports' closing callbacks
            await asyncio.sleep(0)


@dataclasses.dataclass
class Case:
    id: str
    request: bytes
    first: list[Action] | str  # what the first origin does
    client_gets: bytes
    moved: bool  # the second origin answered
    tries: int = 1
    table_kw: dict = dataclasses.field(default_factory=dict)
    how: str = "framed"  # how the client's stream ends: framed, eof, reset


GET = request()
PUT = request("PUT", "/p", body=b"payload")
CHUNKED_PUT = (
    b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
)
POST = request("POST", body=b"k=v")
UPGRADE = request(fields=b"Connection: upgrade\r\nUpgrade: websocket\r\n")

CASES = [
    # Nothing of an answer reached the client: the second origin answers.
    Case("GET, connect refused", GET, REFUSED, answered_by(1), True),
    Case("GET, taken out while waiting", GET, HELD, answered_by(1), True),
    Case("GET, closed unanswered", GET, CLOSES, answered_by(1), True),
    Case("GET, half a head", GET, HALF_HEAD, answered_by(1), True),
    Case("GET, a byte then dead", GET, ONE_BYTE, answered_by(1), True),
    Case("GET, malformed head", GET, MALFORMED, answered_by(1), True),
    Case("HEAD, closed unanswered", request("HEAD"), CLOSES, answered_by(1)[:-1], True),
    Case("PUT with its body", PUT, CLOSES, answered_by(1), True),
    Case("chunked PUT, held whole", CHUNKED_PUT, HALF_HEAD, answered_by(1), True),
    Case(
        "PUT, its body in a file",
        request("PUT", "/f", body=bytes(range(256)) * 64),
        CLOSES,
        answered_by(1),
        True,
        table_kw={"body_buffer": 1024},
    ),
    Case("DELETE, connect refused", request("DELETE"), REFUSED, answered_by(1), True),
    # Off: today's answers.
    Case("off, connect refused", GET, REFUSED, UNAVAILABLE, False, tries=0, how="eof"),
    Case("off, closed unanswered", GET, CLOSES, TERMINATED, False, tries=0, how="eof"),
    Case("off, half a head", GET, HALF_HEAD, TERMINATED, False, tries=0, how="eof"),
    Case("off, malformed head", GET, MALFORMED, PROTOCOL, False, tries=0, how="eof"),
    # Never for a method that is not idempotent, nor for an upgrade.
    Case("POST, connect refused", POST, REFUSED, UNAVAILABLE, False, how="eof"),
    Case("POST, taken out while waiting", POST, HELD, UNAVAILABLE, False, how="eof"),
    Case("POST, closed unanswered", POST, CLOSES, TERMINATED, False, how="eof"),
    Case("POST, a byte then dead", POST, ONE_BYTE, TERMINATED, False, how="eof"),
    Case("POST, malformed head", POST, MALFORMED, PROTOCOL, False, how="eof"),
    Case("lowercase get", request("get"), CLOSES, TERMINATED, False, how="eof"),
    Case("upgrade", UPGRADE, CLOSES, TERMINATED, False, table_kw={"upgrade": True}, how="eof"),
    # Never once a byte of the answer went out.
    Case(
        "an interim head went out",
        GET,
        INTERIM,
        b"HTTP/1.1 100 Continue\r\n\r\n" + TERMINATED,
        False,
        how="eof",
    ),
    Case(
        "the body was cut off",
        GET,
        CUT_BODY,
        b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab",
        False,
        how="reset",
    ),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_next_origin(run, case):
    async def main() -> None:
        refused = case.first in (REFUSED, HELD)
        first = [] if refused else case.first
        async with Rig(
            first, refused=refused, next_origin_tries=case.tries, **case.table_kw
        ) as rig:
            client = await rig.client()
            client.send(case.request)
            if refused:
                assert await wait_for(lambda: rig.table.stats()["waiting"] == 1)
                await rig.connect_all(1)
                if case.first == HELD:
                    rig.table.hold(0, True)
                else:
                    await rig.refuse_first()
            if case.how == "reset":
                # The reset may overtake bytes still on their way: what
                # arrives is a prefix of what was relayed, then the error.
                assert case.client_gets.startswith(await client.read_to_reset())
            else:
                got, how = await client.read_response(head=case.request.startswith(b"HEAD"))
                if how == "framed" and case.how != "framed":
                    more, how = await client.read_to_end()
                    got += more
                assert (got, how) == (case.client_gets, case.how)
            first_origin, second = rig.origins
            # The first origin saw the request once (or, refused, never).
            assert len(first_origin.requests) == (0 if refused else 1)
            assert len(second.requests) == (1 if case.moved else 0)
            counters = rig.table.counters()
            assert counters["next_origin"] == (1 if case.moved else 0)
            assert counters["bodies_spooled"] == (1 if "body_buffer" in case.table_kw else 0)
            assert rig.moves == ([(0, 1)] if case.moved else [])
            if case.moved:
                # The same request, for its new origin.
                sent = second.requests[0]
                assert dict(sent.headers)[b"host"] == b"origin1.test"
                if not refused:
                    assert sent.body == first_origin.requests[0].body
                    assert bytes(sent).replace(b"origin1.test", b"origin0.test") == bytes(
                        first_origin.requests[0]
                    )
                # The access log names the origin that answered.
                assert [r[9] for r in rig.table.take_access_log()] == [1]

    run(main)


def test_both_fail(run):
    """One other origin is tried, no more: the second failure answers."""

    async def main() -> None:
        async with Rig(CLOSES, next_origin_tries=1) as rig:
            rig.origins[1].respond = scripted([CLOSE])
            client = await rig.client()
            client.send(GET)
            assert await client.read_to_eof() == TERMINATED
            assert [len(o.requests) for o in rig.origins] == [1, 1]
            assert rig.table.counters()["next_origin"] == 1

    run(main)


@pytest.mark.parametrize(("tries", "answered"), [(1, False), (2, True)])
def test_tries(run, tries, answered):
    """With three origins and two failing, the third answers only when two
    tries are allowed; an origin already failed at is never chosen again."""

    async def main() -> None:
        async with Rig(CLOSES, count=3, next_origin_tries=tries, policy="round-robin") as rig:
            rig.origins[1].respond = scripted([CLOSE])
            client = await rig.client()
            client.send(GET)
            if answered:
                assert await client.read(len(answered_by(2))) == answered_by(2)
            else:
                assert await client.read_to_eof() == TERMINATED
            assert [len(o.requests) for o in rig.origins] == [1, 1, 1 if answered else 0]
            assert rig.moves == [(0, 1), (1, 2)][:tries]

    run(main)


def test_only_within_the_route(run):
    """The other origin is one of the request's route: with the route's other
    origin out (held by the health checks), the request is answered, and an
    origin outside the route is never used."""

    async def main() -> None:
        routes = [{"name": b"r", "entries": [0, 1]}, {"name": b"s", "entries": [2]}]
        async with Rig(CLOSES, count=3, next_origin_tries=1, routes=routes) as rig:
            rig.table.hold(1, True)
            client = await rig.client()
            client.send(GET)
            assert await client.read_to_eof() == TERMINATED
            assert [len(o.requests) for o in rig.origins] == [1, 0, 0]
            assert rig.moves == []

    run(main)


def test_after_the_retry(run):
    """With the same-origin retry on as well, the retry comes first: it waits
    for a connection of the first origin, and when that origin is down the
    request goes to the other one."""

    async def main() -> None:
        async with Rig(CLOSES, next_origin_tries=1, retry_idempotent=True) as rig:
            client = await rig.client()
            client.send(GET)
            assert await client.read(len(answered_by(1))) == answered_by(1)
            assert [len(o.requests) for o in rig.origins] == [1, 1]
            assert rig.moves == [(0, 1)]
            assert await client.is_open()

    run(main)


def test_a_time_out_is_never_sent_elsewhere():
    """The response time-out answers 504 and the request stays where it
    was: the origin may still be working on it. On the driven clock."""

    async def main() -> None:
        never = asyncio.Event()
        loop = asyncio.get_running_loop()
        async with Rig([never], next_origin_tries=1, response_timeout=1.0, clock=loop.time) as rig:
            client = await rig.client()
            client.send(GET)
            assert await client.read_to_eof(30.0) == error_bytes(504, "connection_read_timeout")
            assert [len(o.requests) for o in rig.origins] == [1, 0]
            assert rig.moves == []
            never.set()

    loopback.run(main, loop="driven")
