"""Client connections and tunnels open, and --max-connections: at the limit
accepting pauses and the listen queue holds the connections that arrive;
each is served once a place frees, none is refused or reset; the pauses are
counted and logged at most once a second."""

from __future__ import annotations

import asyncio
import http.client
import logging

import pytest
from prometheus_client.parser import text_string_to_metric_families
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve

from observe_standin import HealthOrigin
from pellix.edge import metrics
from pellix.edge.client_listeners import ClientListeners
from pellix.edge.config import Config, ConfigError
from pellix.edge.server import EdgeServer, loop_factory
from rig.framing import final_response_end
from rig.loopback import wait_for
from rig.processes import free_port, request, start_edge, start_origin

REQUEST = b"GET /x HTTP/1.1\r\nhost: edge.test\r\n\r\n"


async def _response(reader: asyncio.StreamReader) -> bytes:
    """One response, read up to its end by its framing."""
    got = bytearray()
    async with asyncio.timeout(10):
        while final_response_end(got) is None:
            chunk = await reader.read(65536)
            assert chunk, f"closed after {bytes(got)!r}"
            got += chunk
    return bytes(got)


def _config(origin: HealthOrigin, **settings: object) -> Config:
    return Config(
        upstreams=[f"127.0.0.1:{origin.port}"],
        listen=["127.0.0.1:0"],
        pool=2,
        access_log="off",
        **settings,
    )


@pytest.mark.parametrize("io", ["native", "loop"])
def test_at_the_limit_the_queue_holds_the_rest_until_a_place_frees(io):
    limit, clients = 3, 8

    async def main():
        origin = await HealthOrigin().start()
        try:
            async with EdgeServer(_config(origin, io=io, max_connections=limit)) as server:
                port = server.addresses[0].port
                # Every client connected (in the queue, or accepted) before any is served.
                streams = [await asyncio.open_connection("127.0.0.1", port) for _ in range(clients)]
                for _, writer in streams:
                    writer.write(REQUEST)
                for reader, _ in streams[:limit]:
                    assert (await _response(reader)).startswith(b"HTTP/1.1 200")
                seen = [server.stats()["client_connections"]]
                # Each close lets the next one in the queue be accepted and answered.
                for waiting in range(limit, clients):
                    streams[waiting - limit][1].close()
                    assert (await _response(streams[waiting][0])).startswith(b"HTTP/1.1 200")
                    seen.append(server.stats()["client_connections"])
                stats = server.stats()
                if io == "native":
                    # The reactor's server held the limit itself: never closed and replaced.
                    (native,) = server._listeners.native_servers()
                    assert (native.max_connections, native.accept_pauses) == (
                        limit,
                        1 + clients - limit,
                    )
                for _, writer in streams:
                    writer.close()
        finally:
            await origin.stop()
        return seen, stats

    seen, stats = asyncio.run(main())
    assert seen == [limit] * (1 + clients - limit)
    assert stats["max_connections"] == limit
    # One pause at the first burst, then one for each connection let in.
    assert stats["accept_pauses"] == 1 + clients - limit


def test_without_a_limit_connections_are_counted_and_never_paused():
    async def main():
        origin = await HealthOrigin().start()
        try:
            async with EdgeServer(_config(origin)) as server:
                port = server.addresses[0].port
                streams = [await asyncio.open_connection("127.0.0.1", port) for _ in range(5)]
                for reader, writer in streams:
                    writer.write(REQUEST)
                    await _response(reader)
                stats = server.stats()
                for _, writer in streams:
                    writer.close()
        finally:
            await origin.stop()
        return stats

    stats = asyncio.run(main())
    assert stats["client_connections"] == 5 and stats["tunnels"] == 0
    assert "max_connections" not in stats and "accept_pauses" not in stats


