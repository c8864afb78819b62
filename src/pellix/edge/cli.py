"""The `pellix-edge` command: flags and an optional TOML file into a Config.

Precedence: built-in defaults, then the config file, then flags given on the
command line. Bad flags or settings end the program with a line on stderr
for each problem found (with the file and line of a config file's key) and
exit status 2.
"""

from __future__ import annotations

import argparse
import difflib
import pathlib
import re
import sys
import tomllib
from collections.abc import Callable, Collection, Sequence
from typing import TYPE_CHECKING, Any, NoReturn

import pellix
from pellix.edge import notify, privileges
from pellix.edge.access_log import check_access_log
from pellix.edge.config import (
    SETTINGS,
    TIMES,
    Address,
    Config,
    ConfigError,
    Kind,
)
from pellix.edge.config_lines import KeyLines
from pellix.edge.logs import check_log_file, setup_logging
from pellix.edge.open_files import raise_open_file_limit

if TYPE_CHECKING:
    from pellix.edge.server import EdgeServer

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


# The files the command writes for an installation, by flag.
_PRINTED = {
    "--print-unit": "a systemd unit for this installation (see Deployment in README)",
    "--print-logrotate": "a logrotate snippet for the log files under /var/log/pellix-edge",
    "--print-man": "the manual page pellix-edge(1), in roff",
}


def _printed(flag: str) -> str:
    from pellix.edge import service_files

    if flag == "--print-unit":
        return service_files.unit()
    if flag == "--print-man":
        from pellix.edge.manpage import man_page

        return man_page(build_parser())
    return service_files.logrotate()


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
        help="check the configuration (the file and the flags) and exit: 0 when it can "
        "be used, 2 with a line per problem (file, line and key) when not",
    )
    for flag, what in _PRINTED.items():
        add(flag, action="store_true", help=f"write {what} to standard output and exit")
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


