"""The collector reclaims the reference cycles between a table and its live
connections once nothing outside holds them."""

import gc

import pytest

from pellix._native import _edge
from rig.driven import GET, FakeTransport, make_table


class MortalTransport(FakeTransport):
    """A transport that records in ``graveyard`` when it is finalised."""

    def __init__(self, name, graveyard):
        super().__init__()
        self.name = name
        self.graveyard = graveyard

    def __del__(self):
        self.graveyard.append(self.name)


@pytest.fixture
def collector():
    gc.collect()
    gc.disable()  # only the explicit collection below may reclaim anything
    yield
    gc.enable()


def connect(proto, name, graveyard):
    transport = MortalTransport(name, graveyard)
    transport.protocol = proto  # as asyncio's transports hold theirs
    proto.connection_made(transport)


def build(graveyard, bound):
    table = make_table(on_lost=lambda index: None, loop=None)
    conn = _edge.UpstreamConnection(table, 0)
    connect(conn, "origin", graveyard)
    client = _edge.EdgeProtocol(table)
    connect(client, "client", graveyard)
    if bound:
        client.data_received(GET)
        assert table.stats()["inflight"] == 1


@pytest.mark.parametrize("bound", [False, True], ids=["connected", "bound"])
def test_cycle_of_table_client_and_origin_is_reclaimed(collector, bound):
    graveyard = []
    build(graveyard, bound)
    assert graveyard == []  # held by the cycles alone
    gc.collect()
    assert sorted(graveyard) == ["client", "origin"]


class Mortal:
    def __init__(self, name, graveyard):
        self.name = name
        self.graveyard = graveyard

    def __call__(self, index):
        pass

    def __del__(self):
        self.graveyard.append(self.name)


def test_unconnected_protocols_form_no_cycle(collector):
    graveyard = []
    table = make_table(on_lost=Mortal("on_lost", graveyard))
    client = _edge.EdgeProtocol(table)
    conn = _edge.UpstreamConnection(table, 0)
    del table, client
    assert graveyard == []
    del conn
    assert graveyard == ["on_lost"]  # freed by reference counting alone


def test_lost_connections_break_the_cycles(collector):
    graveyard = []
    table = make_table(on_lost=Mortal("on_lost", graveyard))
    conn = _edge.UpstreamConnection(table, 0)
    conn.connection_made(MortalTransport("origin", graveyard))
    client = _edge.EdgeProtocol(table)
    client.connection_made(MortalTransport("client", graveyard))
    conn.connection_lost(None)
    client.connection_lost(None)
    assert sorted(graveyard) == ["client", "origin"]
    del table, client, conn
    assert sorted(graveyard) == ["client", "on_lost", "origin"]
