"""Routes in the host configuration: [[route]] tables, their checks, --check,
reload, and the routes the server gives the table. Requests routed through
real sockets are tested with the table's routing itself."""

from __future__ import annotations

import asyncio
import pathlib
import re
import tomllib

import pytest

from pellix._native._edge import UpstreamTable
from pellix.edge import cli, server as edge_server
from pellix.edge.config import (
    Address,
    Config,
    ConfigError,
    Route,
    table_arguments,
)
from pellix.edge.demo import start_origin

ROOT = pathlib.Path(__file__).resolve().parents[1]
A, B, C = "127.0.0.1:8001", "127.0.0.1:8002", "127.0.0.1:8003"
UPSTREAMS = (A, B, C)

TWO_APPLICATIONS = f"""
upstream = ["{A}", "{B}", "{C}"]

[[route]]
host = "App.Example.com"
upstreams = ["{A}", "{B}"]
preserve_host = true

[[route]]
name = "api-v1"
host = "api.example.com"
path = "/v1"
upstreams = ["{C}", "{A}"]
add_request_headers = {{ "X-Api-Version" = "1", "x-empty" = "" }}
remove-request-headers = ["Cookie", "cookie", "x-user-id"]
remove_response_headers = ["Server"]

[[route]]
upstreams = "{B}"
"""


@pytest.fixture
def routing_native(monkeypatch):
    """The host as it runs on a native module that routes."""
    monkeypatch.setattr(edge_server, "_table_routes", lambda: True)


def _file_config(tmp_path, text: str, *argv: str) -> Config:
    path = tmp_path / "edge.toml"
    path.write_text(text)
    return cli.build_config(cli.build_parser().parse_args(["--config", str(path), *argv]))


def test_file_to_table_arguments(tmp_path):
    config = _file_config(tmp_path, TWO_APPLICATIONS)
    assert table_arguments(config)["entries"] == [
        b"127.0.0.1:8001",
        b"127.0.0.1:8002",
        b"127.0.0.1:8003",
    ]
    # Each upstream is one entry however many routes name it; hosts are
    # lowercased, removed names lowercased once each, added ones kept as written.
    assert table_arguments(config)["routes"] == [
        {
            "name": b"app.example.com",
            "host": b"app.example.com",
            "path": None,
            "entries": [0, 1],
            "preserve_host": True,
            "upgrade": True,
            "add_request_headers": [],
            "remove_request_headers": [],
            "remove_response_headers": [],
            "add_response_headers": [],
        },
        {
            "name": b"api-v1",
            "host": b"api.example.com",
            "path": b"/v1",
            "entries": [2, 0],
            "preserve_host": False,
            "upgrade": True,
            "add_request_headers": [(b"X-Api-Version", b"1"), (b"x-empty", b"")],
            "remove_request_headers": [b"cookie", b"x-user-id"],
            "remove_response_headers": [b"server"],
            "add_response_headers": [],
        },
        {
            "name": b"route-3",
            "host": None,
            "path": None,
            "entries": [1],
            "preserve_host": False,
            "upgrade": True,
            "add_request_headers": [],
            "remove_request_headers": [],
            "remove_response_headers": [],
            "add_response_headers": [],
        },
    ]
    # The same routes written in code make the same Config.
    assert config == Config(
        upstreams=UPSTREAMS,
        routes=[
            Route(host="app.example.com", upstreams=(A, B), preserve_host=True),
            {
                "name": "api-v1",
                "host": "api.example.com",
                "path": "/v1",
                "upstreams": [C, A],
                "add_request_headers": [("X-Api-Version", "1"), ("x-empty", "")],
                "remove_request_headers": ("cookie", "x-user-id"),
                "remove_response_headers": ["server"],
            },
            Route(upstreams=B),
        ],
    )
    assert hash(config) == hash(config)


def test_no_routes_leaves_the_table_as_it_was():
    config = Config(upstreams=UPSTREAMS)
    assert config.routes == () and "routes" not in table_arguments(config)
    assert Config(upstreams=UPSTREAMS, routes=None) == config