def load_file(path: pathlib.Path, overridden: Collection[str] = ()) -> dict[str, Any]:
    """Reads a TOML file into Config keyword arguments. Every key is read and
    checked on its own (but the value of one `overridden` by a flag, which
    only has to be of the right type); ConfigError has a line for each
    problem found, with the file, the key's line (when found) and the key."""
    try:
        raw = path.read_bytes()
    except OSError as exc:
        raise ConfigError(f"config {path}: {exc.strerror or exc}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError as exc:
        raise ConfigError(f"config {path}: not UTF-8 text (byte {exc.start})") from None
    except tomllib.TOMLDecodeError as exc:
        found = re.search(r"\(at line (\d+),", str(exc))
        # "at end of document": the last line
        line = int(found.group(1)) if found else max(1, len(text.splitlines()))
        raise ConfigError(_at(path, line, str(exc))) from None
    lines = KeyLines(text)
    settings: dict[str, Any] = {}
    problems: list[str] = []
    for raw_key, value in data.items():
        name = _KEYS.get(raw_key.replace("-", "_"))
        if name is None:
            close = difflib.get_close_matches(raw_key.replace("-", "_"), _KEYS, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            problems.append(_at(path, lines.key(raw_key), f"unknown setting {raw_key!r}{hint}"))
            continue
        described = SETTINGS[name]
        try:
            # Relative paths are relative to the file that names them.
            settings[name] = described.kind.file(value, path.parent)
            # Checked here too, so that every bad value is told, not the first.
            if name not in overridden:
                described.kind.check(described.key, settings[name])
        except ConfigError as exc:
            problems += [
                _locate(problem, path, lines, {name: raw_key}) or _at(path, None, problem)
                for problem in _named(exc.problems, raw_key, described.key)
            ]
    if problems:
        raise ConfigError(*problems)
    return settings


def _at(path: pathlib.Path, line: int | None, message: str) -> str:
    return f"{path}:{line}: {message}" if line is not None else f"{path}: {message}"


def _named(problems: Sequence[str], raw_key: str, key: str) -> list[str]:
    """Each problem of one key, starting with the key as the file writes it."""
    named = []
    for problem in problems:
        if _ROUTE_LABEL.match(problem):
            named.append(problem)
            continue
        for prefix in (f"{key} ", f"{key}: "):
            if problem.startswith(prefix):
                problem = problem[len(prefix) :]
                break
        named.append(f"{raw_key}: {problem}")
    return named


# How the checks begin a problem of one route, and one of a key.
_ROUTE_LABEL = re.compile(r"route (\d+)\b")
_LEADING_KEY = re.compile(r"([a-z][a-z0-9_-]*)\b")


def _locate(problem: str, path: pathlib.Path, lines: KeyLines, given: dict[str, str]) -> str | None:
    """`problem` with the file and line of the key or route it begins with,
    when that key was given by the file (`given`: field name -> key as
    written); None when it is not the file's."""
    route = _ROUTE_LABEL.match(problem)
    if route is not None and "routes" in given:
        line = lines.route(int(route.group(1))) or lines.key(given["routes"])
        return _at(path, line, problem)
    leading = _LEADING_KEY.match(problem)
    name = _KEYS.get(leading.group(1).replace("-", "_")) if leading else None
    if name is not None and name in given:
        return _at(path, lines.key(given[name]), problem)
    return None


def locate_problems(args: argparse.Namespace, error: ConfigError) -> ConfigError:
    """`error` with each problem that belongs to a key or route of the config
    file (and not to a flag given over it) told with the file and line."""
    path = getattr(args, "config", None)
    if path is None:
        return error
    try:
        text = path.read_text(encoding="utf-8")
        data = tomllib.loads(text)
    except (OSError, ValueError):
        return error  # the file's own problems were told by load_file
    lines = KeyLines(text)
    flags = set(vars(args))
    given = {
        name: raw_key
        for raw_key in data
        if (name := _KEYS.get(raw_key.replace("-", "_"))) is not None and name not in flags
    }
    return ConfigError(
        *(
            problem
            if problem.startswith(f"{path}:") or problem.startswith(f"config {path}:")
            else _locate(problem, path, lines, given) or problem
            for problem in error.problems
        )
    )


def build_config(args: argparse.Namespace) -> Config:
    """Defaults, then the file, then the flags given."""
    settings: dict[str, Any] = {}
    config_path = getattr(args, "config", None)
    if config_path is not None:
        settings.update(load_file(config_path, overridden=vars(args).keys()))
    for key, value in vars(args).items():
        if key in SETTINGS:
            settings[key] = tuple(value) if isinstance(value, list) else value
    try:
        return Config(**settings)
    except ConfigError as exc:
        raise locate_problems(args, exc) from None


# ---- entry point ------------------------------------------------------------


def validate(config: Config) -> Config:
    """Everything that can be checked before serving: the settings, the event
    loop, the TLS certificate and key, the log files. Raises ConfigError
    with a line for every problem found."""
    import ssl

    from pellix.edge.server import check_native, loop_factory, make_ssl_context

    problems: list[str] = []

    def run(step: Callable[[], object], key: str = "") -> None:
        try:
            step()
        except ConfigError as exc:
            problems.extend(f"{key}: {p}" if key else p for p in exc.problems)

    def load_tls() -> None:
        try:
            make_ssl_context(config)
        except (OSError, ssl.SSLError) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            raise ConfigError(f"cannot load the TLS certificate or key: {reason}") from None

    run(config.check)
    run(lambda: check_native(config))
    run(lambda: loop_factory(config.loop))
    if all(path is None or path.is_file() for path in (config.tls_cert, config.tls_key)):
        run(load_tls)
    run(lambda: privileges.resolve(config.user, config.group))
    run(lambda: check_log_file(config.log_file), "log_file")
    run(lambda: check_access_log(config.access_log), "access_log")
    if problems:
        raise ConfigError(*problems)
    return config


def checked(args: argparse.Namespace, config: Config) -> Config:
    """validate(), its problems told at their lines of the config file."""
    try:
        return validate(config)
    except ConfigError as exc:
        raise locate_problems(args, exc) from None


def _fail(error: str | ConfigError) -> int:
    """Each problem on its own line; exit status 2."""
    for message in error.problems if isinstance(error, ConfigError) else (error,):
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def _announce(server: EdgeServer) -> None:
    """A process serving without a supervisor tells the service manager."""
    listening = ", ".join(address.authority for address in server.addresses)
    privileges.warn_if_root(server.config.user)
    notify.ready(f"serving on {listening}")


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
    for flag in _PRINTED:
        if getattr(args, flag.removeprefix("--").replace("-", "_"), False):
            sys.stdout.write(_printed(flag))
            return 0
    demo = getattr(args, "demo", False)
    try:
        if demo:
            if hasattr(args, "upstreams"):
                raise ConfigError("--demo starts its own origin; leave out --upstream")
            args.upstreams = [Address("127.0.0.1", 1)]  # replaced by the demo origin
        config = build_config(args)
        if getattr(args, "check", False):
            checked(args, config)
            where = f" ({args.config})" if hasattr(args, "config") else ""
            print(f"{PROG}: configuration ok{where}")
            return 0
        config.check()
        factory = loop_factory(config.loop)
        setup_logging(config.log_level, config.log_file)
        privileges.resolve(config.user, config.group)  # an unknown user: refused at once
    except ConfigError as exc:
        return _fail(locate_problems(args, exc))
    raise_open_file_limit()  # before any socket; workers inherit it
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
                return checked(args, build_config(args))

            return supervise(config, reload=reload if hasattr(args, "config") else None)
        return serve(config, on_started=_announce)
    except ConfigError as exc:
        return _fail(exc)
    except KeyboardInterrupt:
        return 130
