"""pellix-edge signals: reload on SIGHUP, --check, log file reopened on SIGUSR1."""

from __future__ import annotations

import json
import re
import signal
import socket
import threading
import time

import pytest

from pellix.edge import cli
from rig.processes import (
    KeepAliveLoad,
    free_port,
    request,
    start_edge,
    start_origin,
    wait_for,
    wait_listening,
)


@pytest.fixture
def origins(tmp_path):
    """Two demo origins; which one served a request shows in its host field."""
    ports = [free_port(), free_port()]
    processes = [start_origin(port, tmp_path, f"origin{i}") for i, port in enumerate(ports)]
    yield ports
    for process in processes:
        process.stop()


def _served_by(port: int, path: str = "/headers") -> tuple[str, dict[str, str]]:
    """The origin (host:port) that answered a request through the proxy, and its fields."""
    status, _, body = request(port, "GET", path)
    assert status == 200, body
    fields = dict(json.loads(body)["headers"])
    return fields["host"], fields


def _write(path, text: str) -> None:
    # A new file renamed into place, as editors and deployment tools do.
    scratch = path.with_suffix(".new")
    scratch.write_text(text)
    scratch.replace(path)


def _config_text(edge_port: int, origin: int, **extra: object) -> str:
    lines = [f'listen = "127.0.0.1:{edge_port}"', f'upstream = ["127.0.0.1:{origin}"]', "pool = 2"]
    lines += [f"{key} = {json.dumps(value)}" for key, value in extra.items()]
    return "\n".join(lines) + "\n"


def _count(text: str, pattern: str) -> int:
    return len(re.findall(pattern, text))


class _Load(KeepAliveLoad):
    """Keep-alive requests for /headers; `hosts` says which origin answered each."""

    def __init__(self, port: int) -> None:
        super().__init__(port, "/headers")

    @property
    def hosts(self) -> list[tuple[float, str]]:
        return [(at, dict(json.loads(body)["headers"])["host"]) for at, _, body in self.answers]

    @property
    def statuses(self) -> set[int]:
        return {status for _, status, _ in self.answers}


# ---- SIGHUP -------------------------------------------------------------------


@pytest.mark.parametrize(("workers", "loop"), [(1, "asyncio"), (2, "uvloop")])
def test_reload_under_load_changes_origins_without_a_failed_request(
    origins, tmp_path, workers, loop
):
    old, new = origins
    edge_port = free_port()
    path = tmp_path / "edge.toml"
    _write(path, _config_text(edge_port, old, workers=workers, loop=loop))
    edge = start_edge(["--config", str(path)], tmp_path, port=edge_port)
    try:
        wait_for(
            lambda: _count(edge.output(), r"listening on") == workers, what="every worker serving"
        )
        loads = [_Load(edge_port) for _ in range(4)]
        for load in loads:
            load.start()
        # An exchange in flight on an old worker when the reload comes.
        slow: list[object] = []
        slow_client = threading.Thread(
            target=lambda: slow.append(request(edge_port, "GET", "/slow?delay=1.5")[::2]),
            daemon=True,
        )
        time.sleep(1.0)
        slow_client.start()
        time.sleep(0.3)
        _write(path, _config_text(edge_port, new, workers=workers, loop=loop))
        edge.signal(signal.SIGHUP)
        wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
        reloaded = time.monotonic()
        wait_for(
            lambda: (
                _count(
                    edge.output(),
                    r"old worker \d+ \(pid \d+\) exited with "
                    r"status 0",
                )
                == workers
            ),
            what="the old workers to drain and exit",
        )
        time.sleep(1.0)
        for load in loads:
            load.stopped.set()
        for load in loads:
            load.join(timeout=15)
        slow_client.join(timeout=10)

        # Keep-alive clients of the old workers lose no request: their next
        # answer says close, or they are closed after a second of silence.
        assert [f for load in loads for f in load.failures] == []
        assert {s for load in loads for s in load.statuses} == {200}
        assert all(len(load.answers) > 3 * load.connections for load in loads)
        assert slow == [(200, b"hello from the pellix demo origin\n")]
        hosts = sorted(h for load in loads for h in load.hosts)
        assert len(hosts) > 50
        assert {host for _, host in hosts} == {f"127.0.0.1:{old}", f"127.0.0.1:{new}"}
        # Once the new workers serve, only the new origin answers new connections.
        assert {host for at, host in hosts if at > reloaded + 0.25} == {f"127.0.0.1:{new}"}
        assert _served_by(edge_port)[0] == f"127.0.0.1:{new}"
        output = edge.output()
        assert "Traceback" not in output and "ERROR" not in output
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
    finally:
        edge.stop()


