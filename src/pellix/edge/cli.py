"""The `pellix-edge` command: flags and an optional TOML file into a Config.

Precedence: built-in defaults, then the config file, then flags given on the
command line. Any bad flag or setting ends the program with one line on
stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import dataclasses
import logging
import pathlib
import sys
import tomllib
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

import pellix
from pellix.edge.config import Address, Config, ConfigError, parse_address, parse_size

PROG = "pellix-edge"


class UsageError(Exception):
    """A command-line mistake; argparse would otherwise exit with two lines."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _positive_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _integer(text: str) -> int:
    try:
        return int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected seconds, got {text!r}") from None
    if value != value or value < 0:
        raise argparse.ArgumentTypeError(f"expected seconds, got {text!r}")
    return value


def _size(text: str) -> int:
    """Bytes, optionally with a K, M or G suffix (binary units)."""
    try:
        return parse_size(text)
    except ConfigError as exc:
        raise argparse.ArgumentTypeError(str(exc).removeprefix("size: ")) from None


def _admin_address(text: str) -> Address:
    """[HOST:]PORT; the host defaults to loopback."""
    return parse_address(f"127.0.0.1:{text}" if text.isdigit() else text, what="--admin")


def _address(what: str) -> Callable[[str], Address]:
    def parse(text: str) -> Address:
        try:
            return parse_address(text, what=what)
        except ConfigError as exc:
            raise argparse.ArgumentTypeError(str(exc).removeprefix(f"{what} ")) from None

    parse.__name__ = "address"
    return parse


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="pellix edge: an HTTP/1.1 reverse proxy on a native asyncio data path.",
        argument_default=argparse.SUPPRESS,
    )
    add = parser.add_argument
    add("--config", metavar="FILE", type=pathlib.Path,
        help="TOML file with settings; flags given on the command line win")
    add("--version", action="version", version=f"%(prog)s {pellix.__version__}")
    add("--demo", action="store_true",
        help="start a demo origin on a free loopback port and the proxy in front of it")

    routing = parser.add_argument_group("listeners and origins")
    routing.add_argument("--listen", metavar="HOST:PORT", action="append",
                         type=_address("--listen"),
                         help="client listener, repeatable (default 127.0.0.1:8080)")
    routing.add_argument("--upstream", metavar="HOST:PORT", action="append",
                         type=_address("--upstream"), dest="upstreams",
                         help="origin, repeatable (at least one)")
    routing.add_argument("--pool", metavar="N", type=_positive_int,
                         help="pre-warmed connections per origin (default 8)")
    routing.add_argument("--pool-max", metavar="N", type=_positive_int,
                         help="most connections per origin, opened while clients wait "
                              "(default 8 x --pool; equal to --pool keeps pools fixed)")
    routing.add_argument("--connect-timeout", metavar="S", type=_seconds,
                         help="seconds per origin connect attempt (default 5)")
    routing.add_argument("--reconnect-min", metavar="S", type=_seconds,
                         help="first reconnect back-off (default 0.05)")
    routing.add_argument("--reconnect-max", metavar="S", type=_seconds,
                         help="reconnect back-off cap (default 10)")

    table = parser.add_argument_group("forwarding, balancing and limits")
    table.add_argument("--via", metavar="TEXT", help="Via entry (default '1.1 pellix-edge')")
    table.add_argument("--scheme", metavar="SCHEME",
                       help="scheme told to origins (default http, or https with TLS)")
    table.add_argument("--policy", metavar="NAME",
                       help="ewma, round-robin or least-connections (default ewma)")
    table.add_argument("--eject-failures", metavar="N", type=_integer,
                       help="consecutive failures that eject an origin (default 3)")
    table.add_argument("--eject-seconds", metavar="S", type=_seconds,
                       help="first ejection period (default 5)")
    table.add_argument("--eject-cap", metavar="S", type=_seconds,
                       help="longest ejection period (default 60)")
    table.add_argument("--max-body", metavar="BYTES", type=_size,
                       help="largest request body; K, M, G suffixes (default 8M)")
    table.add_argument("--max-waiting", metavar="N", type=_positive_int,
                       help="longest queue of clients per origin (default 1024)")
    table.add_argument("--queue-timeout", metavar="S", type=_seconds,
                       help="seconds a client may wait for an origin connection (default 30)")

    production = parser.add_argument_group(
        "time-outs and retries", "time-outs in seconds; 0 turns one off")
    production.add_argument("--header-timeout", metavar="S", type=_seconds,
                            help="a request head must be complete this long after its "
                                 "first byte, else 408 (default 60)")
    production.add_argument("--body-timeout", metavar="S", type=_seconds,
                            help="longest pause inside a request body, else 408 (default 60)")
    production.add_argument("--idle-timeout", metavar="S", type=_seconds,
                            help="close a keep-alive client idle this long (default 75)")
    production.add_argument("--response-timeout", metavar="S", type=_seconds,
                            help="longest wait for an origin's response head, else 504, and "
                                 "between two reads of its body (default 60)")
    production.add_argument("--upstream-idle-timeout", metavar="S", type=_seconds,
                            help="close and replace a pooled origin connection unused this "
                                 "long (default 50)")
    production.add_argument("--retry-idempotent", action=argparse.BooleanOptionalAction,
                            help="send an idempotent request once more when its pooled "
                                 "connection was closed by the origin before any answer "
                                 "(default on)")
    production.add_argument("--expect-continue", action=argparse.BooleanOptionalAction,
                            help="answer Expect: 100-continue at the proxy, refuse other "
                                 "expectations with 417 (default on)")

    process = parser.add_argument_group("process")
    process.add_argument("--loop", metavar="auto|asyncio|uvloop",
                         help="event loop (default auto: uvloop when installed)")
    process.add_argument("--workers", metavar="N", type=_positive_int,
                         help="processes sharing the listeners with SO_REUSEPORT (default 1)")
    process.add_argument("--reuse-port", action="store_true",
                         help="bind with SO_REUSEPORT also with one worker")
    process.add_argument("--backlog", metavar="N", type=_positive_int,
                         help="listen backlog (default 1024)")
    process.add_argument("--drain-timeout", metavar="S", type=_seconds,
                         help="seconds in-flight exchanges get on shutdown (default 30)")
    process.add_argument("--log-level", metavar="LEVEL",
                         help="debug, info, warning or error (default info)")
    process.add_argument("--stats-interval", metavar="S", type=_seconds,
                         help="log the counters every S seconds; 0 is off (default 0)")
    process.add_argument("--admin", metavar="[HOST:]PORT", type=_admin_address,
                         help="serve /stats and /metrics here (off by default; "
                              "worker N uses PORT+N)")
    process.add_argument("--tls-cert", metavar="FILE", type=pathlib.Path,
                         help="serve clients over TLS with this certificate chain (PEM)")
    process.add_argument("--tls-key", metavar="FILE", type=pathlib.Path,
                         help="private key of --tls-cert (PEM)")
    return parser