def test_readme_example_is_a_usable_file(tmp_path, capsys, routing_native):
    readme = (ROOT / "README.md").read_text()
    start = readme.index("\n### Routing\n")
    (example,) = re.findall(
        r"```toml\n(.*?)```", readme[start : readme.index("\n### ", start + 1)], re.S
    )
    path = tmp_path / "edge.toml"
    path.write_text(example)
    assert cli.main(["--check", "--config", str(path)]) == 0
    assert "configuration ok" in capsys.readouterr().out
    config = _file_config(tmp_path, example)
    assert [route.name for route in config.routes] == ["app.example.com", "api-v1", "route-3"]


def _routes(*routes: dict) -> list[dict]:
    return [{"upstreams": [A], **route} for route in routes]


@pytest.mark.parametrize(
    ("routes", "lines"),
    [
        # hosts
        (_routes({"host": "*"}), ["route 1 (*): host '*': leave host out to match any host"]),
        (
            _routes({"host": "a.example.com:8080"}),
            [
                "route 1 (a.example.com:8080): host 'a.example.com:8080': leave out the port "
                "(hosts are matched without it)"
            ],
        ),
        (
            _routes({"host": "a.*.com"}),
            [
                "route 1 (a.*.com): host 'a.*.com': expected a name like api.example.com, "
                "a wildcard like *.example.com, or no host for any"
            ],
        ),
        (_routes({"host": "*example.com"}), ["host '*example.com': expected a name"]),
        (_routes({"host": "a..b"}), ["host 'a..b': expected a name"]),
        (_routes({"host": "a b"}), ["host 'a b': expected a name"]),
        (_routes({"host": ""}), ["host '': expected a name"]),
        (_routes({"host": "bücher.de"}), ["host 'bücher.de': write the name in ASCII (IDNA)"]),
        (_routes({"host": "[::1"}), ["host '[::1': not an [IPv6] address"]),
        (_routes({"host": "[fe80::zz]"}), ["host '[fe80::zz]': not an [IPv6] address"]),
        (_routes({"host": 5}), ["route 1: host must be a string"]),
        # paths
        (_routes({"path": "api"}), ["route 1 (api): path 'api': must start with '/'"]),
        (_routes({"path": ""}), ["path '': must start with '/'"]),
        (
            _routes({"path": "/a?b"}),
            [
                "path '/a?b': visible ASCII only, without '?' or '#' "
                "(write it as clients send it, percent-encoded)"
            ],
        ),
        (_routes({"path": "/a#b"}), ["path '/a#b': visible ASCII only"]),
        (_routes({"path": "/a b"}), ["path '/a b': visible ASCII only"]),
        (_routes({"path": "/caf\u00e9"}), ["path '/café': visible ASCII only"]),
        (_routes({"path": "/a\r\nb"}), ["visible ASCII only"]),
        (
            _routes({"path": "/a/../b"}),
            [
                "route 1 (/a/../b): path '/a/../b': no '.' or '..' segments and no %2E "
                "(requests are matched with them resolved)"
            ],
        ),
        (_routes({"path": "/a/."}), ["path '/a/.': no '.' or '..' segments"]),
        (_routes({"path": "/./a"}), ["path '/./a': no '.' or '..' segments"]),
        (_routes({"path": "/v1%2E0"}), ["path '/v1%2E0': no '.' or '..' segments"]),
        # upstreams
        ([{"host": "a"}], ['route 1 (a): names no upstream: give upstreams = ["HOST:PORT", ...]']),
        (_routes({"upstreams": []}), ["route 1: names no upstream"]),
        (_routes({"upstreams": ["nohost"]}), ["route 1: upstream 'nohost': expected HOST:PORT"]),
        (_routes({"upstreams": [A, A]}), ["route 1: upstream 127.0.0.1:8001 is named twice"]),
        (_routes({"upstreams": [1]}), ["upstream: expected a HOST:PORT string, got int"]),
        (
            _routes({"upstreams": "127.0.0.1:9"}),
            ["route 1: upstream 127.0.0.1:9 is not in the upstream list"],
        ),
        # header control
        (
            _routes({"add_request_headers": {"x a": "1"}}),
            [
                "route 1: add_request_headers: 'x a' is not a field name "
                "(letters, digits and !#$%&'*+-.^_`|~)"
            ],
        ),
        (_routes({"add_request_headers": {"": "1"}}), ["'' is not a field name"]),
        (_routes({"add_request_headers": {"x:y": "1"}}), ["'x:y' is not a field name"]),
        (
            _routes({"add_request_headers": {"x-a": "1\r\nx-b: 2"}}),
            [
                "route 1: add_request_headers: the value of x-a must be visible ASCII, spaces and "
                "tabs (no CR, LF or other control bytes)"
            ],
        ),
        (_routes({"add_request_headers": {"x-a": "a\x00b"}}), ["the value of x-a must be"]),
        (_routes({"add_request_headers": {"x-a": "a\x7fb"}}), ["the value of x-a must be"]),
        (_routes({"add_request_headers": {"x-a": "\u00e9"}}), ["the value of x-a must be"]),
        (
            _routes({"add_request_headers": {"x-a": " 1"}}),
            [
                "route 1: add_request_headers: the value of x-a must not start or end with a space "
                "or tab"
            ],
        ),
        (
            _routes({"add_request_headers": [("x-a", "1"), ("X-A", "2")]}),
            ["route 1: add_request_headers: X-A is given twice"],
        ),
        (
            _routes({"add_request_headers": ["x-a"]}),
            ["route 1: add_request_headers must be a table of field names and values"],
        ),
        (
            _routes({"add_request_headers": {"Host": "example.com"}}),
            [
                "route 1: add_request_headers: host is the proxy's own; set preserve_host to "
                "forward the client's"
            ],
        ),
        (_routes({"remove_request_headers": ["host"]}), ["remove_request_headers: host is"]),
        (
            _routes({"remove_request_headers": "cookie"}),
            ["route 1: remove_request_headers must be a list of strings"],
        ),
        (
            _routes({"remove_response_headers": ["server", 1]}),
            ["route 1: remove_response_headers must be a list of strings"],
        ),
        (_routes({"preserve_host": "yes"}), ["route 1: preserve_host must be true or false"]),
        (_routes({"name": "a\nb"}), ["name must be non-empty visible ASCII text"]),
        (_routes({"name": ""}), ["name must be non-empty visible ASCII text"]),
        (
            _routes({"add_response_headers": {"Content-Length": "1"}}),
            [
                "route 1: add_response_headers: Content-Length is written by the proxy itself "
                "and cannot be added"
            ],
        ),
        (
            _routes({"add_response_headers": {"x-a": "1\r\nset-cookie: a"}}),
            [
                "route 1: add_response_headers: the value of x-a must be visible ASCII, spaces "
                "and tabs (no CR, LF, NUL or other control bytes)"
            ],
        ),
        (
            _routes({"add_response_headers": "x-a: 1"}),
            ["route 1: add_response_headers must be a table of field names and values"],
        ),
        # keys
        (
            _routes({"hots": "a"}),
            [
                "route 1: unknown key 'hots' (known: upstreams, host, path, "
                "name, preserve_host, add_request_headers, "
                "remove_request_headers, remove_response_headers, add_response_headers, upgrade)"
            ],
        ),
        (
            _routes({"policy": "round-robin"}),
            ["route 1: policy: routes have none; the top-level policy applies to all"],
        ),
        # every unknown key, and the problems of the known ones beside them
        (
            _routes({"hots": "a", "pth": "/a", "path": "a"}),
            [
                "route 1 (a): unknown key 'hots'",
                "route 1 (a): unknown key 'pth'",
                "route 1 (a): path 'a': must start with '/'",
            ],
        ),
        ("a route", ["routes: expected a list of [[route]] tables or Route objects"]),
        ([5], ["route 1: expected a Route or a table of its fields, got int"]),
        # every problem of every route, each on its own line
        (
            _routes(
                {"host": "*", "path": "x", "add_request_headers": {"via": "x"}},
                {"name": "b", "upstreams": []},
            ),
            [
                "route 1 (*x): host '*'",
                "route 1 (*x): path 'x'",
                "route 1 (*x): add_request_headers: via is managed",
                "route 2 (b): names no upstream",
            ],
        ),
    ],
)
def test_refused_routes(routes, lines):
    with pytest.raises(ConfigError) as info:
        Config(upstreams=UPSTREAMS, routes=routes)
    assert len(info.value.problems) == len(lines), info.value.problems
    for problem, line in zip(info.value.problems, lines, strict=True):
        assert line in problem
    assert str(info.value) == "; ".join(info.value.problems)


