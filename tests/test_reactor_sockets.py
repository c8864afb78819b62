"""The reactor's servers and connections, and the reactor's life with its
loop: IPv4 and IPv6, a listening socket handed over, wait_closed, failed
connects, one epoll descriptor per loop, closing with the loop."""

from __future__ import annotations

import asyncio
import gc
import os
import socket
import weakref

import pytest
import uvloop

from pellix._native import _reactor
from rig.loopback import full_listener, open_descriptors, wait_for
from rig.processes import free_port

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


def run(loop_kind, main):
    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        return runner.run(asyncio.wait_for(main(), 30))


@pytest.fixture(params=list(LOOPS))
def loop_kind(request):
    return request.param


class Echo(asyncio.Protocol):
    lost: list = []

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)

    def connection_lost(self, exc):
        Echo.lost.append(exc)


def has_ipv6() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "host",
    [
        "127.0.0.1",
        pytest.param("::1", marks=pytest.mark.skipif(not has_ipv6(), reason="no IPv6 loopback")),
    ],
)
def test_echo_through_server_and_connection(loop_kind, host):
    async def main():
        loop = asyncio.get_running_loop()
        server = _reactor.create_server(loop, Echo, host, 0, backlog=16)
        (listener,) = server.sockets
        assert listener.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)
        port = listener.getsockname()[1]
        received = loop.create_future()

        class Client(asyncio.Protocol):
            def data_received(self, data):
                received.set_result(data)

        transport, protocol = await _reactor.create_connection(loop, Client, host, port)
        assert isinstance(protocol, Client)
        assert transport.get_extra_info("peername")[:2] == (host, port)
        transport.write(b"ping")
        assert await received == b"ping"
        transport.close()
        server.close()
        assert not server.is_serving() and server.sockets == ()
        await asyncio.wait_for(server.wait_closed(), 5)  # the echo side is gone too
        assert server.active_count == 0

    run(loop_kind, main)


def test_every_interface_and_a_shared_port(loop_kind):
    async def main():
        loop = asyncio.get_running_loop()
        server = _reactor.create_server(loop, Echo, None, 0, reuse_port=True)
        ports = {s.getsockname()[1] for s in server.sockets}
        assert len(ports) == 1
        assert all(s.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT) for s in server.sockets)
        server.close()
        await server.wait_closed()

    run(loop_kind, main)


def test_server_on_a_handed_over_listening_socket(loop_kind):
    async def main():
        loop = asyncio.get_running_loop()
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        server = _reactor.create_server(loop, Echo, sock=sock)
        reader, writer = await asyncio.open_connection(*sock.getsockname())
        writer.write(b"over")
        assert await reader.readexactly(4) == b"over"
        with pytest.raises(ValueError):
            _reactor.create_server(loop, Echo, "127.0.0.1", 0, sock=sock)
        writer.close()
        server.close()
        await server.wait_closed()
        assert sock.fileno() == -1  # the server owned it, as asyncio's does

    run(loop_kind, main)


def test_wait_closed_waits_for_the_connections(loop_kind):
    async def main():
        loop = asyncio.get_running_loop()
        server = _reactor.create_server(loop, Echo, "127.0.0.1", 0)
        reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname())
        writer.write(b"x")
        await reader.readexactly(1)
        server.close()
        waiting = asyncio.ensure_future(server.wait_closed())
        await asyncio.sleep(0.02)
        assert not waiting.done() and server.active_count == 1
        writer.close()
        await asyncio.wait_for(waiting, 5)

    run(loop_kind, main)


def test_failed_connect_raises_and_leaves_nothing(loop_kind):
    async def main():
        loop = asyncio.get_running_loop()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # bound, not listening: refused
            with pytest.raises(ConnectionRefusedError):
                await _reactor.create_connection(loop, asyncio.Protocol, "127.0.0.1", port)
        with pytest.raises(socket.gaierror):
            await _reactor.create_connection(loop, asyncio.Protocol, "no-such-host.invalid", 80)

    run(loop_kind, main)


async def refused_port() -> tuple[str, int]:
    # Reserved and outside the ephemeral range: nothing listens there, and
    # no socket of another test is given it meanwhile.
    return ("127.0.0.1", free_port())