# ---- the config file ------------------------------------------------------

_FIELDS = {field.name: field for field in dataclasses.fields(Config)}
# Annotation (a string, the module defers them) -> the TOML type expected.
_SCALAR_KINDS = {"int": "int", "int | None": "int", "float": "float", "float | None": "float", "str": "str",
                 "str | None": "str", "bool": "bool"}
# File keys that differ from the field names.
_KEY_ALIASES = {"upstream": "upstreams"}


def _check_type(key: str, value: Any, expected: str) -> None:
    ok = {
        "int": isinstance(value, int) and not isinstance(value, bool),
        "float": isinstance(value, (int, float)) and not isinstance(value, bool),
        "str": isinstance(value, str),
        "bool": isinstance(value, bool),
    }[expected]
    if not ok:
        raise ConfigError(f"{key}: expected {expected}, got {type(value).__name__} {value!r}")


def load_file(path: pathlib.Path) -> dict[str, Any]:
    """Reads a TOML file into Config keyword arguments."""
    try:
        with open(path, "rb") as stream:
            data = tomllib.load(stream)
    except OSError as exc:
        raise ConfigError(f"config {path}: {exc.strerror or exc}") from None
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(f"config {path}: {exc}") from None
    settings: dict[str, Any] = {}
    for raw_key, value in data.items():
        key = _KEY_ALIASES.get(raw_key.replace("-", "_"), raw_key.replace("-", "_"))
        where = f"config {path}: {raw_key}"
        if key not in _FIELDS:
            raise ConfigError(f"config {path}: unknown setting {raw_key!r}")
        if key in ("listen", "upstreams"):
            items = [value] if isinstance(value, str) else value
            if not isinstance(items, list) or not all(isinstance(v, str) for v in items):
                raise ConfigError(f"{where}: expected HOST:PORT strings")
            settings[key] = tuple(parse_address(v, what=where) for v in items)
        elif key == "admin":
            if isinstance(value, int) and not isinstance(value, bool):
                value = str(value)
            _check_type(where, value, "str")
            settings[key] = _admin_address(value)
        elif key in ("tls_cert", "tls_key"):
            _check_type(where, value, "str")
            # Relative paths are relative to the file that names them.
            settings[key] = path.parent / value
        elif key == "max_body" and isinstance(value, str):
            try:
                settings[key] = _size(value)
            except argparse.ArgumentTypeError as exc:
                raise ConfigError(f"{where}: {exc}") from None
        else:
            kind = _SCALAR_KINDS[str(_FIELDS[key].type)]
            _check_type(where, value, kind)
            settings[key] = float(value) if kind == "float" else value
    return settings


def build_config(args: argparse.Namespace) -> Config:
    """Defaults, then the file, then the flags given."""
    settings: dict[str, Any] = {}
    config_path = getattr(args, "config", None)
    if config_path is not None:
        settings.update(load_file(config_path))
    for key, value in vars(args).items():
        if key in _FIELDS:
            settings[key] = tuple(value) if isinstance(value, list) else value
    return Config(**settings)


# ---- entry point ------------------------------------------------------------


def setup_logging(level: str) -> None:
    logging.basicConfig(
        level=getattr(logging, level.upper()),
        format="%(asctime)s %(levelname)s pellix-edge[%(process)d] %(message)s",
        stream=sys.stderr,
    )


def _fail(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns the exit status (2 for bad usage or config)."""
    from pellix.edge.server import loop_factory, serve

    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except UsageError as exc:
        return _fail(str(exc))
    except SystemExit as exc:  # --help, --version
        return exc.code if isinstance(exc.code, int) else 0
    demo = getattr(args, "demo", False)
    try:
        if demo:
            if hasattr(args, "upstreams"):
                raise ConfigError("--demo starts its own origin; leave out --upstream")
            args.upstreams = [Address("127.0.0.1", 1)]  # replaced by the demo origin
        config = build_config(args).check()
        factory = loop_factory(config.loop)
    except ConfigError as exc:
        return _fail(str(exc))
    setup_logging(config.log_level)
    try:
        if demo:
            import asyncio

            from pellix.edge.demo import run_demo

            with asyncio.Runner(loop_factory=factory) as runner:
                return runner.run(run_demo(config, listen_given=hasattr(args, "listen")))
        if config.workers > 1:
            from pellix.edge.workers import supervise

            return supervise(config)
        return serve(config)
    except ConfigError as exc:
        return _fail(str(exc))
    except KeyboardInterrupt:
        return 130
