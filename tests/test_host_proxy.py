"""pellix-edge as a process in front of real origins, with real clients.

One proxy in front of the demo origin and one in front of nginx serve the
module; the origin-restart case has processes of its own.
"""

from __future__ import annotations

import email.utils
import http.client
import json
import socket
import subprocess

import pytest

from rig.processes import (
    curl_available,
    free_port,
    nginx_available,
    request,
    start_edge,
    start_nginx,
    start_origin,
    wait_for,
    wait_refused,
)

POOL = 4


@pytest.fixture(scope="module", params=["native", "loop"])
def demo(request, tmp_path_factory):
    """(proxy port, origin port) with the demo origin behind the proxy, its
    sockets driven by the reactor (the default) or by the loop's transports."""
    tmp = tmp_path_factory.mktemp("demo")
    origin_port, edge_port = free_port(), free_port()
    origin = start_origin(origin_port, tmp)
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            str(POOL),
            "--max-body",
            "64K",
            "--via",
            "1.1 edge-test",
            "--io",
            request.param,
        ],
        tmp,
        port=edge_port,
    )
    yield edge_port, origin_port
    edge.stop()
    origin.stop()


class _chunks:
    """A body http.client sends chunked (an iterable without a length); it
    can be sent again, as each proxy of the demo fixture gets it."""

    def __init__(self, *parts: bytes) -> None:
        self.parts = parts

    def __iter__(self):
        return iter(self.parts)


@pytest.mark.parametrize(
    ("method", "path", "body", "headers", "expected"),
    [
        ("GET", "/", None, {}, b"hello from the pellix demo origin\n"),
        ("POST", "/echo", b"form=1&x=2", {"content-type": "text/plain"}, b"form=1&x=2"),
        ("PUT", "/echo", b"\x00\xff" * 5000, {}, b"\x00\xff" * 5000),
        ("DELETE", "/echo", None, {}, b""),
        # http.client sends an iterable body chunked.
        ("POST", "/echo", _chunks(b"chunked ", b"request ", b"body"), {}, b"chunked request body"),
        ("GET", "/chunked?n=3", None, {}, b"chunk 0\nchunk 1\nchunk 2\n"),
    ],
    ids=["get", "post", "put-binary", "delete", "chunked-request", "chunked-response"],
)
def test_exchanges(demo, method, path, body, headers, expected):
    status, _, received = request(demo[0], method, path, body, headers)
    assert (status, received) == (200, expected)


def test_head_has_no_body(demo):
    status, headers, body = request(demo[0], "HEAD", "/")
    assert (status, body) == (200, b"")
    assert headers["content-length"] == "34"


def test_forwarding_headers_reach_the_origin(demo):
    edge_port, origin_port = demo
    status, _, body = request(
        edge_port,
        "GET",
        "/headers",
        headers={"via": "1.0 client-gw", "x-forwarded-for": "203.0.113.9"},
    )
    seen = json.loads(body)
    fields = dict(seen["headers"])
    assert status == 200
    assert fields["host"] == f"127.0.0.1:{origin_port}"
    assert fields["via"] == "1.0 client-gw, 1.1 edge-test"
    assert fields["x-forwarded-for"] == "127.0.0.1"  # the client's own value is replaced
    assert fields["x-forwarded-proto"] == "http"


def test_max_body_flag_reaches_the_table(demo):
    assert request(demo[0], "POST", "/echo", b"x" * 65536)[0] == 200
    assert request(demo[0], "POST", "/echo", b"x" * 65537)[0] == 413


def test_keep_alive_reuses_both_sides(demo):
    conn = http.client.HTTPConnection("127.0.0.1", demo[0], timeout=10)
    origin_connections = set()
    try:
        for i in range(30):
            conn.request("POST", "/echo", body=str(i).encode())
            response = conn.getresponse()
            assert (response.status, response.read()) == (200, str(i).encode())
            origin_connections.add(response.getheader("x-origin-connection"))
            if i == 0:
                client_socket = conn.sock
            assert conn.sock is client_socket  # the client connection stayed open
    finally:
        conn.close()
    # Every exchange ran on a pre-warmed origin connection; none was opened for it.
    assert len(origin_connections) <= POOL


class _SharedStream:
    """Lets consecutive HTTPResponses read one buffered stream of a socket."""

    def __init__(self, sock: socket.socket) -> None:
        self.file = sock.makefile("rb")

    def makefile(self, mode: str):
        return self

    def close(self) -> None:  # a finished response closes its stream; keep it
        pass

    def __getattr__(self, name: str):
        return getattr(self.file, name)


def test_pipelined_requests_answer_in_order(demo):
    requests = (
        b"GET /slow?delay=0.2 HTTP/1.1\r\nhost: a\r\n\r\n"
        b"POST /echo HTTP/1.1\r\nhost: a\r\ncontent-length: 5\r\n\r\nfirst"
        b"POST /echo HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n"
        b"6\r\nsecond\r\n0\r\n\r\n"
        b"GET /chunked?n=2 HTTP/1.1\r\nhost: a\r\nconnection: close\r\n\r\n"
    )
    with socket.create_connection(("127.0.0.1", demo[0]), timeout=10) as sock:
        sock.sendall(requests)
        stream = _SharedStream(sock)
        bodies = []
        for _ in range(4):
            response = http.client.HTTPResponse(stream)  # type: ignore[arg-type]
            response.begin()
            assert response.status == 200
            bodies.append(response.read())
        assert stream.file.read(1) == b""  # closed after the request that asked for it
    assert bodies == [
        b"hello from the pellix demo origin\n",
        b"first",
        b"second",
        b"chunk 0\nchunk 1\n",
    ]


