"""Configuration of pellix.edge: addresses, checks, the TOML file, flags, main()."""

from __future__ import annotations

import dataclasses
import importlib
import logging
import math
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

from pellix.edge import cli
from pellix.edge.config import (
    Address,
    Config,
    ConfigError,
    Route,
    parse_address,
    reached_over_tls,
    table_arguments,
)
from rig.cli_config import parsed_config

ROOT = pathlib.Path(__file__).resolve().parents[1]
UP = (Address("127.0.0.1", 9000),)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("127.0.0.1:80", Address("127.0.0.1", 80)),
        ("localhost:0", Address("localhost", 0)),
        ("origin.example:65535", Address("origin.example", 65535)),
        ("[::1]:8080", Address("::1", 8080)),
        (" 10.0.0.1:1 ", Address("10.0.0.1", 1)),
        ("https://origin.example", Address("origin.example", 443, tls=True)),
        ("HTTPS://origin.example:8443/", Address("origin.example", 8443, tls=True)),
        ("https://[::1]", Address("::1", 443, tls=True)),
        ("http://origin.example", Address("origin.example", 80)),
        ("http://[::1]:81", Address("::1", 81)),
    ],
)
def test_parse_address_accepts(text, expected):
    assert parse_address(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "foo",
        ":80",
        "host:",
        "host:65536",
        "host:-1",
        "host:8o",
        "::1:80",
        "[::1]80",
        "[nothost]:80",
        "a b:80",
        "user@host:80",
        "host/x:80",
        "[::1:80",
        "ftp://host:21",
        "https://host/path",
        "https://",
        "https://host:x",
    ],
)
def test_parse_address_refuses(text):
    with pytest.raises(ConfigError) as info:
        parse_address(text, what="--upstream")
    message = str(info.value)
    assert message.startswith("--upstream") and "\n" not in message


def test_authority_brackets_ipv6():
    assert Address("::1", 80).authority == "[::1]:80"
    assert Address("origin", 80).authority == "origin:80"


def test_config_accepts_strings_and_keeps_table_defaults():
    config = Config(
        upstreams=["127.0.0.1:9000", "[::1]:9001"],
        listen="0.0.0.0:80",
        tls_cert="c.pem",
        tls_key="k.pem",
    )
    assert config.upstreams == (Address("127.0.0.1", 9000), Address("::1", 9001))
    assert config.listen == (Address("0.0.0.0", 80),)
    assert config.tls_cert == pathlib.Path("c.pem")
    # The upstream table's own defaults, but the policy: spread shares
    # identical origins where the table's ewma keeps to the fastest one;
    # and the queues, bounded by what their clients hold rather than by a
    # count, so that a burst is queued, not refused.
    assert config.policy == "spread"
    assert (
        config.eject_failures,
        config.eject_seconds,
        config.eject_cap,
        config.max_body,
        config.queue_timeout,
    ) == (3, 5.0, 60.0, 8388608, 30.0)
    assert (config.max_waiting, config.waiting_memory) == (None, 128 * 2**20)
    arguments = table_arguments(config)
    assert (arguments["max_waiting"], arguments["waiting_memory"]) == (sys.maxsize, 128 * 2**20)
    arguments = table_arguments(Config(upstreams=UP, max_waiting=7, waiting_memory=0))
    assert (arguments["max_waiting"], arguments["waiting_memory"]) == (7, None)


def test_scheme_follows_tls(tmp_path):
    cert, key = tmp_path / "c.pem", tmp_path / "k.pem"
    cert.write_text("x")
    key.write_text("x")
    assert Config(upstreams=UP).effective_scheme == "http"
    assert Config(upstreams=UP, tls_cert=cert, tls_key=key).effective_scheme == "https"
    assert (
        Config(upstreams=UP, tls_cert=cert, tls_key=key, scheme="http").effective_scheme == "http"
    )