# The fields the table manages, as syntax.cpp lists them; any case, "_" for "-".
MANAGED = [
    "te",
    "via",
    "host",
    "trailer",
    "upgrade",
    "forwarded",
    "connection",
    "keep-alive",
    "content-length",
    "x-forwarded-for",
    "x-forwarded-host",
    "transfer-encoding",
    "x-forwarded-proto",
    "proxy-authenticate",
    "proxy-authorization",
]


@pytest.mark.parametrize(
    "key", ["add_request_headers", "remove_request_headers", "remove_response_headers"]
)
def test_managed_fields_are_refused_in_every_list(key):
    spellings = [*MANAGED, "Content-Length", "X_Forwarded_For", "content_length", "KEEP_ALIVE"]
    for name in spellings:
        value = {name: "1"} if key == "add_request_headers" else [name]
        with pytest.raises(ConfigError, match=f"{key}: {name} is managed|{key}: host is"):
            Config(upstreams=UPSTREAMS, routes=_routes({key: value}))
    # Fields the proxy leaves alone may be named, underscores and all.
    for name in [
        "cookie",
        "x-forwarded",
        "x_request_id",
        "proxy-connection",
        "expect",
        "server",
        "te-x",
    ]:
        value = {name: "1"} if key == "add_request_headers" else [name]
        Config(upstreams=UPSTREAMS, routes=_routes({key: value}))