def test_flags_keep_winning_over_the_file_on_reload(origins, tmp_path):
    old, new = origins
    edge_port = free_port()
    path = tmp_path / "edge.toml"
    _write(path, _config_text(edge_port, old, via="1.1 from-file"))
    edge = start_edge(["--config", str(path), "--via", "1.1 from-flag"], tmp_path, port=edge_port)
    try:
        _write(path, _config_text(edge_port, new, via="1.1 changed-file"))
        edge.signal(signal.SIGHUP)
        wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
        host, fields = _served_by(edge_port)
        assert host == f"127.0.0.1:{new}"
        assert fields["via"] == "1.1 from-flag"
    finally:
        edge.stop()


def test_reload_that_cannot_be_used_changes_nothing_and_says_why(origins, tmp_path):
    old, new = origins
    edge_port, admin_port = free_port(), free_port()
    path = tmp_path / "edge.toml"
    good = _config_text(edge_port, old, admin=admin_port)
    _write(path, good)
    edge = start_edge(["--config", str(path)], tmp_path, port=edge_port)
    taken = socket.create_server(("127.0.0.1", 0))
    try:
        wait_listening(admin_port)
        # The supervisor answers before its worker is up: a worker still starting
        # counts as unanswered, never as a quiet empty sum.
        first = json.loads(request(admin_port, "GET", "/stats")[2])
        assert len(first["workers"]) + first["workers_unanswered"] == 1
        pid = wait_for(
            lambda: [
                w["pid"] for w in json.loads(request(admin_port, "GET", "/stats")[2])["workers"]
            ],
            what="the worker",
        )[0]
        cases = [
            ("toml syntax", good + "pool = \n", "edge.toml:5: Invalid value"),
            ("bad value", good + 'policy = "fastest"\n', "unknown policy: fastest"),
            (
                "route mistakes",
                good + '[[route]]\nupstreams = ["127.0.0.1:1"]\n'
                '[[route]]\nhost = "*"\nupstreams = []\n',
                "edge.toml:7: route 2 (*): host '*': leave host out to match any host; "
                f"{path}:7: route 2 (*): names",
            ),
            ("no file", None, "No such file"),
            (
                "listener in use",
                _config_text(edge_port, new, admin=admin_port).replace(
                    f'listen = "127.0.0.1:{edge_port}"',
                    f'listen = ["127.0.0.1:{edge_port}", "127.0.0.1:{taken.getsockname()[1]}"]',
                ),
                "cannot listen on 127.0.0.1:",
            ),
            # Valid as a file; the supervisor cannot open the new admin port.
            (
                "admin in use",
                _config_text(edge_port, new, admin=taken.getsockname()[1]),
                f"cannot listen on admin 127.0.0.1:{taken.getsockname()[1]}",
            ),
        ]
        for number, (name, text, reason) in enumerate(cases, 1):
            if text is None:
                path.unlink()
            else:
                _write(path, text)
            edge.signal(signal.SIGHUP)
            lines = wait_for(
                lambda: [
                    line
                    for line in edge.output().splitlines()
                    if "configuration not reloaded" in line
                ][number - 1 :],  # noqa: B023 - polled in this turn
                what=f"the refusal of {name}",
            )
            assert len(lines) == 1 and reason in lines[0] and "ERROR" in lines[0], name
            assert _served_by(edge_port)[0] == f"127.0.0.1:{old}", name
        assert json.loads(request(admin_port, "GET", "/stats")[2])["workers"][0]["pid"] == pid
        assert "reloaded:" not in edge.output()
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
    finally:
        taken.close()
        edge.stop()