# Every field is checked when the Config is made: one line naming it.
@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"policy": "EWMA"}, "unknown policy: EWMA"),
        ({"policy": "fastest"}, "unknown policy: fastest"),
        ({"loop": "trio"}, "unknown loop: trio"),
        ({"log_level": "loud"}, "unknown log level: loud"),
        ({"pool": 0}, "pool must be a positive integer"),
        ({"pool": "4"}, "pool must be a positive integer"),
        ({"pool": 4.0}, "pool must be a positive integer"),
        ({"pool": True}, "pool must be a positive integer"),
        ({"workers": 0}, "workers must be a positive integer"),
        ({"backlog": -1}, "backlog must be a positive integer"),
        ({"max_waiting": 0}, "max_waiting must be a positive integer"),
        ({"max_body": -1}, "max_body must be a number of bytes, 0 or more"),
        ({"max_body": "-1K"}, "max_body must be a number of bytes, 0 or more"),
        ({"max_body": "lots"}, "max_body: expected a size like 8388608 or 8M"),
        ({"max_body": 2**63}, "max_body must be a number of bytes"),
        ({"max_body": 1.5}, "max_body must be a number of bytes"),
        ({"eject_failures": 2**31}, "eject_failures must be an integer from 0 to 2147483647"),
        ({"eject_failures": -1}, "eject_failures must be an integer from 0"),
        ({"eject_seconds": -1.0}, "eject_seconds must be a number of seconds, 0 or more"),
        ({"eject_seconds": 61.0}, "eject_cap must not be below eject_seconds"),
        ({"eject_seconds": 5.0, "eject_cap": 4.0}, "eject_cap must not be below eject_seconds"),
        ({"eject_cap": math.inf}, "eject_cap must be a number of seconds, 0 or more"),
        ({"queue_timeout": 0.0}, "queue_timeout must be a positive number of seconds"),
        ({"queue_timeout": math.nan}, "queue_timeout must be a positive number of seconds"),
        ({"queue_timeout": "30"}, "queue_timeout must be a positive number of seconds"),
        ({"connect_timeout": -1.0}, "connect_timeout must be a positive number of seconds"),
        ({"drain_timeout": -1.0}, "drain_timeout must be a number of seconds, 0 or more"),
        ({"stats_interval": -0.5}, "stats_interval must be a number of seconds, 0 or more"),
        ({"response_timeout": -2.0}, "response_timeout must be a positive number of seconds"),
        ({"response_chunk_limit": -1}, "response_chunk_limit must be a positive integer"),
        ({"reconnect_min": 2.0, "reconnect_max": 1.0}, "reconnect_max must not be below"),
        ({"retry_idempotent": 1}, "retry_idempotent must be true or false"),
        ({"reuse_port": "yes"}, "reuse_port must be true or false"),
        ({"via": ""}, "via must be"),
        ({"via": "1.1 edge\r\nx: y"}, "via must be"),
        ({"via": "1.1\tedge"}, "via must be"),
        ({"via": "1.1 édge"}, "via must be"),
        ({"scheme": "ht\ttp\n"}, "scheme must be a URI scheme"),
        ({"scheme": "a b"}, "scheme must be a URI scheme"),
        ({"scheme": ""}, "scheme must be a URI scheme"),
        ({"scheme": "1http"}, "scheme must be a URI scheme"),
        ({"scheme": b"http"}, "scheme must be a URI scheme"),
        ({"upstreams": (Address("127.0.0.1", 0),)}, "port 0 cannot be connected to"),
        ({"upstreams": UP * 2}, "the same upstream is given twice"),
        ({"upstreams": (Address("bücher.example", 80),)}, "ASCII"),
        ({"upstreams": (Address("a b", 80),)}, "invalid host"),
        ({"upstreams": (Address("origin", 70000),)}, "port must be"),
        ({"upstreams": 8000}, "upstream must be a list of HOST:PORT addresses"),
        ({"upstreams": [8000]}, "upstream: expected a HOST:PORT string, got int"),
        ({"listen": b"127.0.0.1:80"}, "listen must be a list of HOST:PORT addresses"),
        ({"admin": 9100}, "admin: expected a HOST:PORT string"),
        ({"tls_cert": 3, "tls_key": "k.pem"}, "tls_cert must be a path"),
        ({"tls_cert": pathlib.Path("/nonexistent/c.pem")}, "TLS needs both"),
        ({"trusted_proxies": ["10.0.0.1/8"]}, "trusted_proxy: '10.0.0.1/8' is not a network"),
        ({"trusted_proxies": ["example"]}, "trusted_proxy: 'example' is not a network"),
        ({"trusted_proxies": [b"10.0.0.0/8"]}, "trusted_proxy must be a list of networks"),
        ({"trusted_proxies": 8}, "trusted_proxy must be a list of networks"),
    ],
)
def test_config_refuses_when_made(settings, message):
    with pytest.raises(ConfigError, match=re.escape(message)) as info:
        Config(**{"upstreams": UP, **settings})
    assert "\n" not in str(info.value)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"upstreams": ()}, "no upstream given"),
        ({"listen": ()}, "no listener given"),
        (
            {
                "tls_cert": pathlib.Path("/nonexistent/c.pem"),
                "tls_key": pathlib.Path("/nonexistent/k.pem"),
            },
            "no such file",
        ),
    ],
)
def test_config_check_refuses(settings, message):
    # A Config can be made without these; a proxy cannot run with them.
    config = Config(**{"upstreams": UP, **settings})
    with pytest.raises(ConfigError, match=message) as info:
        config.check()
    assert "\n" not in str(info.value)