@pytest.mark.parametrize("ending", ["cancelled", "timed out", "refused"])
def test_a_connect_nobody_waits_for_leaves_no_descriptor(loop_kind, ending):
    """Against an origin that drops SYNs a connect never ends by itself: the
    caller giving up (cancelling or timing out) must close its socket then,
    not when the kernel gives up minutes later."""

    async def main():
        loop = asyncio.get_running_loop()
        _reactor.get_reactor(loop)  # its own descriptor is there before counting
        with full_listener() as full:
            address = await refused_port() if ending == "refused" else full
            before = open_descriptors()
            for _ in range(20):
                connecting = _reactor.create_connection(loop, asyncio.Protocol, *address)
                if ending == "cancelled":
                    connecting.cancel()
                    with pytest.raises(asyncio.CancelledError):
                        await connecting
                elif ending == "timed out":
                    with pytest.raises(TimeoutError):
                        await asyncio.wait_for(connecting, 0)
                else:
                    with pytest.raises(ConnectionRefusedError):
                        await connecting
            assert await wait_for(lambda: open_descriptors() == before), (
                f"{open_descriptors() - before} descriptors left"
            )

    run(loop_kind, main)


def test_one_reactor_per_loop_through_one_descriptor(loop_kind):
    async def main():
        loop = asyncio.get_running_loop()
        reactor = _reactor.get_reactor(loop)
        assert _reactor.get_reactor(loop) is reactor and reactor.loop is loop
        servers = [_reactor.create_server(loop, Echo, "127.0.0.1", 0) for _ in range(3)]
        pairs = [await asyncio.open_connection(*s.sockets[0].getsockname()) for s in servers]
        for _, writer in pairs:
            writer.write(b"ab")
        for reader, _ in pairs:
            assert await reader.readexactly(2) == b"ab"
        assert _reactor.get_reactor(loop) is reactor
        for _, writer in pairs:
            writer.close()
        for s in servers:
            s.close()
            await s.wait_closed()
        return reactor

    reactor = run(loop_kind, main)
    # The loop's shutdown closed the reactor with it.
    assert reactor.closed and reactor.fileno == -1


def test_loop_shutdown_closes_open_connections(loop_kind):
    lost = []

    class Keep(asyncio.Protocol):
        def connection_lost(self, exc):
            lost.append(exc)

    async def main():
        loop = asyncio.get_running_loop()
        server = _reactor.create_server(loop, Keep, "127.0.0.1", 0)
        await _reactor.create_connection(loop, Keep, *server.sockets[0].getsockname())
        assert await wait_for(lambda: server.active_count == 1)

    run(loop_kind, main)
    assert lost == [None, None]


def test_reactor_of_a_closed_loop_is_refused():
    loop = asyncio.new_event_loop()
    loop.close()
    with pytest.raises(RuntimeError):
        _reactor.get_reactor(loop)


def open_files() -> set[str]:
    return {
        os.readlink(f"/proc/self/fd/{fd}")
        for fd in os.listdir("/proc/self/fd")
        if os.path.exists(f"/proc/self/fd/{fd}")
    }


@pytest.mark.filterwarnings(
    "ignore::ResourceWarning", "ignore::pytest.PytestUnraisableExceptionWarning"
)
def test_reactor_left_to_the_collector_closes_its_sockets():
    """A loop closed without its shutdown step: the collector takes the
    reactor, its server and their descriptors (the listening socket warns
    that it was not closed, as any socket left to the collector does)."""
    loop = asyncio.new_event_loop()
    server = _reactor.create_server(loop, Echo, "127.0.0.1", 0)
    listener = os.readlink(f"/proc/self/fd/{server.sockets[0].fileno()}")
    reactor = weakref.ref(_reactor.get_reactor(loop))
    del server
    loop.close()
    del loop
    gc.collect()
    assert reactor() is None
    assert listener not in open_files()


@pytest.mark.parametrize("listener", ["host and port", "handed over"])
def test_accepted_sockets_inherit_nodelay_from_the_listener(loop_kind, listener):
    """No socket option is set per accepted connection: TCP_NODELAY is set
    once on the listener and Linux copies it to every connection."""

    async def main():
        loop = asyncio.get_running_loop()
        accepted = loop.create_future()

        class Keep(asyncio.Protocol):
            def connection_made(self, transport):
                accepted.set_result(transport)

        if listener == "handed over":
            sock = socket.socket()
            sock.bind(("127.0.0.1", 0))
            server = _reactor.create_server(loop, Keep, sock=sock)
        else:
            server = _reactor.create_server(loop, Keep, "127.0.0.1", 0)
        (listening,) = server.sockets
        assert listening.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) == 1
        reader, writer = await asyncio.open_connection(*listening.getsockname())
        transport = await accepted
        conn = transport.get_extra_info("socket")
        assert conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) == 1
        transport.close()
        writer.close()
        server.close()
        await server.wait_closed()

    run(loop_kind, main)