@pytest.mark.parametrize(
    ("first", "later", "line"),
    [
        ({}, {"host": "a.example.com"}, "can never match: route 1 comes first"),
        ({"path": "/"}, {"host": "a", "path": "/x"}, "can never match: route 1 (/) comes"),
        ({"path": "/api"}, {"path": "/api/v1"}, "can never match"),
        ({"path": "/api"}, {"path": "/api/"}, "can never match"),
        ({"path": "/api/"}, {"path": "/api/v1"}, "can never match"),
        ({"host": "a"}, {"host": "a", "path": "/x"}, "can never match"),
        ({"host": "*.example.com"}, {"host": "a.example.com"}, "can never match"),
        ({"host": "*.example.com"}, {"host": "*.a.example.com", "path": "/x"}, "can never"),
        (
            {"host": "a.example.com", "path": "/v1"},
            {"host": "A.example.com", "path": "/v1"},
            "route 2 (a.example.com/v1): the same host and path as route 1 (a.example.com/v1)",
        ),
        ({}, {"name": "x"}, "route 2 (x): the same host and path as route 1"),
        (
            {"name": "x", "host": "a"},
            {"name": "x", "host": "b"},
            "route 2 (x): the name 'x' is used twice",
        ),
    ],
)
def test_routes_that_can_never_match(first, later, line):
    with pytest.raises(ConfigError) as info:
        Config(upstreams=UPSTREAMS, routes=_routes(first, later))
    assert [line in problem for problem in info.value.problems] == [True], info.value.problems