@pytest.mark.parametrize(
    ("settings", "field", "value"),
    [
        ({"max_body": "8M"}, "max_body", 8 * 1024 * 1024),
        ({"max_body": "16MiB"}, "max_body", 16 * 1024 * 1024),
        ({"max_body": 0}, "max_body", 0),
        ({"eject_failures": 0, "eject_seconds": 0.0, "eject_cap": 0.0}, "eject_failures", 0),
        ({"scheme": "coap+tcp"}, "scheme", "coap+tcp"),
        ({"via": "HTTP/1.0 gw (edge)"}, "via", "HTTP/1.0 gw (edge)"),
        ({"queue_timeout": 1}, "queue_timeout", 1),
        ({"header_timeout": 0}, "header_timeout", None),
        ({"upstreams": iter(["127.0.0.1:1"])}, "upstreams", (Address("127.0.0.1", 1),)),
        ({"admin": "127.0.0.1:0"}, "admin", Address("127.0.0.1", 0)),
        (
            {"tls_cert": pathlib.PurePath("c.pem"), "tls_key": "k.pem"},
            "tls_cert",
            pathlib.Path("c.pem"),
        ),
    ],
)
def test_config_accepts_the_forms_given(settings, field, value):
    assert getattr(Config(**{"upstreams": UP, **settings}), field) == value


def test_config_replace_checks_again():
    config = Config(upstreams=UP)
    assert dataclasses.replace(config, pool=2).pool == 2
    with pytest.raises(ConfigError, match="pool must be a positive integer"):
        dataclasses.replace(config, pool=0)


def _readme_python_blocks(section: str) -> list[str]:
    readme = (ROOT / "README.md").read_text()
    start = readme.index(f"\n## {section}\n")
    end = readme.index("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", readme[start:end], re.S)


def test_readme_embedding_examples_type_check(tmp_path):
    # Both examples as a user's program sees them: the package found on the path
    # (typed through its py.typed marker and the native module's stub). With them
    # a call passing every field its own value, so that the parameters declared
    # for the constructor cover every field.
    import mypy.api

    blocks = _readme_python_blocks("Embedding")
    assert len(blocks) == 2 and "Config(" in blocks[0] and "UpstreamTable(" in blocks[1]
    paths = []
    for number, block in enumerate(blocks):
        paths.append(tmp_path / f"example_{number}.py")
        paths[-1].write_text(block)
    every = ", ".join(f"{f.name}=base.{f.name}" for f in dataclasses.fields(Config))
    paths.append(tmp_path / "every_field.py")
    paths[-1].write_text(
        f"from pellix.edge import Config\nbase = Config()\nagain: Config = Config({every})\n"
    )
    stdout, stderr, status = mypy.api.run(
        [
            "--strict",
            "--cache-dir",
            str(ROOT / "build" / "mypy-cache"),
            "--python-executable",
            sys.executable,
            *map(str, paths),
        ]
    )
    assert (stdout, status) == (f"Success: no issues found in {len(paths)} source files\n", 0), (
        stdout + stderr
    )


