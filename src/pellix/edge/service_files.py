"""The service files installed with the package: a systemd unit and a
logrotate snippet, printed by `pellix-edge --print-unit` and
`--print-logrotate`.

The unit names /usr/local/bin/pellix-edge, where a system-wide pip puts the
command. Printed from an installation whose command lives elsewhere (a
virtual environment), it names that command instead, when its path is plain
enough to stand unquoted in a unit file.
"""

from __future__ import annotations

import importlib.resources
import os
import pathlib
import re
import sysconfig

UNIT = "pellix-edge.service"
LOGROTATE = "pellix-edge.logrotate"
DEFAULT_COMMAND = "/usr/local/bin/pellix-edge"

# An absolute path systemd reads as written: no spaces, quotes, $, % or \.
_PLAIN_PATH = re.compile(r"/[A-Za-z0-9_./+-]+")


def read(name: str) -> str:
    """One of the files, as installed with the package."""
    return (importlib.resources.files("pellix.edge") / "service" / name).read_text("utf-8")


def installed_command() -> str:
    """The pellix-edge command of this installation, or DEFAULT_COMMAND."""
    script = pathlib.Path(sysconfig.get_path("scripts")) / "pellix-edge"
    if script.is_file() and os.access(script, os.X_OK) and _PLAIN_PATH.fullmatch(str(script)):
        return str(script)
    return DEFAULT_COMMAND


def unit(command: str | None = None) -> str:
    """The systemd unit, its commands naming `command` (this installation's)."""
    return read(UNIT).replace(DEFAULT_COMMAND, command or installed_command())


def logrotate() -> str:
    return read(LOGROTATE)