@pytest.mark.skipif(not curl_available(), reason="curl is not installed")
def test_curl(demo, tmp_path):
    url = f"http://127.0.0.1:{demo[0]}"
    payload = tmp_path / "payload.bin"
    payload.write_bytes(bytes(range(256)) * 200)
    result = subprocess.run(
        [
            "curl",
            "-sS",
            "-v",
            "--max-time",
            "10",
            f"{url}/",
            "--data-binary",
            f"@{payload}",
            f"{url}/echo",
            "-H",
            "transfer-encoding: chunked",
            "-o",
            str(tmp_path / "out1"),
            "-o",
            str(tmp_path / "out2"),
        ],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    # curl sent the second request on the first connection.
    assert "Re-using existing connection" in result.stderr or "Reusing" in result.stderr
    assert (tmp_path / "out2").read_bytes() == payload.read_bytes()


# ---- answers refused while the client is still sending ---------------------------

UPLOAD = 20 * 1024 * 1024


@pytest.fixture(scope="module", params=["asyncio", "uvloop"])
def refusing(request, demo, tmp_path_factory):
    """Port of a proxy with --max-body 1M on the given loop (lingering on by
    default), in front of the demo origin."""
    tmp = tmp_path_factory.mktemp(f"refusing-{request.param}")
    port = free_port()
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{demo[1]}",
            "--listen",
            f"127.0.0.1:{port}",
            "--pool",
            "1",
            "--max-body",
            "1M",
            "--loop",
            request.param,
        ],
        tmp,
        port=port,
    )
    yield port
    edge.stop()


def test_http_client_gets_413_for_a_large_upload(refusing):
    # http.client sends the whole body before it reads: without the lingering
    # close the proxy's close with unread input resets the connection first.
    for _ in range(3):
        status, fields, body = request(refusing, "POST", "/echo", b"x" * UPLOAD)
        date = fields.pop("date")  # pellix-edge dates its own answers
        assert (status, fields, body) == (413, {"content-length": "0", "connection": "close"}, b"")
        assert email.utils.parsedate_to_datetime(date).tzname() == "UTC"
    assert request(refusing, "POST", "/echo", b"small")[2] == b"small"


@pytest.mark.skipif(not curl_available(), reason="curl is not installed")
def test_curl_gets_413_for_a_large_upload(refusing, tmp_path):
    payload = tmp_path / "upload.bin"
    with open(payload, "wb") as stream:
        stream.truncate(UPLOAD)
    result = subprocess.run(
        [
            "curl",
            "-sS",
            "--max-time",
            "20",
            "-H",
            "Expect:",
            "--data-binary",
            f"@{payload}",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code}",
            f"http://127.0.0.1:{refusing}/echo",
        ],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert (result.returncode, result.stdout) == (0, "413"), result.stderr


# ---- nginx as the origin ---------------------------------------------------------


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    if not nginx_available():
        pytest.skip("nginx is not installed at /usr/sbin/nginx")
    tmp = tmp_path_factory.mktemp("nginx")
    origin_port, edge_port = free_port(), free_port()
    origin = start_nginx(origin_port, tmp)
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "2",
        ],
        tmp,
        port=edge_port,
    )
    yield edge_port, tmp
    edge.stop()
    origin.stop()


def test_nginx_static_files_and_posts(nginx):
    port, tmp = nginx
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for method, path, body, status, expected in [
            ("GET", "/index.html", None, 200, (tmp / "www" / "index.html").read_bytes()),
            ("GET", "/big.bin", None, 200, (tmp / "www" / "big.bin").read_bytes()),
            ("HEAD", "/big.bin", None, 200, b""),
            ("POST", "/post", b"a=1" * 1000, 200, b"posted\n"),
            ("GET", "/missing", None, 404, None),
            ("GET", "/hello", None, 200, b"hello from nginx\n"),
        ]:
            conn.request(method, path, body=body)
            response = conn.getresponse()
            data = response.read()
            assert response.status == status, path
            if expected is not None:
                assert data == expected, path
            assert not response.will_close
    finally:
        conn.close()


# ---- an origin that goes away and comes back ----------------------------------


def test_origin_restart_refills_the_pools(tmp_path):
    origin_port, edge_port, admin_port = free_port(), free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    edge = start_edge(
        [
            "--upstream",
            f"127.0.0.1:{origin_port}",
            "--listen",
            f"127.0.0.1:{edge_port}",
            "--pool",
            "3",
            "--reconnect-min",
            "0.05",
            "--reconnect-max",
            "0.3",
            "--admin",
            f"127.0.0.1:{admin_port}",
        ],
        tmp_path,
        port=edge_port,
    )

    def pool_open() -> int:
        stats = json.loads(request(admin_port, "GET", "/stats")[2])
        return stats["origins"][0]["open"], stats["connections"]

    try:
        assert request(edge_port)[0] == 200
        wait_for(lambda: pool_open() == (3, 3), what="a full pool")
        origin.stop()
        wait_refused(origin_port)
        wait_for(lambda: pool_open() == (0, 0), what="the pool to notice the origin left")
        status, headers, _ = request(edge_port)
        assert status == 502
        assert headers["proxy-status"] == "pellix-edge;error=destination_unavailable"
        # Connections younger than a second that served nothing count as
        # flaps, which back off before the first reconnect: that one fails.
        wait_for(
            lambda: (
                json.loads(request(admin_port, "GET", "/stats")[2])["origins"][0][
                    "connect_failures"
                ]
                > 0
            ),
            what="a failed reconnect",
        )
        origin = start_origin(origin_port, tmp_path, name="origin-again")
        wait_for(lambda: pool_open() == (3, 3), what="the pool to refill by itself")
        for _ in range(5):
            assert request(edge_port)[0] == 200
        assert edge.proc.poll() is None
        assert "Traceback" not in edge.output()
    finally:
        edge.stop()
        origin.stop()