def test_typed_constructor_names_every_field():
    # The constructor a type checker sees is written out in config.py; the
    # mypy test above passes every field to it, this one refuses extra names.
    import ast

    source = ast.parse((ROOT / "src/pellix/edge/config.py").read_text())
    config = next(
        node for node in source.body if isinstance(node, ast.ClassDef) and node.name == "Config"
    )
    init = next(
        node
        for node in ast.walk(config)
        if isinstance(node, ast.FunctionDef) and node.name == "__init__"
    )
    assert not init.args.args[1:]
    assert [a.arg for a in init.args.kwonlyargs] == [f.name for f in dataclasses.fields(Config)]


def _readme_table(heading: str) -> list[tuple[str, str]]:
    """The first table under `heading`: each row's first cell and its second,
    without backticks."""
    readme = (ROOT / "README.md").read_text()
    start = readme.index(f"\n### {heading}\n")
    table = readme[start : readme.index("\n\n", readme.index("\n|", start) + 1)]
    cells = [
        re.split(r"(?<!\\)\|", line)[1:3] for line in table.splitlines() if line.startswith("| `")
    ]
    return [(first, second.strip().replace("`", "")) for first, second in cells]


def _defaults_given(named, default):
    """A row naming several settings gives each its default, or one for all."""
    if len(named) > 1 and ", " in default:
        return default.split(", ")
    return [default] * len(named)


def test_readme_tables_follow_config():
    # Every field's flag has a row in the flag table giving the default the
    # help gives, and the time-out table gives the same defaults.
    from pellix.edge.config import SETTINGS

    by_flag = {s.flag: s for s in SETTINGS.values() if s.kind.command_line}
    table = _readme_table("Command line")
    rows = [(re.findall(r"--[a-z0-9-]+", first), default) for first, default in table]
    # A setting only a config file gives has a row naming its [[table]].
    for described in SETTINGS.values():
        if not described.kind.command_line:
            assert [default for first, default in table if f"`[[{described.key}]]`" in first] == [
                described.default_text
            ]
    # The command's own flags (--config, --check, --print-unit ...) have rows too.
    command_only = {
        flag
        for action in cli.build_parser()._actions
        for flag in action.option_strings
        if flag.startswith("--") and flag != "--help" and not flag.startswith("--no-")
    } - set(by_flag)
    assert {"--config", "--check", "--demo", "--version", "--print-man"} <= command_only
    assert command_only | set(by_flag) == {
        flag for flags, _ in rows for flag in flags if not flag.startswith("--no-")
    }
    for flags, default in rows:
        named = [by_flag[flag] for flag in flags if flag in by_flag]
        assert [s.default_text for s in named] == _defaults_given(named, default), flags
        assert all(f"--no-{s.flag[2:]}" in flags for s in named if s.kind.switch), flags
    for first, default in _readme_table("Time-outs and retries"):
        named = [SETTINGS[name] for name in re.findall(r"`(\w+)`", first)]
        assert named, first
        assert [s.default_text for s in named] == [
            text.removesuffix(" s") for text in _defaults_given(named, default)
        ], first


def test_every_field_has_its_flag_with_its_default_in_the_help():
    from pellix.edge.config import SETTINGS

    flags = {action.option_strings[0]: action for action in cli.build_parser()._actions}
    for name, described in SETTINGS.items():
        if not described.kind.command_line:
            assert described.flag not in flags
            continue
        action = flags[described.flag]
        assert action.dest == name
        assert action.help.endswith(f"(default {described.default_text})")
    assert SETTINGS["max_body"].default_text == "8M"
    assert SETTINGS["scheme"].default_text == "http, or https with TLS"


# ---- the config file and the flags -------------------------------------------


