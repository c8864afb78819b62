"""The `pellix-edge` command: flags and an optional TOML file into a Config.

Precedence: built-in defaults, then the config file, then flags given on the
command line. Any bad flag or setting ends the program with one line on
stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tomllib
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

import pellix
from pellix.edge.access_log import check_access_log
from pellix.edge.config import (
    SETTINGS,
    TIMES,
    Address,
    Config,
    ConfigError,
    Kind,
)
from pellix.edge.logs import check_log_file, setup_logging

PROG = "pellix-edge"


class UsageError(Exception):
    """A command-line mistake; argparse would otherwise exit with two lines."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _reader(kind: Kind) -> Callable[[str], Any]:
    """A command-line value read by `kind`; argparse names the flag in the error."""

    def read(text: str) -> Any:
        try:
            return kind.text(text)
        except ConfigError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    read.__name__ = kind.metavar
    return read


# Notes under a group's title in the help.
_GROUP_NOTES = {TIMES: "time-outs in seconds; 0 turns one off"}


def build_parser() -> argparse.ArgumentParser:
    """The flags: the four of the command itself, then one per field of Config."""
    parser = _Parser(
        prog=PROG,
        description="pellix edge: an HTTP/1.1 reverse proxy on a native asyncio data path.",
        argument_default=argparse.SUPPRESS,
    )
    add = parser.add_argument
    add(
        "--config",
        metavar="FILE",
        type=pathlib.Path,
        help="TOML file with settings, and routes by host and path as [[route]] tables; "
        "flags given on the command line win",
    )
    add("--version", action="version", version=f"%(prog)s {pellix.__version__}")
    add(
        "--demo",
        action="store_true",
        help="start a demo origin on a free loopback port and the proxy in front of it",
    )
    add(
        "--check",
        action="store_true",
        help="check the configuration (the file and the flags), print one line and exit: "
        "0 when it can be used, 2 when not",
    )
    groups: dict[str, Any] = {}
    for name, described in SETTINGS.items():
        if not described.kind.command_line:
            continue
        if described.group not in groups:
            groups[described.group] = parser.add_argument_group(
                described.group, _GROUP_NOTES.get(described.group)
            )
        options: dict[str, Any] = {"dest": name, "help": described.help_text.replace("%", "%%")}
        if described.kind.switch:
            options["action"] = argparse.BooleanOptionalAction
        else:
            options["metavar"] = described.metavar
            options["type"] = _reader(described.kind)
            if described.kind.repeated:
                options["action"] = "append"
        groups[described.group].add_argument(described.flag, **options)
    return parser


# ---- the config file ------------------------------------------------------

# File keys (with underscores) -> field: the field's name and its flag's.
_KEYS = {
    **{name: name for name in SETTINGS},
    **{described.key: name for name, described in SETTINGS.items()},
}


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
        name = _KEYS.get(raw_key.replace("-", "_"))
        if name is None:
            raise ConfigError(f"config {path}: unknown setting {raw_key!r}")
        try:
            # Relative paths are relative to the file that names them.
            settings[name] = SETTINGS[name].kind.file(value, path.parent)
        except ConfigError as exc:
            raise ConfigError(f"config {path}: {raw_key}: {exc}") from None
    return settings


def build_config(args: argparse.Namespace) -> Config:
    """Defaults, then the file, then the flags given."""
    settings: dict[str, Any] = {}
    config_path = getattr(args, "config", None)
    if config_path is not None:
        settings.update(load_file(config_path))
    for key, value in vars(args).items():
        if key in SETTINGS:
            settings[key] = tuple(value) if isinstance(value, list) else value
    return Config(**settings)


# ---- entry point ------------------------------------------------------------


def validate(config: Config) -> Config:
    """Everything that can be checked before serving: the settings, the event
    loop, the TLS certificate and key, the log file. Raises ConfigError."""
    import ssl

    from pellix.edge.server import check_native, loop_factory, make_ssl_context

    config.check()
    check_native(config)
    loop_factory(config.loop)
    try:
        make_ssl_context(config)
    except (OSError, ssl.SSLError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise ConfigError(f"cannot load the TLS certificate or key: {reason}") from None
    check_log_file(config.log_file)
    check_access_log(config.access_log)
    return config


def _fail(error: str | ConfigError) -> int:
    """Each problem on its own line; exit status 2."""
    for message in error.problems if isinstance(error, ConfigError) else (error,):
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns the exit status (2 for bad usage or config).

    With a config file the proxy always runs as a supervisor and its
    worker processes (one by default), so that SIGHUP can start workers
    with the file read again while the old ones drain. Without one there
    is nothing to reload, and a single worker is the process itself.
    """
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
        if getattr(args, "check", False):
            validate(config)
            where = f" ({args.config})" if hasattr(args, "config") else ""
            print(f"{PROG}: configuration ok{where}")
            return 0
        factory = loop_factory(config.loop)
        setup_logging(config.log_level, config.log_file)
    except ConfigError as exc:
        return _fail(exc)
    try:
        if demo:
            import asyncio

            from pellix.edge.demo import run_demo

            with asyncio.Runner(loop_factory=factory) as runner:
                return runner.run(run_demo(config, listen_given=hasattr(args, "listen")))
        if config.workers > 1 or hasattr(args, "config"):
            from pellix.edge.workers import supervise

            def reload() -> Config:
                # The file read again, the command line's flags over it, as at start.
                return validate(build_config(args))

            return supervise(config, reload=reload if hasattr(args, "config") else None)
        return serve(config)
    except ConfigError as exc:
        return _fail(exc)
    except KeyboardInterrupt:
        return 130