def test_max_connections_holds_further_clients_in_the_queue_until_one_is_lost(loop_kind):
    """At the limit the listener leaves the reactor: a further client's
    connect completes in the kernel's queue but nothing accepts it, until
    a connection is lost; then it is accepted at once and served."""

    async def main():
        loop = asyncio.get_running_loop()
        accepted: asyncio.Queue = asyncio.Queue()
        logged = []

        class Served(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport = transport
                accepted.put_nowait(transport)

            def data_received(self, data):
                self.transport.write(data)

        server = _reactor.create_server(
            loop, Served, "127.0.0.1", 0, max_connections=2, limit_log=logged.append
        )
        address = server.sockets[0].getsockname()
        assert (server.max_connections, server.accept_pauses, server.accepting) == (2, 0, True)
        first = await asyncio.open_connection(*address)
        second = await asyncio.open_connection(*address)
        held = [await accepted.get(), await accepted.get()]
        assert (server.active_count, server.accepting, server.accept_pauses) == (2, False, 1)
        assert logged == [1]
        # The third connect completes in the kernel: the listen queue holds it.
        third = await asyncio.open_connection(*address)
        third[1].write(b"waiting")
        # A round trip through the reactor: it ran, and took no third client.
        second[1].write(b"ping")
        assert await second[0].readexactly(4) == b"ping"
        assert accepted.empty() and server.active_count == 2
        # One leaves: the queued client is accepted and served at once.
        held[0].close()
        assert await first[0].read() == b""
        served = await accepted.get()
        assert await third[0].readexactly(7) == b"waiting"
        assert (server.active_count, server.accepting) == (2, False)
        assert server.accept_pauses == 2  # at the limit again, logged within the second: once
        assert logged == [1]
        for transport in (held[1], served):
            transport.close()
        for _, writer in (first, second, third):
            writer.close()
        server.close()
        await server.wait_closed()
        assert server.active_count == 0

    run(loop_kind, main)


def test_servers_sharing_a_limit_count_and_pause_together(loop_kind):
    """A server made with share_limit_with counts against the other's limit:
    a connection on either fills it, and a loss on either lets the queue of
    both in."""

    async def main():
        loop = asyncio.get_running_loop()
        accepted: asyncio.Queue = asyncio.Queue()

        class Served(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport = transport
                accepted.put_nowait(transport)

            def data_received(self, data):
                self.transport.write(data)

        root = _reactor.create_server(loop, Served, "127.0.0.1", 0, max_connections=2)
        member = _reactor.create_server(loop, Served, "127.0.0.1", 0, share_limit_with=root)
        on_root = root.sockets[0].getsockname()
        on_member = member.sockets[0].getsockname()
        assert member.max_connections == 2
        first = await asyncio.open_connection(*on_root)
        second = await asyncio.open_connection(*on_member)
        held = [await accepted.get(), await accepted.get()]
        assert (root.accepting, member.accepting, root.accept_pauses) == (False, False, 1)
        third = await asyncio.open_connection(*on_member)  # in the member's queue
        third[1].write(b"queued")
        second[1].write(b"ping")
        assert await second[0].readexactly(4) == b"ping"
        assert accepted.empty()
        held[0].close()  # a loss on the root lets the member's queue in
        assert await first[0].read() == b""
        served = await accepted.get()
        assert await third[0].readexactly(6) == b"queued"
        assert (root.active_count, member.active_count) == (0, 2)
        # A third server joining a group at its limit does not accept either.
        late = _reactor.create_server(loop, Served, "127.0.0.1", 0, share_limit_with=member)
        assert not late.accepting
        for transport in (held[1], served):
            transport.close()
        for _, writer in (first, second, third):
            writer.close()
        for server in (root, member, late):
            server.close()
            await server.wait_closed()

    run(loop_kind, main)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"max_connections": -1}, ValueError, "max_connections must be 0 (no limit) or more"),
        ({"share_limit_with": 1}, TypeError, "share_limit_with must be a Server or None"),
        (
            {"share_limit_with": "unlimited"},
            ValueError,
            "share_limit_with needs an open server of the same loop with max_connections",
        ),
        (
            {"share_limit_with": "limited", "max_connections": 3},
            ValueError,
            "share_limit_with takes the limit of that server: no max_connections "
            "or limit_log of its own",
        ),
        ({"limit_log": 5}, TypeError, "limit_log must be callable or None"),
        ({"max_connections": "2"}, TypeError, None),
    ],
)
def test_max_connections_arguments(kwargs, error, message):
    async def main():
        loop = asyncio.get_running_loop()
        others = {
            "unlimited": _reactor.create_server(loop, Echo, "127.0.0.1", 0),
            "limited": _reactor.create_server(loop, Echo, "127.0.0.1", 0, max_connections=1),
        }
        given = dict(kwargs)
        if isinstance(given.get("share_limit_with"), str):
            given["share_limit_with"] = others[given["share_limit_with"]]
        with pytest.raises(error) as info:
            _reactor.create_server(loop, Echo, "127.0.0.1", 0, **given)
        if message is not None:
            assert str(info.value) == message
        for server in others.values():
            server.close()

    run("asyncio", main)