def test_flags_mirror_the_config():
    config = parsed_config(
        [
            "--listen",
            "127.0.0.1:1",
            "--listen",
            "[::1]:2",
            "--upstream",
            "127.0.0.1:3",
            "--upstream",
            "origin:4",
            "--pool",
            "3",
            "--policy",
            "round-robin",
            "--eject-failures",
            "0",
            "--eject-seconds",
            "1.5",
            "--eject-cap",
            "9",
            "--max-body",
            "2M",
            "--max-waiting",
            "7",
            "--queue-timeout",
            "2.5",
            "--via",
            "1.0 gw",
            "--scheme",
            "https",
            "--loop",
            "asyncio",
            "--workers",
            "2",
            "--drain-timeout",
            "4",
            "--stats-interval",
            "10",
            "--admin",
            "9100",
            "--log-level",
            "debug",
            "--connect-timeout",
            "1",
            "--backlog",
            "64",
            "--reuse-port",
            "--response-chunk-limit",
            "100000",
        ]
    )
    assert config == Config(
        listen=(Address("127.0.0.1", 1), Address("::1", 2)),
        upstreams=(Address("127.0.0.1", 3), Address("origin", 4)),
        pool=3,
        policy="round-robin",
        eject_failures=0,
        eject_seconds=1.5,
        eject_cap=9.0,
        max_body=2 * 1024 * 1024,
        max_waiting=7,
        queue_timeout=2.5,
        via="1.0 gw",
        scheme="https",
        loop="asyncio",
        workers=2,
        drain_timeout=4.0,
        stats_interval=10.0,
        admin=Address("127.0.0.1", 9100),
        log_level="debug",
        connect_timeout=1.0,
        backlog=64,
        reuse_port=True,
        response_chunk_limit=100000,
    )


def test_trusted_proxies_from_flags_and_file_reach_the_table(tmp_path):
    from pellix.edge.config import table_arguments

    flags = ["--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "fd00::/8"]
    config = parsed_config(flags)
    assert config.trusted_proxies == ("10.0.0.0/8", "fd00::/8")
    assert parsed_config([], tmp_path, 'trusted_proxies = ["10.0.0.0/8", "fd00::/8"]\n') == config
    assert table_arguments(config)["trusted_proxies"] == [b"10.0.0.0/8", b"fd00::/8"]
    # None is the table's own default: no peer is trusted.
    assert table_arguments(Config())["trusted_proxies"] is None


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0.0.0.0:8080,proxy-protocol", Address("0.0.0.0", 8080, True)),
        ("[::1]:80, proxy-protocol", Address("::1", 80, True)),
        ("127.0.0.1:80", Address("127.0.0.1", 80, False)),
    ],
)
def test_listener_proxy_protocol_option(text, expected):
    config = parsed_config(["--listen", text])
    assert config.listen == (expected,)
    assert Config(listen=[text]).listen == (expected,)


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"listen": ["127.0.0.1:80,tls"]}, "unknown option 'tls' (known: proxy-protocol, h2c)"),
        ({"upstreams": ["10.0.0.5:80,proxy-protocol"]}, "proxy-protocol is an option of listeners"),
        ({"admin": Address("127.0.0.1", 9100, True)}, "option of client listeners"),
        (
            {"listen": ["127.0.0.1:80,proxy-protocol"], "header_timeout": None},
            "a proxy-protocol listener needs --header-timeout",
        ),
    ],
)
def test_proxy_protocol_only_on_client_listeners(settings, message):
    with pytest.raises(ConfigError, match=re.escape(message)):
        Config(**{"upstreams": UP, **settings})


def test_nothing_given_means_defaults():
    assert parsed_config([]) == Config()
    assert Config().response_chunk_limit is None  # the host sets no chunk limit


def test_response_chunk_limit_from_the_file(tmp_path):
    assert parsed_config([], tmp_path, "response_chunk_limit = 8192\n").response_chunk_limit == 8192


FILE = """
listen = ["127.0.0.1:8081", "127.0.0.1:8082"]
upstream = ["10.0.0.5:8000"]
pool = 4
policy = "least-connections"
max-body = "1M"
queue_timeout = 3
admin = "127.0.0.1:9100"
tls_cert = "certs/edge.pem"
tls_key = "certs/edge.key"
"""


def test_file_then_flags_given_win(tmp_path):
    config = parsed_config(["--pool", "2", "--listen", "127.0.0.1:9"], tmp_path, FILE)
    assert config.pool == 2  # flag wins
    assert config.listen == (Address("127.0.0.1", 9),)  # repeated flag replaces the list
    assert config.policy == "least-connections"  # from the file
    assert config.upstreams == (Address("10.0.0.5", 8000),)
    assert config.max_body == 1024 * 1024
    assert config.queue_timeout == 3.0 and isinstance(config.queue_timeout, float)
    assert config.admin == Address("127.0.0.1", 9100)
    assert config.tls_cert == tmp_path / "certs" / "edge.pem"  # relative to the file
    assert config.eject_cap == 60.0  # default


