"""Configuration of pellix.edge: addresses, checks, the TOML file, flags, main()."""

from __future__ import annotations

import importlib
import pathlib
import subprocess
import sys
import tomllib

import pytest

from pellix.edge import cli
from pellix.edge.config import Address, Config, ConfigError, parse_address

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
    ],
)
def test_parse_address_accepts(text, expected):
    assert parse_address(text) == expected


@pytest.mark.parametrize(
    "text",
    ["foo", ":80", "host:", "host:65536", "host:-1", "host:8o", "::1:80", "[::1]80",
     "[nothost]:80", "a b:80", "user@host:80", "host/x:80", "[::1:80"],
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
    config = Config(upstreams=["127.0.0.1:9000", "[::1]:9001"], listen="0.0.0.0:80",
                    tls_cert="c.pem", tls_key="k.pem")
    assert config.upstreams == (Address("127.0.0.1", 9000), Address("::1", 9001))
    assert config.listen == (Address("0.0.0.0", 80),)
    assert config.tls_cert == pathlib.Path("c.pem")
    # The upstream table's own defaults.
    assert (config.policy, config.eject_failures, config.eject_seconds, config.eject_cap,
            config.max_body, config.max_waiting, config.queue_timeout) == (
        "ewma", 3, 5.0, 60.0, 8388608, 1024, 30.0)


def test_scheme_follows_tls(tmp_path):
    cert, key = tmp_path / "c.pem", tmp_path / "k.pem"
    cert.write_text("x")
    key.write_text("x")
    assert Config(upstreams=UP).effective_scheme == "http"
    assert Config(upstreams=UP, tls_cert=cert, tls_key=key).effective_scheme == "https"
    assert Config(upstreams=UP, tls_cert=cert, tls_key=key, scheme="http").effective_scheme == "http"


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"upstreams": ()}, "no upstream given"),
        ({"policy": "EWMA"}, "unknown policy: EWMA"),
        ({"policy": "fastest"}, "unknown policy: fastest"),
        ({"loop": "trio"}, "unknown loop: trio"),
        ({"log_level": "loud"}, "unknown log level: loud"),
        ({"pool": 0}, "pool must be a positive integer"),
        ({"workers": 0}, "workers must be a positive integer"),
        ({"max_waiting": 0}, "max_waiting must be a positive integer"),
        ({"queue_timeout": 0.0}, "queue_timeout must be positive"),
        ({"response_chunk_limit": 0}, "response_chunk_limit must be a positive integer"),
        ({"connect_timeout": -1.0}, "connect_timeout must be positive"),
        ({"drain_timeout": -1.0}, "drain_timeout must not be negative"),
        ({"reconnect_min": 2.0, "reconnect_max": 1.0}, "reconnect_max must not be below"),
        ({"eject_failures": 2**31}, "eject_failures must fit"),
        ({"via": ""}, "via must be"),
        ({"via": "1.1 edge\r\nx: y"}, "via must be"),
        ({"scheme": "ht\ttp\n"}, "scheme must be"),
        ({"upstreams": (Address("127.0.0.1", 0),)}, "port 0 cannot be connected to"),
        ({"upstreams": UP * 2}, "the same upstream is given twice"),
        ({"upstreams": (Address("bücher.example", 80),)}, "ASCII"),
        ({"tls_cert": pathlib.Path("/nonexistent/c.pem")}, "TLS needs both"),
        ({"tls_cert": pathlib.Path("/nonexistent/c.pem"),
          "tls_key": pathlib.Path("/nonexistent/k.pem")}, "no such file"),
    ],
)
def test_config_check_refuses(settings, message):
    config = Config(**{"upstreams": UP, **settings})
    with pytest.raises(ConfigError, match=message) as info:
        config.check()
    assert "\n" not in str(info.value)


def test_config_check_accepts_the_table_edges():
    # Values the native table accepts unchanged.
    Config(upstreams=UP, eject_failures=0, max_body=-1, eject_seconds=0.0).check()