@pytest.mark.parametrize(
    ("first", "later"),
    [
        ({"path": "/api"}, {"path": "/apix"}),  # not at a segment boundary
        ({"path": "/api/"}, {"path": "/api"}),  # "/api/" does not match "/api"
        ({"path": "/"}, {}),  # "/" is not every target ("*" of OPTIONS)
        ({"host": "a"}, {}),
        ({"host": "a.example.com"}, {"host": "*.example.com"}),
        ({"host": "*.example.com"}, {"host": "example.com"}),  # not the bare domain
        ({"host": "*.a.example.com"}, {"host": "*.example.com"}),
        ({"host": "a", "path": "/x"}, {"path": "/x"}),
        ({"path": "/v1"}, {"host": "a"}),
    ],
)
def test_routes_that_can_still_match(first, later):
    assert len(Config(upstreams=UPSTREAMS, routes=_routes(first, later)).routes) == 2


def test_dotted_names_are_not_dot_segments():
    config = Config(
        upstreams=UPSTREAMS,
        routes=_routes({"path": "/.well-known/"}, {"path": "/a../..b"}, {"path": "/%2f"}),
    )
    assert [route["path"] for route in table_arguments(config)["routes"]] == [
        b"/.well-known/",
        b"/a../..b",
        b"/%2f",
    ]
    arguments = table_arguments(config)
    UpstreamTable(arguments["entries"], b"1.1 edge", b"http", routes=arguments["routes"]).close()


# ---- --check and reload ----------------------------------------------------------


