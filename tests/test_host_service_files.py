"""The service files and the manual page that pellix-edge writes."""

from __future__ import annotations

import shlex
import shutil
import subprocess

import pytest

from pellix.edge import cli, service_files
from pellix.edge.config import SETTINGS, Config
from pellix.edge.manpage import man_page


def _unit_entries(text: str) -> dict[str, list[str]]:
    """`Section.Key` -> its values in order (a key may be given several times)."""
    entries: dict[str, list[str]] = {}
    section = ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, sep, value = line.partition("=")
        assert sep, f"not a key=value line: {line!r}"
        entries.setdefault(f"{section}.{key}", []).append(value)
    return entries


def test_unit_verifies_with_systemd(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed (the keys are tested below)")
    # The unit as printed here: its commands name this installation's pellix-edge.
    command = service_files.installed_command()
    if command == service_files.DEFAULT_COMMAND:
        command = shutil.which("true") or "/bin/true"
    path = tmp_path / service_files.UNIT
    path.write_text(service_files.unit(command))
    result = subprocess.run(
        [analyze, "verify", "--man=no", str(path)], capture_output=True, text=True, timeout=60
    )
    # verify warns on stderr (an unknown key, a bad value) and still exits 0.
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "")


def test_unit_starts_a_notify_service_that_checks_before_it_reloads():
    entries = _unit_entries(service_files.unit("/opt/pellix/bin/pellix-edge"))
    service = {key.removeprefix("Service."): v for key, v in entries.items() if "Service." in key}
    assert service["Type"] == ["notify"] and service["NotifyAccess"] == ["main"]
    start = shlex.split(service["ExecStart"][0])
    assert start[0] == "/opt/pellix/bin/pellix-edge"
    # The command is one this parser takes, with a file and a user to switch to.
    args = cli.build_parser().parse_args(start[1:])
    assert str(args.config) == "/etc/pellix/edge.toml"
    assert (args.user, args.group) == ("pellix-edge", "pellix-edge")
    # Checked before it starts and before every SIGHUP, with the same arguments.
    check = [start[0], "--check", *start[1:]]
    assert [shlex.split(c) for c in service["ExecStartPre"]] == [check]
    assert [shlex.split(c) for c in service["ExecReload"]] == [
        check,
        ["/bin/kill", "-HUP", "$MAINPID"],
    ]
    # Started as root (no User=), with no more of root than binding low ports and
    # switching user needs; notify needs AF_UNIX.
    assert "User" not in service and "DynamicUser" not in service
    assert set(service["CapabilityBoundingSet"][0].split()) == {
        "CAP_NET_BIND_SERVICE",
        "CAP_SETUID",
        "CAP_SETGID",
    }
    assert "AF_UNIX" in service["RestrictAddressFamilies"][0].split()
    assert service["NoNewPrivileges"] == ["yes"] and service["ProtectSystem"] == ["strict"]
    # SIGTERM to the supervisor alone; systemd waits past the default drain.
    assert service["KillMode"] == ["mixed"] and service["KillSignal"] == ["SIGTERM"]
    assert float(service["TimeoutStopSec"][0]) > SETTINGS["drain_timeout"].default
    assert service["LogsDirectory"] == ["pellix-edge"]
    assert entries["Install.WantedBy"] == ["multi-user.target"]


def test_logrotate_reopens_through_the_supervisor_as_the_units_user():
    text = service_files.logrotate()
    body = text[text.index("/var/log/pellix-edge/*.log {") :]
    directives = [line.strip() for line in body.splitlines()[1:]]
    assert "create 0660 pellix-edge root" in directives
    assert "sharedscripts" in directives
    script = body[body.index("postrotate") : body.index("endscript")]
    assert "--kill-whom=main --signal=SIGUSR1 pellix-edge.service" in script
    unit_user = _unit_entries(service_files.unit())["Service.ExecStart"][0].split("--user ")[1]
    assert unit_user.split()[0] == "pellix-edge"


@pytest.mark.parametrize(
    ("flag", "expected"),
    [
        ("--print-unit", service_files.unit),
        ("--print-logrotate", service_files.logrotate),
        ("--print-man", lambda: man_page(cli.build_parser())),
    ],
)
def test_print_flags_write_the_file_and_exit_0(capsys, flag, expected):
    assert cli.main([flag]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out == expected()


def test_man_page_has_every_flag_of_the_parser_and_every_setting():
    parser = cli.build_parser()
    page = man_page(parser)
    flags = [flag for action in parser._actions for flag in action.option_strings]
    assert "--user" in flags and "--no-reuse-port" in flags and "--print-man" in flags
    for flag in flags:
        assert f"\\fB{flag.replace('-', chr(92) + '-')}\\fR" in page, flag
    # The settings only a file gives are in it too, and every default of the help.
    for described in SETTINGS.values():
        assert described.default_text.replace("-", "\\-") in page, described.name
    assert "\\fBroute\\fR" in page
    assert page.startswith(".TH PELLIX\\-EDGE 1 ")
    assert Config().drain_timeout == SETTINGS["drain_timeout"].default


def test_man_page_renders_without_warnings():
    groff = shutil.which("groff")
    if groff is None:
        pytest.skip("groff is not installed")
    page = man_page(cli.build_parser())
    result = subprocess.run(
        [groff, "-man", "-Tutf8", "-ww", "-z"],
        input=page,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, "")
