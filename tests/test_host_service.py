"""pellix-edge as a service: the notify protocol, the supervisor's last line."""

from __future__ import annotations

import array
import grp
import http.client
import os
import pathlib
import pwd
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

from pellix.edge import cli, privileges
from rig.processes import free_port, request, reserve_port, start_edge, start_origin
from rig.tls import self_signed

pytestmark = pytest.mark.skipif(not hasattr(socket, "SO_PASSCRED"), reason="Linux credentials")


class Manager:
    """The service manager's end of $NOTIFY_SOCKET: a datagram socket that
    reads each message with the pid of its sender."""

    def __init__(self, address: str | bytes) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.settimeout(30.0)

    def message(self) -> tuple[int, dict[str, str]]:
        data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = 0
        for level, kind, payload in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS):
                pid = array.array("i", payload[:12])[0]
        fields = dict(line.split("=", 1) for line in data.decode().splitlines())
        return pid, fields

    def close(self) -> None:
        self.sock.close()


def _config(tmp_path, port: int, origin: int, **extra: str) -> str:
    path = tmp_path / "edge.toml"
    lines = [f'listen = "127.0.0.1:{port}"', f'upstream = ["127.0.0.1:{origin}"]', "pool = 1"]
    lines += [f"{key} = {value}" for key, value in extra.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_supervisor_tells_the_manager_ready_reloading_stopping(tmp_path, monkeypatch, kind):
    if kind == "path":
        bound: str | bytes = str(tmp_path / "notify")
        variable = str(bound)
    else:
        name = f"pellix-notify-test-{os.getpid()}"
        bound, variable = b"\0" + name.encode(), "@" + name
    manager = Manager(bound)
    monkeypatch.setenv("NOTIFY_SOCKET", variable)
    origin_port, port = free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    edge = start_edge(
        ["--config", _config(tmp_path, port, origin_port), "--workers", "2"], tmp_path
    )
    try:
        pid, ready = manager.message()
        assert pid == edge.pid
        assert ready["READY"] == "1"
        assert ready["STATUS"] == f"2 workers serving on 127.0.0.1:{port}"
        # Ready means serving: a request gets through at once.
        assert request(port)[0] == 200

        edge.signal(signal.SIGHUP)
        pid, reloading = manager.message()
        assert pid == edge.pid and reloading["RELOADING"] == "1"
        usec = int(reloading["MONOTONIC_USEC"])
        # The supervisor's CLOCK_MONOTONIC, the same clock as this process's.
        assert 0 < usec <= time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        pid, reloaded = manager.message()
        assert pid == edge.pid and reloaded["READY"] == "1"
        assert reloaded["STATUS"].startswith("reloaded: 2 workers serving on ")

        # A reload that cannot be used: still READY, and the reason in STATUS.
        (tmp_path / "edge.toml").write_text("pool = \n")
        edge.signal(signal.SIGHUP)
        assert "RELOADING" in manager.message()[1]
        refused = manager.message()[1]
        assert refused["READY"] == "1"
        assert "not reloaded" in refused["STATUS"] and "Invalid value" in refused["STATUS"]

        edge.signal(signal.SIGTERM)
        pid, stopping = manager.message()
        assert pid == edge.pid
        assert stopping == {"STOPPING": "1", "STATUS": "SIGTERM: draining"}
        assert edge.wait() == 0
        # Nothing more: the workers never spoke to the manager.
        manager.sock.settimeout(0)
        with pytest.raises(BlockingIOError):
            manager.sock.recv(4096)
    finally:
        edge.stop()
        origin.stop()
        manager.close()
    assert f"supervisor pid {edge.pid} exits with status 0: stopped by SIGTERM" in edge.output()
    # Serving as root without --user is allowed, and said.
    assert ("serving as root: give --user" in edge.output()) == (os.geteuid() == 0)


def test_without_notify_socket_nothing_is_sent(tmp_path, monkeypatch):
    monkeypatch.delenv("NOTIFY_SOCKET", raising=False)
    from pellix.edge import notify

    assert notify.ready("serving") is False
    monkeypatch.setenv("NOTIFY_SOCKET", str(tmp_path / "nobody-listens"))
    assert notify.ready("serving") is False  # logged once, never raised


def test_one_process_without_supervisor_tells_ready(tmp_path, monkeypatch):
    manager = Manager(str(tmp_path / "notify"))
    monkeypatch.setenv("NOTIFY_SOCKET", str(tmp_path / "notify"))
    origin_port, port = free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    edge = start_edge(
        ["--listen", f"127.0.0.1:{port}", "--upstream", f"127.0.0.1:{origin_port}"], tmp_path
    )
    try:
        pid, ready = manager.message()
        assert pid == edge.pid
        assert ready == {"READY": "1", "STATUS": f"serving on 127.0.0.1:{port}"}
    finally:
        edge.stop()
        origin.stop()
        manager.close()


# ---- the supervisor's last line ------------------------------------------------------


@pytest.mark.parametrize(
    ("case", "status", "reason"),
    [
        ("signal", 0, "stopped by SIGTERM"),
        ("worker cannot start", 2, "worker 0 could not start (a configuration error)"),
        ("listener taken", 2, "cannot start: cannot listen on 127.0.0.1:"),
    ],
)
def test_supervisor_says_why_it_exits(tmp_path, monkeypatch, case, status, reason):
    manager = Manager(str(tmp_path / "notify"))
    monkeypatch.setenv("NOTIFY_SOCKET", str(tmp_path / "notify"))
    origin_port, port = free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    taken = socket.create_server(("127.0.0.1", port)) if case == "listener taken" else None
    extra = {}
    if case == "worker cannot start":
        # Good enough for the start (the file is there); the worker finds it unusable.
        (tmp_path / "bad.pem").write_text("not a certificate\n")
        extra = {"tls_cert": '"bad.pem"', "tls_key": '"bad.pem"'}
    log_file = tmp_path / "edge.log.file"
    extra["log_file"] = f'"{log_file.name}"'
    edge = start_edge(["--config", _config(tmp_path, port, origin_port, **extra)], tmp_path)
    try:
        if case == "signal":
            assert manager.message()[1]["READY"] == "1"
            edge.signal(signal.SIGTERM)
            assert manager.message()[1]["STOPPING"] == "1"
        else:
            # The manager hears why it stops, and never READY.
            told = manager.message()[1]
            assert told["STOPPING"] == "1" and reason in told["STATUS"], told
        assert edge.wait() == status
    finally:
        edge.stop()
        origin.stop()
        manager.close()
        if taken is not None:
            taken.close()
    last = log_file.read_text().splitlines()[-1]
    assert f"pellix-edge[{edge.pid}] supervisor pid {edge.pid} exits with status {status}" in last
    assert reason in last
    assert ("ERROR" if status else "INFO") in last


# ---- giving up root ----------------------------------------------------------------

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the switch of user needs root")


def _ids(pid: int) -> dict[str, list[int]]:
    """The real, effective, saved and file-system ids of a process, and its groups."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("Uid", "Gid", "Groups"):
            fields[name] = [int(part) for part in value.split()]
    return fields


def _low_port() -> int:
    """A port below 1024 that only root may bind, reserved (rig.processes) so
    that no other test of this machine binds it before the proxy does."""
    try:
        return reserve_port(600, 1024)
    except RuntimeError:
        pytest.skip("no free port below 1024")


NOBODY = (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)


@as_root
@pytest.mark.parametrize("supervised", [True, False])
def test_workers_serve_as_nobody_on_a_low_port_with_a_key_only_root_reads(tmp_path, supervised):
    cert, key = self_signed(tmp_path)
    key.chmod(0o600)
    assert key.stat().st_uid == 0
    origin_port = free_port()
    origin = start_origin(origin_port, tmp_path)
    port = _low_port()  # the proxy binds it, as root
    common = ["--user", "nobody", "--group", "nogroup", "--tls-cert", str(cert)]
    common += ["--tls-key", str(key)]
    if supervised:
        args = ["--config", _config(tmp_path, port, origin_port), *common]
    else:
        args = ["--listen", f"127.0.0.1:{port}", "--upstream", f"127.0.0.1:{origin_port}"]
        args += common
    edge = start_edge(args, tmp_path, port=port)
    try:
        context = ssl.create_default_context(cafile=str(cert))
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
        conn.request("GET", "/")
        response = conn.getresponse()
        assert response.status == 200
        response.read()
        conn.close()
        if supervised:
            (worker,) = re.findall(r"worker 0 started, pid (\d+)", edge.output())
            served_by = int(worker)
            # The supervisor keeps root, to bind and read the files again on a reload.
            assert _ids(edge.pid)["Uid"] == [0, 0, 0, 0]
        else:
            served_by = edge.pid
        ids = _ids(served_by)
        assert ids["Uid"] == [NOBODY[0]] * 4
        assert ids["Gid"] == [NOBODY[1]] * 4
        assert ids["Groups"] == []
        # The key is root's alone: the user the workers became cannot read it.
        as_nobody = subprocess.run(["cat", str(key)], user="nobody", capture_output=True)
        assert as_nobody.returncode != 0 and as_nobody.stdout == b""
    finally:
        edge.stop()
        origin.stop()
    assert "running as root" not in edge.output()


@pytest.mark.parametrize(
    ("flags", "message"),
    [
        (["--user", "no-such-user"], "user no-such-user: no such user"),
        (["--user", "nobody", "--group", "no-such-group"], "group no-such-group: no such group"),
        (["--user", "a b"], "user must be a user name or number"),
        (["--group=-x"], "group must be a group name or number"),
    ],
)
def test_unknown_user_or_group_is_refused(capsys, flags, message):
    assert cli.main(["--check", "--upstream", "127.0.0.1:9", *flags]) == 2
    assert capsys.readouterr().err == f"pellix-edge: error: {message}\n"


@pytest.mark.parametrize("user", ["nobody", str(NOBODY[0])])
def test_user_by_name_or_number(capsys, user):
    assert cli.main(["--check", "--upstream", "127.0.0.1:9", "--user", user]) == 0
    assert privileges.resolve(user, None) == NOBODY[:1] + (pwd.getpwnam("nobody").pw_gid,)