def test_uvloop_transports_cannot_hold_the_limit_and_say_so():
    async def main(settings):
        origin = await HealthOrigin().start()
        try:
            async with EdgeServer(_config(origin, io="loop", **settings)) as server:
                return server.stats()
        finally:
            await origin.stop()

    with asyncio.Runner(loop_factory=loop_factory("uvloop")) as runner:
        with pytest.raises(ConfigError, match="max_connections: uvloop"):
            runner.run(main({"max_connections": 10}))
        # Without the limit it serves; the connections are not counted.
        assert "client_connections" not in runner.run(main({}))


def test_pauses_are_logged_at_most_once_a_second(caplog):
    now = [0.0]
    loop = asyncio.new_event_loop()
    try:
        listeners = ClientListeners(loop, 1, backlog=8, clock=lambda: now[0])
        with caplog.at_level(logging.WARNING, logger="pellix.edge"):
            # Twenty pauses over two seconds: the limit reached, then a place freed.
            for step in range(20):
                now[0] = step / 10
                listeners.counted = 1
                listeners.reached()
                listeners.counted = 0
                listeners._look()
    finally:
        loop.close()
    lines = [r.getMessage() for r in caplog.records if "accepting paused" in r.getMessage()]
    assert listeners.pauses == 20
    assert len(lines) == 2
    assert lines[1].endswith("(9 more pauses since the last line)")


@pytest.mark.parametrize("io", ["native", "loop"])
def test_tunnels_are_gauged_and_count_among_the_client_connections(io):
    async def echo(websocket):
        async for message in websocket:
            await websocket.send(message)

    async def main():
        async with serve(echo, "127.0.0.1", 0) as origin:
            origin_port = origin.sockets[0].getsockname()[1]
            config = Config(
                upstreams=[f"127.0.0.1:{origin_port}"],
                listen=["127.0.0.1:0"],
                pool=1,
                access_log="off",
                io=io,
                max_connections=2,
            )
            async with EdgeServer(config) as server:
                url = f"ws://127.0.0.1:{server.addresses[0].port}/chat"
                async with connect(url) as first, connect(url) as second:
                    for websocket in (first, second):
                        await websocket.send("ping")
                        assert await websocket.recv() == "ping"
                    during = server.stats()
                    text = metrics.render_metrics(during)
                assert await wait_for(
                    lambda: server.stats()["tunnels"] == server.stats()["client_connections"] == 0
                )
                after = server.stats()
        return during, text, after

    during, text, after = asyncio.run(main())
    assert (during["tunnels"], during["client_connections"], during["accept_pauses"]) == (2, 2, 1)
    assert "\npellix_edge_tunnels 2\n" in text
    assert "\npellix_edge_client_connections 2\n" in text
    assert after["client_connections"] == 0


@pytest.mark.parametrize("io", ["native", "loop"])
def test_the_flag_holds_for_http_client_connections_of_a_running_edge(tmp_path, io):
    origin_port, edge_port, admin_port = free_port(), free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    edge = start_edge(
        [
            *("--upstream", f"127.0.0.1:{origin_port}", "--listen", f"127.0.0.1:{edge_port}"),
            *("--admin", str(admin_port), "--access-log", "off", "--io", io),
            *("--loop", "asyncio", "--max-connections", "2"),
        ],
        tmp_path,
        port=edge_port,
    )
    connections = []
    try:
        # wait_listening's probe connection has come and gone; two clients fill the limit.
        for _ in range(2):
            connection = http.client.HTTPConnection("127.0.0.1", edge_port, timeout=10)
            connection.request("GET", "/")
            assert connection.getresponse().read() and connection.sock is not None
            connections.append(connection)
        third = http.client.HTTPConnection("127.0.0.1", edge_port, timeout=10)
        third.request("GET", "/")  # connected and sent: it waits in the listen queue
        connections.append(third)
        connections[0].close()
        response = third.getresponse()
        assert response.status == 200 and response.read()
        samples = {
            s.name: s.value
            for family in text_string_to_metric_families(
                request(admin_port, "GET", "/metrics")[2].decode()
            )
            for s in family.samples
        }
        assert samples["pellix_edge_client_connections"] == 2
        assert samples["pellix_edge_max_connections"] == 2
        assert samples["pellix_edge_accept_pauses_total"] >= 2
        lines = edge.output().count("client connections open (--max-connections): accepting paused")
        assert 1 <= lines <= samples["pellix_edge_accept_pauses_total"]
    finally:
        for connection in connections:
            connection.close()
        edge.stop()
        origin.stop()


