"""pellix-edge(1): the manual page, written from the command's parser.

The options come from the same parser as --help (itself made from the
`Config` fields), in its groups and with its help texts and defaults, so
the page cannot disagree with the command. `pellix-edge --print-man`
writes it; `man -l` reads it.
"""

from __future__ import annotations

import argparse

import pellix
from pellix.edge.config import SETTINGS

_NAME = "pellix-edge \\- an HTTP/1.1 reverse proxy on a native asyncio data path"

_DESCRIPTION = """\
pellix-edge listens for HTTP/1.1 clients and forwards their requests to a set of origins
over pools of pre-warmed keep-alive connections. Settings come from the built-in defaults,
then the --config file, then the flags given. With --config, or --workers above 1, a
supervisor process owns the listening sockets and runs the worker processes that serve."""

_SIGNALS = [
    (
        "SIGTERM, SIGINT",
        "stop accepting, drain the connections for at most --drain-timeout "
        "seconds, exit; a second one cuts the drain short.",
    ),
    (
        "SIGHUP",
        "reload the --config file: new workers start with it and the old ones drain "
        "once they serve; a file that cannot be used changes nothing.",
    ),
    ("SIGUSR1", "reopen the log file and the access log file in every process."),
]

_EXIT = [
    ("0", "stopped after a clean drain, or --check found the configuration usable."),
    ("1", "a drain timed out or was cut short."),
    (
        "2",
        "bad flags or configuration (one line per problem on standard error), or a "
        "worker that could not start.",
    ),
]

_ENVIRONMENT = [
    (
        "NOTIFY_SOCKET",
        "set by systemd for Type=notify: the supervisor sends READY=1 once its "
        "workers serve, RELOADING=1 and READY=1 around a reload, STOPPING=1 at the end, and "
        "STATUS lines.",
    ),
]

_FILES = [
    ("/etc/pellix/edge.toml", "the configuration file of the service unit."),
    ("/var/log/pellix-edge/", "the log directory of the service unit."),
]


def _escape(text: str) -> str:
    """Text for roff: backslashes kept, a leading dot or quote made literal."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def _option(action: argparse.Action) -> str:
    names = ", ".join(f"\\fB{_escape(flag)}\\fR" for flag in action.option_strings)
    if action.nargs == 0 or not action.option_strings:
        return names
    metavar = action.metavar if isinstance(action.metavar, str) else action.dest.upper()
    return f"{names} \\fI{_escape(metavar)}\\fR"


def _section(title: str, items: list[tuple[str, str]]) -> list[str]:
    lines = [f".SH {title}"]
    for name, text in items:
        lines += [".TP", f"\\fB{_escape(name)}\\fR", _escape(text)]
    return lines


def man_page(parser: argparse.ArgumentParser) -> str:
    """The page in roff (man macros) for `parser`."""
    lines = [
        f'.TH PELLIX\\-EDGE 1 "" "pellix {pellix.__version__}" "User Commands"',
        ".SH NAME",
        _NAME,
        ".SH SYNOPSIS",
        ".B pellix\\-edge",
        "[\\fIOPTION\\fR...]",
        ".SH DESCRIPTION",
        _escape(_DESCRIPTION.replace("\n", " ")),
        ".SH OPTIONS",
    ]
    for group in parser._action_groups:
        actions = [a for a in group._group_actions if a.help is not argparse.SUPPRESS]
        if not actions:
            continue
        title = "general" if group.title in ("options", "optional arguments") else group.title
        lines.append(f'.SS "{_escape(str(title))}"')
        if group.description:
            lines.append(_escape(group.description))
        for action in actions:
            text = (action.help or "").replace("%%", "%").replace("%(prog)s", "pellix-edge")
            lines += [".TP", _option(action), _escape(text)]
    only_file = [described for described in SETTINGS.values() if not described.kind.command_line]
    lines += [
        ".SH CONFIG FILE",
        _escape(
            "A TOML file of the settings above: the flag names or the field names, with dashes "
            "or underscores; relative paths are relative to the file. Only in a file:"
        ),
    ]
    for described in only_file:
        lines += [".TP", f"\\fB{_escape(described.key)}\\fR", _escape(described.help_text)]
    lines += _section("SIGNALS", _SIGNALS)
    lines += _section("ENVIRONMENT", _ENVIRONMENT)
    lines += _section("EXIT STATUS", _EXIT)
    lines += _section("FILES", _FILES)
    lines += [".SH SEE ALSO", "\\fBsystemd.service\\fR(5), \\fBlogrotate\\fR(8)", ""]
    return "\n".join(lines)