@pytest.mark.parametrize("workers", ["1", "2"])
def test_sighup_without_a_config_file_keeps_serving(origins, tmp_path, workers):
    edge_port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origins[0]}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--workers",
            workers,
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        wait_for(
            lambda: _count(edge.output(), "listening on") == int(workers),
            what="every worker serving",
        )
        edge.signal(signal.SIGHUP)
        wait_for(lambda: "nothing to reload" in edge.output(), what="the SIGHUP line")
        assert request(edge_port)[0] == 200
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
    finally:
        edge.stop()


# ---- --check ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "flags", "status", "message"),
    [
        ('upstream = "127.0.0.1:9000"\n', [], 0, "configuration ok"),
        ('upstream = "127.0.0.1:9000"\npolicy = "fastest"\n', [], 2, "unknown policy"),
        (
            'upstream = "127.0.0.1:9000"\npolicy = "fastest"\n',
            ["--policy", "ewma"],
            0,
            "configuration ok",
        ),
        ("pool = 2\n", [], 2, "no upstream given"),
        ("upstream = [\n", [], 2, "edge.toml:1: "),
        (
            'upstream = "127.0.0.1:9000"\ntls_cert = "x.pem"\ntls_key = "x.pem"\n',
            [],
            2,
            "cannot load the TLS certificate or key",
        ),
        (
            'upstream = "127.0.0.1:9000"\nlog_file = "no/such/dir/edge.log"\n',
            [],
            2,
            "cannot open log file",
        ),
        (None, ["--upstream", "127.0.0.1:9000"], 0, "configuration ok"),
    ],
)
def test_check_exits_0_or_2_with_one_line(tmp_path, capsys, text, flags, status, message):
    argv = ["--check", *flags]
    if text is not None:
        (tmp_path / "x.pem").write_text("not a certificate\n")
        (tmp_path / "edge.toml").write_text(text)
        argv += ["--config", str(tmp_path / "edge.toml")]
    assert cli.main(argv) == status
    captured = capsys.readouterr()
    output = captured.out if status == 0 else captured.err
    assert output.count("\n") == 1 and message in output, output
    assert (captured.err if status == 0 else captured.out) == ""


# ---- SIGUSR1 ------------------------------------------------------------------


@pytest.mark.parametrize("workers", ["1", "2"])
def test_sigusr1_reopens_the_log_file(origins, tmp_path, workers):
    edge_port = free_port()
    log_path = tmp_path / "edge.log"
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origins[0]}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--workers",
            workers,
            "--log-file",
            str(log_path),
            "--stats-interval",
            "0.1",
        ],
        tmp_path,
        port=edge_port,
    )
    try:
        wait_for(
            lambda: _count(log_path.read_text(), "listening on") == int(workers),
            what="every worker logging",
        )
        rotated = log_path.with_suffix(".log.1")
        log_path.rename(rotated)
        edge.signal(signal.SIGUSR1)
        processes = 1 + int(workers) if workers != "1" else 1
        wait_for(
            lambda: (
                log_path.exists() and _count(log_path.read_text(), "log file reopened") == processes
            ),
            what="every process writing to the new file",
        )
        # Once every process reopened, the rotated file gets no more lines.
        settled = rotated.read_text()
        time.sleep(0.5)
        assert rotated.read_text() == settled
        assert "stats " in log_path.read_text().split("log file reopened")[-1]
        assert "Traceback" not in edge.output()
    finally:
        edge.stop()


def test_a_sighup_sent_before_the_supervisor_is_ready_is_a_reload(origins, tmp_path):
    """A SIGHUP that reaches the supervisor before its handlers are in place
    (here: held by the mask it was started with, and sent before it even ran)
    is a reload once it serves, never the default action's end of the process."""
    old, new = origins
    edge_port = free_port()
    path = tmp_path / "edge.toml"
    _write(path, _config_text(edge_port, old))
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})
    try:
        edge = start_edge(["--config", str(path)], tmp_path, port=edge_port, wait=False)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    try:
        _write(path, _config_text(edge_port, new))
        edge.signal(signal.SIGHUP)  # pending in the child until it unblocks it
        wait_listening(edge_port, proc=edge.proc)
        wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
        host, _ = _served_by(edge_port)
        assert host == f"127.0.0.1:{new}"
        assert edge.proc.poll() is None
    finally:
        edge.stop()