def test_a_paused_loop_server_closes_only_once_its_accepted_connections_have_transports():
    # asyncio's server takes no transport once closed: a connection accepted
    # in the turn of the pause would be lost if its server closed at once.
    async def main():
        origin = await HealthOrigin().start()
        try:
            async with EdgeServer(_config(origin, io="loop", max_connections=1)) as server:
                listener = server._listeners._listeners[0]
                accepting, serving = listener.accepting, listener.serving
                accepting.pending = 1  # as between accept() and the loop's next turn
                listener.pause()
                listener.resume()
                for _ in range(5):
                    await asyncio.sleep(0)
                still_open = serving.is_serving()
                accepting.pending = 0
                await asyncio.wait_for(serving.wait_closed(), 5)
                closed = not serving.is_serving()
                # The new server serves.
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", server.addresses[0].port
                )
                writer.write(REQUEST)
                answer = await _response(reader)
                writer.close()
        finally:
            await origin.stop()
        return still_open, closed, answer

    still_open, closed, answer = asyncio.run(main())
    assert still_open and closed
    assert answer.startswith(b"HTTP/1.1 200")


def test_native_pauses_are_logged_with_the_count_between_lines(caplog):
    """The reactor's server calls at most once a second with its count of
    pauses: each line says how many went unlogged since the one before."""
    loop = asyncio.new_event_loop()
    try:
        listeners = ClientListeners(loop, 4, backlog=8, native_limit=True)
        with caplog.at_level(logging.WARNING, logger="pellix.edge"):
            listeners.native_paused(1)
            listeners.native_paused(11)
    finally:
        loop.close()
    lines = [r.getMessage() for r in caplog.records if "accepting paused" in r.getMessage()]
    assert len(lines) == 2
    assert lines[0].startswith("4 client connections open")
    assert not lines[0].endswith("since the last line)")
    assert lines[1].endswith("(9 more pauses since the last line)")


@pytest.mark.parametrize("io", ["native", "loop"])
def test_the_limit_is_one_count_over_every_listener(io):
    """Two listeners, one limit: a client on each fills it, a third waits in
    its listener's queue until one on the other listener leaves."""

    async def main():
        origin = await HealthOrigin().start()
        try:
            config = Config(
                upstreams=[f"127.0.0.1:{origin.port}"],
                listen=["127.0.0.1:0", "127.0.0.1:0"],
                pool=2,
                access_log="off",
                io=io,
                max_connections=2,
            )
            async with EdgeServer(config) as server:
                ports = [address.port for address in server.addresses]
                first = await asyncio.open_connection("127.0.0.1", ports[0])
                second = await asyncio.open_connection("127.0.0.1", ports[1])
                for reader, writer in (first, second):
                    writer.write(REQUEST)
                    assert (await _response(reader)).startswith(b"HTTP/1.1 200")
                third = await asyncio.open_connection("127.0.0.1", ports[1])
                third[1].write(REQUEST)
                # The second client's next exchange: the proxy ran meanwhile.
                second[1].write(REQUEST)
                assert (await _response(second[0])).startswith(b"HTTP/1.1 200")
                during = server.stats()
                first[1].close()
                assert (await _response(third[0])).startswith(b"HTTP/1.1 200")
                after = server.stats()
                for _, writer in (second, third):
                    writer.close()
        finally:
            await origin.stop()
        return during, after

    during, after = asyncio.run(main())
    assert during["client_connections"] == 2 and during["accept_pauses"] == 1
    assert after["client_connections"] == 2 and after["accept_pauses"] == 2