def test_check_reports_each_route_mistake_on_its_own_line(tmp_path, capsys, routing_native):
    path = tmp_path / "edge.toml"
    path.write_text(f"""upstream = ["{A}", "{B}"]
[[route]]
upstreams = ["{A}"]
[[route]]
name = "api"
host = "api.example.com"
upstreams = ["{B}", "{C}"]
[[route]]
upstreams = ["{B}"]
""")
    assert cli.main(["--check", "--config", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    # Each at its route's [[route]] line.
    assert captured.err.splitlines() == [
        f"pellix-edge: error: {path}:4: route 2 (api): upstream 127.0.0.1:8003 is not in the "
        "upstream list",
        f"pellix-edge: error: {path}:4: route 2 (api): can never match: route 1 comes first "
        "and takes every request it could match",
        f"pellix-edge: error: {path}:8: route 3: the same host and path as route 1",
    ]
    # The upstream list from the command line is checked against the routes too.
    assert cli.main(["--check", "--config", str(path), "--upstream", C]) == 2
    assert "upstream 127.0.0.1:8001 is not in the upstream list" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("text", "argv", "message"),
    [
        ("route = 'x'\n", [], "{path}:1: route: expected [[route]] tables"),
        ("\n[route]\nupstreams = []\n", [], "{path}:2: route: expected [[route]] tables"),
        ("upstream = ['127.0.0.1:9']\n", ["--route", "x"], "unrecognized arguments: --route x"),
    ],
)
def test_routes_only_as_tables_of_the_file(tmp_path, capsys, text, argv, message):
    path = tmp_path / "edge.toml"
    path.write_text(text)
    assert cli.main(["--check", "--config", str(path), *argv]) == 2
    assert capsys.readouterr().err == f"pellix-edge: error: {message.format(path=path)}\n"


def test_check_refuses_routes_the_native_module_cannot_follow(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(edge_server, "_table_routes", lambda: False)
    path = tmp_path / "edge.toml"
    path.write_text(TWO_APPLICATIONS)
    assert cli.main(["--check", "--config", str(path)]) == 2
    assert "cannot route; upgrade pellix or leave out [[route]]" in capsys.readouterr().err
    path.write_text(f'upstream = ["{A}"]\n')
    assert cli.main(["--check", "--config", str(path)]) == 0


def test_reload_reads_changed_routes(tmp_path):
    # The supervisor's reloader builds the Config from the same arguments again.
    path = tmp_path / "edge.toml"
    path.write_text(TWO_APPLICATIONS)
    args = cli.build_parser().parse_args(
        ["--config", str(path), "--upstream", A, "--upstream", B, "--upstream", C]
    )
    before = table_arguments(cli.build_config(args))["routes"]
    path.write_text(f"""upstream = ["{A}"]
[[route]]
host = "*.example.com"
upstreams = ["{C}"]
[[route]]
upstreams = ["{B}", "{A}"]
""")
    after = table_arguments(cli.build_config(args))["routes"]
    assert [(r["name"], r["entries"]) for r in before] == [
        (b"app.example.com", [0, 1]),
        (b"api-v1", [2, 0]),
        (b"route-3", [1]),
    ]
    assert [(r["name"], r["host"], r["entries"]) for r in after] == [
        (b"*.example.com", b"*.example.com", [2]),
        (b"route-2", None, [1, 0]),
    ]
    # A route that cannot be read refuses the whole file.
    path.write_text(
        f'[[route]]\nupstreams = ["127.0.0.1:9"]\n[[route]]\nhost = "*"\nupstreams = ["{A}"]\n'
    )
    with pytest.raises(ConfigError) as info:
        cli.build_config(args)
    assert info.value.problems == (
        f"{path}:3: route 2 (*): host '*': leave host out to match any host",
    )


# ---- the server --------------------------------------------------------------------


def test_server_gives_the_routes_to_the_table(monkeypatch, routing_native):
    seen = {}

    def recording_table(**kwargs):
        seen.update(kwargs)
        # The table of this build serves every request from every entry.
        return UpstreamTable(**{k: v for k, v in kwargs.items() if k != "routes"})

    monkeypatch.setattr(edge_server, "UpstreamTable", recording_table)

    async def main() -> None:
        origins = [await start_origin() for _ in range(2)]
        ports = [origin.sockets[0].getsockname()[1] for origin in origins]
        upstreams = [f"127.0.0.1:{port}" for port in ports]
        config = Config(
            upstreams=upstreams,
            listen=("127.0.0.1:0",),
            pool=1,
            routes=[
                {"host": "a.example.com", "upstreams": upstreams[::-1]},
                {"path": "/b", "upstreams": [upstreams[1]], "preserve_host": True},
            ],
        )
        async with edge_server.EdgeServer(config) as server:
            (address,) = server.addresses
            reader, writer = await asyncio.open_connection(address.host, address.port)
            writer.write(b"GET / HTTP/1.1\r\nhost: a.example.com\r\nconnection: close\r\n\r\n")
            assert (await reader.read()).startswith(b"HTTP/1.1 200 ")
            writer.close()
        for origin in origins:
            origin.close()
            await origin.wait_closed()
        assert seen["routes"] == table_arguments(config)["routes"]
        assert [route["entries"] for route in seen["routes"]] == [[1, 0], [1]]

    with asyncio.Runner() as runner:
        runner.run(main())


async def _naming_origin(name: bytes, heads: list[bytes]) -> asyncio.Server:
    """An origin that answers every request with its name and keeps its heads."""

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while head := await reader.readuntil(b"\r\n\r\n"):
                heads.append(head)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(name), name))
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    return await asyncio.start_server(serve, "127.0.0.1", 0)


# Through the server as configured from a file's routes: (Host field value,
# target, the name of the origin that answers, or the status).
SERVED = [
    ("admin.example.com", "/", b"admin"),
    ("admin.example.com.", "/", b"admin"),  # one trailing dot
    ("Admin.Example.com.:8443", "/x", b"admin"),
    ("www.example.com", "/public/x", b"public"),
    ("www.example.com", "/public/../admin/x", b"admin"),  # matched as /admin/x
    ("www.example.com", "/public/%2e%2e/admin", b"admin"),
    ("www.example.com", "/public/./x", b"public"),
    ("www.example.com.", "/x", b"site"),
    ("[::1]:8080", "/x", b"site"),
    ("evil.com/.example.com", "/x", 400),  # not a host
    ("evil.com .example.com", "/x", 400),
    ("evil.com,x@y.example.com", "/x", 400),
    ("[::1]:80:80", "/x", 400),
    ("www.example.com", "/public/../../admin", 400),  # above the root
    ("www.example.com", "http://www.example.com/admin", 400),
    ("example.com", "/x", 404),
    ("", "/x", 404),
]