# ---- the config file and the flags -------------------------------------------


def _config(argv, tmp_path=None, toml=None):
    if toml is not None:
        path = tmp_path / "edge.toml"
        path.write_text(toml)
        argv = ["--config", str(path), *argv]
    return cli.build_config(cli.build_parser().parse_args(argv))


def test_flags_mirror_the_config():
    config = _config([
        "--listen", "127.0.0.1:1", "--listen", "[::1]:2", "--upstream", "127.0.0.1:3",
        "--upstream", "origin:4", "--pool", "3", "--policy", "round-robin",
        "--eject-failures", "0", "--eject-seconds", "1.5", "--eject-cap", "9",
        "--max-body", "2M", "--max-waiting", "7", "--queue-timeout", "2.5",
        "--via", "1.0 gw", "--scheme", "https", "--loop", "asyncio", "--workers", "2",
        "--drain-timeout", "4", "--stats-interval", "10", "--admin", "9100",
        "--log-level", "debug", "--connect-timeout", "1", "--backlog", "64", "--reuse-port",
        "--response-chunk-limit", "100000",
    ])
    assert config == Config(
        listen=(Address("127.0.0.1", 1), Address("::1", 2)),
        upstreams=(Address("127.0.0.1", 3), Address("origin", 4)),
        pool=3, policy="round-robin", eject_failures=0, eject_seconds=1.5, eject_cap=9.0,
        max_body=2 * 1024 * 1024, max_waiting=7, queue_timeout=2.5, via="1.0 gw",
        scheme="https", loop="asyncio", workers=2, drain_timeout=4.0, stats_interval=10.0,
        admin=Address("127.0.0.1", 9100), log_level="debug", connect_timeout=1.0,
        backlog=64, reuse_port=True, response_chunk_limit=100000,
    )


def test_nothing_given_means_defaults():
    assert _config([]) == Config()
    assert Config().response_chunk_limit is None  # the host sets no chunk limit


def test_response_chunk_limit_from_the_file(tmp_path):
    assert _config([], tmp_path, "response_chunk_limit = 8192\n").response_chunk_limit == 8192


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
    config = _config(["--pool", "2", "--listen", "127.0.0.1:9"], tmp_path, FILE)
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
        ("polcy = 'ewma'", "unknown setting 'polcy'"),
        ("pool = '4'", "pool: expected int, got str"),
        ("pool = true", "pool: expected int"),
        ("queue_timeout = 'soon'", "queue_timeout: expected float"),
        ("upstream = [1]", "upstream: expected HOST:PORT strings"),
        ("upstream = ['nohost']", "expected HOST:PORT"),
        ("pool = ", "config "),
        ("reuse_port = 1", "reuse_port: expected bool"),
    ],
)
def test_file_errors(tmp_path, toml, message):
    with pytest.raises(ConfigError, match=message) as info:
        _config([], tmp_path, toml)
    assert "\n" not in str(info.value)


def test_missing_file(tmp_path):
    with pytest.raises(ConfigError, match="No such file"):
        _config(["--config", str(tmp_path / "absent.toml")])


# ---- main(): one line and status 2 for every refusal ----------------------------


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
        # An address that parses but cannot be bound: found when listening.
        (["--upstream", "127.0.0.1:9", "--listen", "192.0.2.1:8080", "--pool", "1",
          "--connect-timeout", "0.2"], "cannot listen on 192.0.2.1:8080"),
    ],
)
def test_main_refuses_with_one_line(capsys, argv, message):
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
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2
    assert result.stderr == (
        "pellix-edge: error: unknown policy: Round-Robin "
        "(choose from ewma, round-robin, least-connections)\n"
    )


def test_console_script_points_at_main():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    module, _, name = project["project"]["scripts"]["pellix-edge"].partition(":")
    assert getattr(importlib.import_module(module), name) is cli.main