@pytest.mark.parametrize(
    ("toml", "message"),
    [
        ("polcy = 'ewma'", "edge.toml:1: unknown setting 'polcy'"),
        ("pool = '4'", "edge.toml:1: pool: expected int, got str"),
        ("pool = true", "edge.toml:1: pool: expected int"),
        ("queue_timeout = 'soon'", "edge.toml:1: queue_timeout: expected float"),
        ("upstream = [1]", "edge.toml:1: upstream: expected HOST:PORT strings"),
        ("upstream = ['nohost']", "edge.toml:1: upstream: 'nohost': expected HOST:PORT"),
        ("pool = ", "edge.toml:1: Invalid value"),
        ("\n\npool = 1\npool = 2\nvia = 'x'", "edge.toml:4: Cannot overwrite a value"),
        ("reuse_port = 1", "edge.toml:1: reuse_port: expected bool"),
    ],
)
def test_file_errors(tmp_path, toml, message):
    with pytest.raises(ConfigError, match=message) as info:
        parsed_config([], tmp_path, toml)
    assert "\n" not in str(info.value)


# Files with several mistakes: --check tells each at its line, in file order.
MANY_ERRORS = [
    (
        """# edge
upstream = ["127.0.0.1:9"]
pool = 0
"max-body" = "lots"
polcy = "ewma"

queue_timeout = -1
[[route]]
path = "/a"
upstreams = ["127.0.0.1:9"]
[[route]]
path = "nope"
upstreams = ["127.0.0.1:9"]
""",
        [],
        [
            "3: pool: must be a positive integer",
            "4: max-body: expected a size like 8388608 or 8M, got 'lots'",
            "5: unknown setting 'polcy' (did you mean 'policy'?)",
            "7: queue_timeout: must be a positive number of seconds",
            "11: route 2 (nope): path 'nope': must start with '/'",
        ],
    ),
    (
        # Each key on its own is good; together they are not.
        """upstream = ["127.0.0.1:9"]
pool = 4
pool_max = 2
eject_seconds = 10
eject_cap = 5
listen = ["127.0.0.1:0"]
[[route]]
path = "/a"
upstreams = ["127.0.0.1:9"]

[[route]]   # again
path = "/a"
upstreams = ["127.0.0.1:10"]
""",
        [],
        [
            "3: pool_max must not be below pool",
            "5: eject_cap must not be below eject_seconds",
            "11: route 2 (/a): upstream 127.0.0.1:10 is not in the upstream list",
            "11: route 2 (/a): the same host and path as route 1 (/a)",
        ],
    ),
    (
        # A flag given over a key: its problem is not the file's.
        """upstream = ["127.0.0.1:9"]
pool = 4
frobnicate = 1
reconnect_min = 2
reconnect-max = 1
log_file = "no/such/dir/edge.log"
""",
        ["--pool-max", "2"],
        ["3: unknown setting 'frobnicate'"],
    ),
    (
        """upstream = ["127.0.0.1:9"]
pool = 4
reconnect_min = 2
reconnect-max = 1
""",
        ["--pool-max", "2"],
        [
            None,  # pool_max (a flag) against pool
            "4: reconnect_max must not be below reconnect_min",
        ],
    ),
    (
        """upstream = ["127.0.0.1:9"]
tls_cert = "absent.pem"
tls_key = "absent.key"
log_file = "no/such/dir/edge.log"
""",
        [],
        [
            "2: tls-cert {dir}/absent.pem: no such file",
            "3: tls-key {dir}/absent.key: no such file",
            "4: log_file: cannot open log file {dir}/no/such/dir/edge.log: No such file or directory",
        ],
    ),
]