def test_server_routes_by_host_and_resolved_path(routing_native):
    routes_text = """
[[route]]
host = "admin.example.com"
upstreams = ["{admin}"]

[[route]]
path = "/admin"
upstreams = ["{admin}"]

[[route]]
host = "*.example.com"
path = "/public"
upstreams = ["{public}"]
preserve_host = true

[[route]]
host = "*.example.com"
upstreams = ["{site}"]
preserve_host = true

[[route]]
host = "[::1]"
upstreams = ["{site}"]
"""

    async def main() -> None:
        heads: dict[bytes, list[bytes]] = {b"admin": [], b"public": [], b"site": []}
        origins = {name: await _naming_origin(name, seen) for name, seen in heads.items()}
        upstreams = {
            name.decode(): f"127.0.0.1:{server.sockets[0].getsockname()[1]}"
            for name, server in origins.items()
        }
        text = f"upstream = {list(upstreams.values())!r}\n" + routes_text.format(**upstreams)
        routes = tomllib.loads(text)["route"]
        config = Config(
            upstreams=tuple(upstreams.values()), listen=("127.0.0.1:0",), pool=1, routes=routes
        )
        async with edge_server.EdgeServer(config) as server:
            (address,) = server.addresses
            for host, target, expected in SERVED:
                reader, writer = await asyncio.open_connection(address.host, address.port)
                writer.write(
                    f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
                )
                answer = await reader.read()
                writer.close()
                status = int(answer.split(b" ", 2)[1])
                if isinstance(expected, int):
                    assert status == expected, (host, target, answer)
                else:
                    assert (status, answer.rpartition(b"\r\n\r\n")[2]) == (200, expected), (
                        host,
                        target,
                        answer,
                    )
        for server in origins.values():
            server.close()
            await server.wait_closed()
        # Forwarded as it came: the target, and the host of a preserve_host route.
        assert [head.split(b"\r\n", 2)[:2] for head in heads[b"public"]] == [
            [b"GET /public/x HTTP/1.1", b"host: www.example.com"],
            [b"GET /public/./x HTTP/1.1", b"host: www.example.com"],
        ]
        assert heads[b"site"][0].split(b"\r\n", 2)[:2] == [
            b"GET /x HTTP/1.1",
            b"host: www.example.com.",
        ]
        assert heads[b"admin"][3].startswith(b"GET /public/../admin/x HTTP/1.1\r\n")

    with asyncio.Runner() as runner:
        runner.run(main())


def test_server_refuses_routes_the_native_module_cannot_follow(monkeypatch):
    monkeypatch.setattr(edge_server, "_table_routes", lambda: False)
    config = Config(upstreams=[A], listen=("127.0.0.1:0",), pool=1, routes=[{"upstreams": [A]}])

    async def main() -> None:
        with pytest.raises(ConfigError, match="cannot route"):
            async with edge_server.EdgeServer(config):
                pass

    with asyncio.Runner() as runner:
        runner.run(main())


def test_address_forms_of_a_route():
    from pellix.edge import Route as exported

    assert exported is Route
    (route,) = Config(
        upstreams=[A, "[::1]:80"], routes=[Route(upstreams=(Address("::1", 80), A), host="[::1]")]
    ).routes
    assert route.upstreams == (Address("::1", 80), Address("127.0.0.1", 8001))
    assert route.name == "[::1]"


@pytest.mark.parametrize(
    ("route", "name"),
    [
        ({"path": "/ws"}, "/ws"),
        ({"host": "a.example.com", "path": "/ws"}, "a.example.com/ws"),
        ({"host": "*.example.com"}, "*.example.com"),
        ({}, "route-1"),
    ],
)
def test_default_route_names_are_one_log_field(route, name):
    config = Config(upstreams=UPSTREAMS, routes=_routes(route))
    assert config.routes[0].name == name
    assert " " not in name and not name.startswith("*/")
