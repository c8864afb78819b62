"""The module's face: classes, docstrings, bases, subclassing, constructors."""

import asyncio
import inspect
import pydoc
import sys
import weakref

import pytest

from pellix._native import _edge
from rig.driven import make_table, run_isolated


def test_module_identity():
    assert _edge.__name__ == "pellix._native._edge"
    assert _edge.__doc__ == "Native request path for pellix.edge."
    public = sorted(name for name in vars(_edge) if not name.startswith("__"))
    assert public == [
        "EdgeProtocol",
        "H2Protocol",
        "H2Stream",
        "UpstreamConnection",
        "UpstreamTable",
        "request_headers",
    ]


def test_request_headers_docstring_reads_back_whole():
    assert _edge.request_headers.__doc__ == (
        "request_headers(inbound, *, client, scheme, via) -> list[tuple[bytes, bytes]]\n\n"
        "The outbound request headers for one forwarded request, in a single pass."
    )
    assert _edge.request_headers.__text_signature__ is None


@pytest.mark.parametrize(
    ("cls", "name", "doc"),
    [
        (
            _edge.UpstreamTable,
            "UpstreamTable",
            "The compiled upstream table: origins, health, and open sockets.",
        ),
        (
            _edge.EdgeProtocol,
            "EdgeProtocol",
            "The listening side of the native proxy: one client connection.",
        ),
        (_edge.UpstreamConnection, "UpstreamConnection", "One pre-warmed connection to an origin."),
        (
            _edge.H2Protocol,
            "H2Protocol",
            "One HTTP/2 client connection; with alpn, a TLS one that is\n"
            "served over HTTP/1.1 unless ALPN chose h2.",
        ),
        (_edge.H2Stream, "H2Stream", "One HTTP/2 stream, the transport of the request it carries."),
    ],
)
def test_class_identity(cls, name, doc):
    assert cls.__module__ == "pellix._native._edge"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_signatures_shown():
    # help() and inspect take the signature from the class doc; __doc__ stays the doc alone.
    assert str(inspect.signature(_edge.EdgeProtocol)) == "(table, *, proxy_protocol=False)"
    assert str(inspect.signature(_edge.UpstreamConnection)) == "(table, index)"
    assert (
        str(inspect.signature(_edge.H2Protocol)) == "(table, *, alpn=False, proxy_protocol=False)"
    )
    table = inspect.signature(_edge.UpstreamTable)
    params = list(table.parameters.values())
    assert [p.name for p in params[:12]] == [
        "entries",
        "via",
        "scheme",
        "policy",
        "eject_failures",
        "eject_seconds",
        "eject_cap",
        "max_body",
        "on_lost",
        "max_waiting",
        "queue_timeout",
        "loop",
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[:12])
    assert all(p.kind is p.KEYWORD_ONLY for p in params[12:])
    # Every name and default shown is one the constructor takes.
    shown = {p.name: p.default for p in params if p.default is not p.empty}
    assert _edge.UpstreamTable([b"origin:80"], b"1.1 edge", b"http", **shown).connections() == 0
    rendered = pydoc.render_doc(_edge.UpstreamTable, renderer=pydoc.plaintext)
    assert "UpstreamTable(" in rendered and "expect_continue=False" in rendered


def test_stub_states_the_signature_shown():
    # The stub's UpstreamTable.__new__ (less cls) has the names, kinds and
    # defaults the class doc gives inspect.
    import ast
    import pathlib

    stub = ast.parse(pathlib.Path(_edge.__file__).with_name("_edge.pyi").read_text())
    table = next(
        node
        for node in stub.body
        if isinstance(node, ast.ClassDef) and node.name == "UpstreamTable"
    )
    new = next(
        node for node in table.body if isinstance(node, ast.FunctionDef) and node.name == "__new__"
    )
    positional = new.args.args[1:]
    defaults = [None] * (len(positional) - len(new.args.defaults)) + new.args.defaults
    stated = [
        (a.arg, "POSITIONAL_OR_KEYWORD", d) for a, d in zip(positional, defaults, strict=True)
    ]
    stated += [
        (a.arg, "KEYWORD_ONLY", d)
        for a, d in zip(new.args.kwonlyargs, new.args.kw_defaults, strict=True)
    ]
    stated = [
        (name, kind, inspect.Parameter.empty if d is None else ast.literal_eval(d))
        for name, kind, d in stated
    ]
    shown = [
        (p.name, p.kind.name, p.default)
        for p in inspect.signature(_edge.UpstreamTable).parameters.values()
    ]
    assert shown == stated


def test_protocol_bases():
    for cls in (_edge.EdgeProtocol, _edge.UpstreamConnection, _edge.H2Protocol):
        assert cls.__mro__ == (cls, asyncio.BufferedProtocol, asyncio.BaseProtocol, object)
    assert _edge.UpstreamTable.__mro__ == (_edge.UpstreamTable, object)


@pytest.mark.parametrize(
    ("cls", "methods"),
    [
        (
            _edge.UpstreamTable,
            [
                "connections",
                "stats",
                "counters",
                "close",
                "drain",
                "set_connecting",
                "take_access_log",
                "metrics",
                "hold",
            ],
        ),
        (
            _edge.EdgeProtocol,
            [
                "connection_made",
                "connection_lost",
                "_on_queue_timeout",
                "data_received",
                "get_buffer",
                "buffer_updated",
                "eof_received",
                "pause_writing",
                "resume_writing",
            ],
        ),
        (
            _edge.UpstreamConnection,
            [
                "connection_made",
                "connection_lost",
                "data_received",
                "get_buffer",
                "buffer_updated",
                "eof_received",
                "pause_writing",
                "resume_writing",
            ],
        ),
    ],
)
def test_method_tables(cls, methods):
    own = [
        name for name, value in vars(cls).items() if callable(value) and not name.startswith("__")
    ]
    assert own == methods
    if cls is not _edge.UpstreamTable:
        assert all(vars(cls)[name].__doc__ is None for name in methods)