@pytest.mark.parametrize(("toml", "argv", "expected"), MANY_ERRORS)
def test_check_tells_every_problem_at_its_line(
    tmp_path, capsys, root_logging, toml, argv, expected
):
    path = tmp_path / "edge.toml"
    path.write_text(toml)
    assert cli.main(["--check", "--config", str(path), *argv]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == len(expected), captured.err
    for line, want in zip(lines, expected, strict=True):
        assert line.startswith("pellix-edge: error: ")
        if want is None:
            assert f"{path}" not in line
        else:
            assert line == f"pellix-edge: error: {path}:{want.format(dir=tmp_path)}"


def test_missing_file(tmp_path):
    with pytest.raises(ConfigError, match="No such file"):
        parsed_config(["--config", str(tmp_path / "absent.toml")])


# ---- main(): one line and status 2 for every refusal ----------------------------


@pytest.fixture
def root_logging():
    """main() sets up the root logger for the process (its handlers replaced by
    one on this test's captured stderr); put back what was there."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield
    for handler in root.handlers[:]:
        if handler not in handlers:
            root.removeHandler(handler)
            handler.close()
    for handler in handlers:
        if handler not in root.handlers:
            root.addHandler(handler)
    root.setLevel(level)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        ([], "no upstream given"),
        (["--upstream", "127.0.0.1:9", "--policy", "fastest"], "unknown policy: fastest"),
        (["--upstream", "nohost"], "argument --upstream: 'nohost': expected HOST:PORT"),
        (["--upstream", "127.0.0.1:9", "--listen", "127.0.0.1:99999"], "port must be"),
        (["--upstream", "127.0.0.1:9", "--pool", "0"], "argument --pool"),
        (["--upstream", "127.0.0.1:9", "--max-body", "lots"], "argument --max-body"),
        (["--upstream", "127.0.0.1:9", "--frobnicate"], "unrecognized arguments"),
        (["--upstream", "127.0.0.1:9", "--tls-cert", "/nonexistent"], "TLS needs both"),
        (["--demo", "--upstream", "127.0.0.1:9"], "--demo starts its own origin"),
        (["--upstream", "127.0.0.1:9", "--scheme", "a b"], "scheme must be a URI scheme"),
        (
            ["--upstream", "127.0.0.1:9", "--via", "1.1 edge\r\nx-injected: yes"],
            "via must be non-empty visible ASCII text",
        ),
        (["--upstream", "127.0.0.1:9", "--max-body", "-1"], "max_body must be a number of bytes"),
        (
            ["--upstream", "127.0.0.1:9", "--eject-seconds", "10", "--eject-cap", "5"],
            "eject_cap must not be below eject_seconds",
        ),
        (["--upstream", "127.0.0.1:9", "--eject-failures", "-1"], "eject_failures must be"),
        (["--upstream", "127.0.0.1:9", "--queue-timeout", "0"], "queue_timeout must be a positive"),
        (["--upstream", "127.0.0.1:9", "--header-timeout", "-1"], "argument --header-timeout"),
        (["--upstream", "127.0.0.1:9", "--reconnect-min", "0"], "reconnect_min must be a positive"),
        # An address that parses but cannot be bound: found when listening.
        (
            [
                "--upstream",
                "127.0.0.1:9",
                "--listen",
                "192.0.2.1:8080",
                "--pool",
                "1",
                "--connect-timeout",
                "0.2",
            ],
            "cannot listen on 192.0.2.1:8080",
        ),
    ],
)
def test_main_refuses_with_one_line(capsys, root_logging, argv, message):
    assert cli.main(argv) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1, captured.err
    assert captured.err.startswith("pellix-edge: error: ")
    assert message in captured.err


def test_main_version(capsys):
    import pellix

    assert cli.main(["--version"]) == 0
    assert capsys.readouterr().out == f"pellix-edge {pellix.__version__}\n"


@pytest.mark.parametrize("module", ["pellix.edge", "pellix.edge.cli"])
def test_real_process_refuses_without_traceback(module):
    # The console script runs pellix.edge.cli:main; python -m pellix.edge too.
    code = "import sys; from pellix.edge.cli import main; sys.exit(main(sys.argv[1:]))"
    args = ["-m", "pellix.edge"] if module == "pellix.edge" else ["-c", code]
    result = subprocess.run(
        [sys.executable, *args, "--upstream", "127.0.0.1:9", "--policy", "Round-Robin"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 2
    assert result.stderr == (
        "pellix-edge: error: unknown policy: Round-Robin "
        "(choose from ewma, round-robin, least-connections, spread, hash)\n"
    )


def test_console_script_points_at_main():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    module, _, name = project["project"]["scripts"]["pellix-edge"].partition(":")
    assert getattr(importlib.import_module(module), name) is cli.main


@pytest.mark.parametrize(
    ("flag", "toml", "fields"),
    [
        ("host,worker", 'access_log_fields = ["host", "worker"]\n', ("host", "worker")),
        (
            "first_byte, request_id ,client",
            'access_log_fields = ["first_byte", "request_id", "client"]\n',
            ("first_byte", "request_id", "client"),
        ),
        ("default", "access_log_fields = []\n", ()),
    ],
)
def test_access_log_fields_from_flag_and_file(tmp_path, flag, toml, fields):
    config = parsed_config(["--access-log-fields", flag])
    assert config.access_log_fields == fields
    assert parsed_config([], tmp_path, toml) == config


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        (("host", "tls_version"), "unknown field 'tls_version'"),
        (("user-agent",), "unknown field 'user-agent'"),
        (("route", "route"), "listed twice"),
    ],
)
def test_access_log_fields_are_checked(fields, message):
    with pytest.raises(ConfigError, match=message):
        Config(access_log_fields=fields)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"access_log_fields": ["host", "nope"]}, ValueError, "unknown field 'nope'"),
        ({"access_log_fields": ["sent", "sent"]}, ValueError, "listed twice"),
        ({"access_log_fields": []}, ValueError, "at least one field"),
        ({"access_log_fields": "host"}, TypeError, "sequence of field names"),
        ({"access_log_fields": [b"host"]}, TypeError, "is not a field name"),
        ({"access_log_worker": "2"}, TypeError, "bytes or None"),
        ({"access_log_worker": b"w" * 33}, ValueError, "at most 32 bytes"),
    ],
)
def test_the_table_refuses_bad_access_log_fields(kwargs, error, message):
    from pellix._native._edge import UpstreamTable

    with pytest.raises(error, match=message):
        UpstreamTable([b"a"], b"1.1 e", b"http", access_log=8, **kwargs)
    UpstreamTable([b"a"], b"1.1 e", b"http", access_log=8, access_log_fields=["host"]).close()


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (
            {"add_response_headers": {"X-Request-Id": "1"}},
            "add_response_headers: X-Request-Id is the request id's field",
        ),
        (
            {
                "request_id_header": "x-trace",
                "routes": [Route(upstreams=UP, add_response_headers={"X-Trace": "1"})],
            },
            "route 1: add_response_headers: X-Trace is the request id's field",
        ),
    ],
)
def test_an_added_field_of_the_request_ids_name_is_refused(settings, message):
    with pytest.raises(ConfigError, match=re.escape(message)):
        Config(**{"upstreams": UP, "request_id": True, **settings})
    Config(**{"upstreams": UP, **settings})  # without request ids the field is the operator's


@pytest.mark.parametrize(
    ("settings", "problem"),
    [
        ({"listen": ["https://127.0.0.1:8443"]}, "https:// is for upstreams"),
        (
            {"routes": [Route(upstreams=("https://127.0.0.1:9000",))]},
            "route 1: upstream https://127.0.0.1:9000 is 127.0.0.1:9000 in the upstream list",
        ),
        ({"upstreams": ["https://a:443", "a:443"]}, "the same upstream is given twice"),
        ({"upstream_ca": "ca.pem"}, "upstream_ca needs upstream_tls or an https:// upstream"),
    ],
)
def test_https_upstream_mistakes(settings, problem):
    with pytest.raises(ConfigError, match=re.escape(problem)):
        Config(**{"upstreams": UP, **settings})


def test_an_https_upstream_is_named_by_its_host_and_port_elsewhere():
    """Routes and weights name an https:// origin by HOST:PORT or as written;
    the table gets its authority, and only that origin is reached over TLS."""
    config = parsed_config(
        ["--upstream", "https://tls.test:8443", "--upstream", "plain.test:80"]
        + ["--weight", "tls.test:8443=3", "--upstream-ca", "ca.pem"]
    )
    routed = dataclasses.replace(
        config, routes=(Route(path="/a", upstreams=("tls.test:8443", "https://tls.test:8443")),)
    )
    arguments = table_arguments(routed)
    assert arguments["entries"] == [b"tls.test:8443", b"plain.test:80"]
    assert arguments["weights"] == [3, 1]
    assert arguments["routes"][0]["entries"] == [0, 0]
    assert [reached_over_tls(config, a) for a in config.upstreams] == [True, False]
    assert all(reached_over_tls(dataclasses.replace(config, upstream_tls=True), a) for a in UP)
