"""The client address behind a trusted proxy or a PROXY-protocol balancer,
and request ids, end to end: pellix-edge with --trusted-proxy or a proxy-protocol listener on
loopback, curl and raw sockets as clients, the demo origin showing what it
received, and the access log naming the client; on both io modes."""

from __future__ import annotations

import json
import socket
import subprocess

import pytest

from rig.processes import curl_available, start_logged_edge, wait_for

pytestmark = pytest.mark.skipif(not curl_available(), reason="curl is not installed")


@pytest.fixture(scope="module", params=["native", "loop"])
def edge(request, tmp_path_factory):
    """(proxy port, access log path) of a proxy trusting loopback peers."""
    tmp = tmp_path_factory.mktemp(f"realaddr-{request.param}")
    edge_port, log, process, origin = start_logged_edge(
        tmp,
        request.param,
        "--trusted-proxy",
        "127.0.0.0/8",
        "--trusted-proxy",
        "10.0.0.0/8",
        "--request-id",
        "--access-log-format",
        "json",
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


@pytest.mark.parametrize(
    ("sent", "kept"),
    [pytest.param("abc-123", True, id="kept"), pytest.param("a b", False, id="made")],
)
def test_request_id_to_the_origin_and_back(edge, sent, kept):
    port, _ = edge
    result = subprocess.run(
        [
            "curl",
            "-sS",
            "-i",
            "--max-time",
            "10",
            "-H",
            f"X-Request-Id: {sent}",
            f"http://127.0.0.1:{port}/headers",
        ],
        capture_output=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    returned = [
        line.split(b": ", 1)[1].decode()
        for line in head.split(b"\r\n")
        if line.lower().startswith(b"x-request-id:")
    ]
    assert len(returned) == 1
    assert dict(json.loads(body)["headers"])["x-request-id"] == returned[0]
    assert returned[0] == sent if kept else len(returned[0]) == 32


@pytest.fixture(scope="module", params=["native", "loop"])
def proxied(request, tmp_path_factory):
    """(proxy port, access log path) of a proxy whose listener takes a
    PROXY header before each connection's first request."""
    tmp = tmp_path_factory.mktemp(f"proxied-{request.param}")
    edge_port, log, process, origin = start_logged_edge(
        tmp, request.param, "--access-log-format", "json", listen=",proxy-protocol"
    )
    yield edge_port, log
    process.stop()
    origin.stop()


def test_curl_haproxy_protocol(proxied):
    port, log = proxied
    before = len(logged_clients(log))
    fields = curl(port, "--haproxy-protocol")
    assert fields["x-forwarded-for"] == "127.0.0.1"
    wait_for(lambda: len(logged_clients(log)) > before, what="the access line")


V2_INET4 = (
    b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c"
    + bytes([203, 0, 113, 9, 127, 0, 0, 1])
    + (4711).to_bytes(2, "big")
    + (80).to_bytes(2, "big")
)


@pytest.mark.parametrize(
    "header",
    [
        pytest.param(b"PROXY TCP4 203.0.113.9 127.0.0.1 4711 80\r\n", id="v1"),
        pytest.param(V2_INET4, id="v2"),
    ],
)
def test_header_names_the_client(proxied, header):
    port, log = proxied
    before = len(logged_clients(log))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(header + b"GET /headers HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    fields = dict(json.loads(body)["headers"])
    assert fields["x-forwarded-for"] == "203.0.113.9"
    wait_for(lambda: len(logged_clients(log)) > before, what="the access line")
    assert logged_clients(log)[before:] == ["203.0.113.9"]


def test_request_without_a_header_is_closed_unanswered(proxied):
    port, _ = proxied
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        assert sock.recv(65536) == b""
