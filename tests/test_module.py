"""The module's face: classes, docstrings, bases, subclassing."""

import asyncio

import pytest

from pellix._native import _edge


def test_module_identity():
    assert _edge.__name__ == "pellix._native._edge"
    assert _edge.__doc__ == "Native request path for pellix.edge."


@pytest.mark.parametrize(
    ("cls", "doc"),
    [
        (_edge.UpstreamTable, "The compiled upstream table: origins, health, and open sockets."),
        (_edge.EdgeProtocol, "The listening side of the native proxy: one client connection."),
        (_edge.UpstreamConnection, "One pre-warmed connection to an origin."),
    ],
)
def test_class_identity(cls, doc):
    assert cls.__module__ == "pellix._native._edge"
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_protocol_bases():
    assert asyncio.BufferedProtocol in _edge.EdgeProtocol.__mro__
    assert asyncio.BufferedProtocol in _edge.UpstreamConnection.__mro__
    assert _edge.UpstreamTable.__mro__ == (_edge.UpstreamTable, object)
