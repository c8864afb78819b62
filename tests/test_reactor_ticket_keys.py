"""TlsContext(ticket_keys=): two reactor servers whose contexts read one
TicketKeyStore resume each other's sessions, as the workers of a supervisor
do; contexts with keys of their own do not. And the store's refusals."""

from __future__ import annotations

import asyncio
import socket
import ssl

import pytest

from pellix._native import _reactor
from rig.loopback import wait_for
from rig.tls import TlsPeer, self_signed
from test_reactor_transport import Recorder


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed(tmp_path_factory.mktemp("tls"))


class Listener:
    """A reactor TLS server and the protocols it made, one per connection."""

    def __init__(self, context) -> None:
        self.made: list[Recorder] = []
        self.server = _reactor.create_server(
            asyncio.get_running_loop(), self._protocol, "127.0.0.1", 0, tls=context
        )

    def _protocol(self) -> Recorder:
        self.made.append(Recorder())
        return self.made[-1]


async def _connect(listener, context, session=None) -> tuple[TlsPeer, bool]:
    """One client connection through its handshake: the peer, which holds
    the session (a reply brings the TLS 1.3 ticket in), and whether the
    server's transport says it resumed."""
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    sock.setblocking(False)
    await loop.sock_connect(sock, listener.server.sockets[0].getsockname())
    peer = TlsPeer(sock, context, session=session)
    await peer.handshake()
    assert await wait_for(lambda: listener.made and listener.made[-1].transport is not None)
    protocol = listener.made[-1]
    reused = protocol.transport.get_extra_info("session_reused")
    protocol.transport.write(b"x")
    assert await peer.read_exactly(1) == b"x"
    await peer.close_notify()
    await asyncio.wait_for(asyncio.shield(protocol.lost), 5)
    sock.close()
    return peer, reused


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("shared", [True, False], ids=["shared", "own"])
def test_a_ticket_resumes_on_another_context_of_the_same_store(certificate, version, shared):
    cert, key = certificate
    client = ssl.create_default_context(cafile=str(cert))
    client.minimum_version = client.maximum_version = version

    async def main():
        store = _reactor.TicketKeyStore(period=3600.0) if shared else None
        contexts = [_reactor.TlsContext(cert, key, ticket_keys=store) for _ in range(2)]
        assert all(context.ticket_keys is store for context in contexts)
        listeners = [Listener(context) for context in contexts]
        try:
            first, _ = await _connect(listeners[0], client)
            second, reused = await _connect(listeners[1], client, session=first.tls.session)
            assert second.tls.session_reused is shared
            assert reused is shared
            assert listeners[1].server.tls_counts["resumed"] == (1 if shared else 0)
        finally:
            for listener in listeners:
                listener.server.close()
                await asyncio.wait_for(listener.server.wait_closed(), 5)

    asyncio.run(asyncio.wait_for(main(), 60))


def test_the_store_rotates_by_its_period_and_wipes(certificate):
    store = _reactor.TicketKeyStore(period=3600.0)
    assert (store.generation, store.period, store.owned) == (1, 3600.0, True)
    assert 3599.0 < store.rotate_if_due() <= 3600.0
    store.rotate()
    assert store.generation == 2
    context = _reactor.TlsContext(*certificate, ticket_keys=store, ticket_period=5.0)
    assert context.ticket_keys_made == 2  # the store's keys, not its own
    store.wipe()
    assert (store.generation, context.ticket_keys_made) == (0, 0)


@pytest.mark.parametrize(
    ("make", "error", "says"),
    [
        (lambda c: _reactor.TlsContext(*c, ticket_keys="keys"), TypeError, "TicketKeyStore"),
        (lambda c: _reactor.TicketKeyStore(period=0.0), ValueError, "above 0"),
        (lambda c: _reactor.TicketKeyStore(period=float("nan")), ValueError, "above 0"),
        (lambda c: _reactor.TicketKeyStore(3600.0), TypeError, "positional"),
    ],
)
def test_refusals(certificate, make, error, says):
    with pytest.raises(error, match=says):
        make(certificate)