def test_table_method_docstrings():
    assert _edge.UpstreamTable.connections.__doc__ == (
        "connections() -> int: upstream connections currently established."
    )
    assert _edge.UpstreamTable.stats.__doc__ == "stats() -> dict[str, int]: live counters."
    assert _edge.UpstreamTable.counters.__doc__ == (
        "counters() -> dict[str, int]: events counted since the table was made."
    )
    assert _edge.UpstreamTable.close.__doc__ == (
        "close() -> None: close every client and upstream connection."
    )
    assert _edge.UpstreamTable.drain.__doc__ == (
        "drain(grace=1.0) -> int: close every client after its response and keep-alive "
        "clients idle for grace seconds; the client connections still open."
    )


def test_objects_expose_only_methods():
    table = make_table()
    for obj in (table, _edge.EdgeProtocol(table), _edge.UpstreamConnection(table, 0)):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.state = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_shared_small_callbacks():
    table = make_table()
    client = _edge.EdgeProtocol(table)
    upstream = _edge.UpstreamConnection(table, 0)
    assert client.eof_received() is False
    assert upstream.eof_received() is False
    assert upstream.pause_writing() is None
    assert upstream.resume_writing() is None
    assert table.stats()["connections"] == 0


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        ((), {}, TypeError),
        ((None,), {}, TypeError),
        (("table",), {}, TypeError),
        (("T", "T"), {}, TypeError),
        ((), {"tabel": "T"}, TypeError),
        (("T",), {"table": "T"}, TypeError),
    ],
)
def test_edge_protocol_constructor_refuses(args, kwargs, error):
    table = make_table()
    args = tuple(table if a == "T" else a for a in args)
    kwargs = {k: table if v == "T" else v for k, v in kwargs.items()}
    with pytest.raises(error):
        _edge.EdgeProtocol(*args, **kwargs)


def test_edge_protocol_constructor_accepts_table_by_position_or_keyword():
    table = make_table()
    before = sys.getrefcount(table)
    protocols = [_edge.EdgeProtocol(table), _edge.EdgeProtocol(table=table)]
    assert sys.getrefcount(table) == before + 2
    assert table.stats()["connections"] == 0
    del protocols
    assert sys.getrefcount(table) == before


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (("T", -1), IndexError, "upstream index out of range"),
        (("T", 3), IndexError, "upstream index out of range"),
        (("T", 2**63), OverflowError, None),
        (("T", -(2**63) - 1), OverflowError, None),
        (("T", 1.0), TypeError, None),
        (("T", "1"), TypeError, None),
        (("T",), TypeError, None),
        (("T", 0, 0), TypeError, None),
        ((object(), 0), TypeError, None),
    ],
)
def test_upstream_connection_constructor_refuses(args, error, message):
    table = make_table(3)
    args = tuple(table if isinstance(a, str) and a == "T" else a for a in args)
    before = sys.getrefcount(table)
    with pytest.raises(error) as info:
        _edge.UpstreamConnection(*args)
    if message is not None:
        assert str(info.value) == message
    del info
    assert sys.getrefcount(table) == before


def test_upstream_connection_constructor_accepts_last_index_and_keywords():
    table = make_table(3)
    before = sys.getrefcount(table)
    conn = _edge.UpstreamConnection(table, 2)
    conn2 = _edge.UpstreamConnection(index=0, table=table)
    assert sys.getrefcount(table) == before + 2
    # Never connected: freeing it leaves the entry's counters alone.
    del conn, conn2
    assert sys.getrefcount(table) == before
    assert table.connections() == 0


def test_import_fails_whole_without_asyncio_protocols():
    out = run_isolated(
        """
        import sys
        sys.modules["asyncio.protocols"] = None
        try:
            import pellix._native._edge
        except ImportError as exc:
            print("ImportError", "asyncio.protocols" in str(exc))
        print("pellix._native._edge" in sys.modules)
        """
    )
    assert out == ["ImportError", "True", "False"]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"error": "no_such_token"}, ValueError, "unknown proxy-status error 'no_such_token'"),
        ({"error": 5}, TypeError, None),
        ({"reason": "tls_certificate_error"}, TypeError, None),
    ],
)
def test_set_connecting_refuses_errors_it_does_not_know(kwargs, error, message):
    table = make_table(1)
    with pytest.raises(error) as info:
        table.set_connecting(0, 0, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("method", ["set_connecting", "hold"])
@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((3, 1), IndexError, "upstream index out of range"),
        ((-1, 1), IndexError, "upstream index out of range"),
        (("0", 1), TypeError, None),
        ((0,), TypeError, "{}() takes 2 arguments (1 given)"),
        ((0, 1, 2), TypeError, "{}() takes 2 arguments (3 given)"),
    ],
)
def test_per_entry_methods_refuse(method, args, error, message):
    table = make_table(3)
    with pytest.raises(error) as info:
        getattr(table, method)(*args)
    if message is not None:
        assert str(info.value) == message.format(method)
