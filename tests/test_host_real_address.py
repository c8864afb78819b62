"""The client address behind a trusted proxy, end to end: pellix-edge with
--trusted-proxy on loopback, curl as the client, the demo origin showing what
it received, and the access log naming the client; on both io modes."""

from __future__ import annotations

import json
import subprocess

import pytest

from rig.processes import curl_available, free_port, start_edge, start_origin, wait_for

pytestmark = pytest.mark.skipif(not curl_available(), reason="curl is not installed")


@pytest.fixture(scope="module", params=["native", "loop"])
def edge(request, tmp_path_factory):
    """(proxy port, access log path) of a proxy trusting loopback peers."""
    tmp = tmp_path_factory.mktemp(f"realaddr-{request.param}")
    origin_port, edge_port = free_port(), free_port()
    origin = start_origin(origin_port, tmp)
    log = tmp / "access.log"
    process = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "1",
            "--trusted-proxy",
            "127.0.0.0/8",
            "--trusted-proxy",
            "10.0.0.0/8",
            "--access-log",
            str(log),
            "--access-log-format",
            "json",
            "--io",
            request.param,
        ],
        tmp,
        port=edge_port,
    )
    yield edge_port, log
    process.stop()
    origin.stop()


def curl(port: int, *args: str) -> dict[str, str]:
    """The header fields the origin received for a GET /headers by curl."""
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "10", *args, f"http://127.0.0.1:{port}/headers"],
        capture_output=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    return dict(json.loads(result.stdout)["headers"])


def logged_clients(log) -> list[str]:
    text = log.read_text() if log.exists() else ""
    return [json.loads(line)["client"] for line in text.splitlines()]


@pytest.mark.parametrize(
    ("sent", "xff", "client"),
    [
        pytest.param(None, "127.0.0.1", "127.0.0.1", id="no-chain"),
        pytest.param("203.0.113.5", "203.0.113.5, 127.0.0.1", "203.0.113.5", id="one"),
        pytest.param(
            "198.51.100.1, 203.0.113.5, 10.1.1.1",
            "198.51.100.1, 203.0.113.5, 10.1.1.1, 127.0.0.1",
            "203.0.113.5",
            id="trusted-skipped",
        ),
        pytest.param("203.0.113.5, unknown", "127.0.0.1", "127.0.0.1", id="malformed"),
    ],
)
def test_client_behind_a_trusted_peer(edge, sent, xff, client):
    port, log = edge
    before = len(logged_clients(log))
    fields = curl(port, *(["-H", f"X-Forwarded-For: {sent}"] if sent else []))
    assert fields["x-forwarded-for"] == xff
    assert fields["forwarded"].startswith(f'for="{client}"; ')
    wait_for(lambda: len(logged_clients(log)) > before, what="the access line")
    assert logged_clients(log)[before:] == [client]
