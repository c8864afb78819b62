"""The access log's chosen fields end to end: pellix-edge with
--access-log-fields on loopback, curl as the client, the lines read back
from the access log file, in both formats and both io modes; and the
default line unchanged without the flag."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from rig.processes import curl_available, env, start_logged_edge, wait_for
from rig.tls import self_signed

pytestmark = pytest.mark.skipif(not curl_available(), reason="curl is not installed")

FIELDS = "host,user_agent,referer,request_id,first_byte,worker,status,route"
DEFAULT_KEYS = [
    "time",
    "client",
    "method",
    "target",
    "protocol",
    "status",
    "sent",
    "received",
    "duration",
    "origin",
    "error",
    "ending",
    "route",
]


@pytest.fixture(scope="module", params=["native", "loop"])
def edges(request, tmp_path_factory):
    """{format: (port, log)} of proxies with the chosen fields, and one of
    the default line; a request id setting on the JSON one."""
    started = {}
    for name, extra in [
        ("json", ["--access-log-format", "json", "--access-log-fields", FIELDS, "--request-id"]),
        ("text", ["--access-log-format", "text", "--access-log-fields", FIELDS]),
        ("default", ["--access-log-format", "json"]),
    ]:
        tmp = tmp_path_factory.mktemp(f"fields-{name}-{request.param}")
        started[name] = start_logged_edge(tmp, request.param, *extra)
    yield {name: (port, log) for name, (port, log, _, _) in started.items()}
    for _, _, process, origin in started.values():
        process.stop()
        origin.stop()


def curl(port: int, *args: str) -> dict[str, str]:
    """The response head fields of a GET /headers by curl."""
    result = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", "10", *args, f"http://127.0.0.1:{port}/headers"],
        capture_output=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    head = result.stdout.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")[1:]
    return {k.lower(): v for k, _, v in (line.partition(": ") for line in head)}


def lines(log) -> list[str]:
    return log.read_text().splitlines() if log.exists() else []


def next_line(log, before: int) -> str:
    wait_for(lambda: len(lines(log)) > before, what="the access line")
    got = lines(log)[before:]
    assert len(got) == 1
    return got[0]


LONG_AGENT = "a" * 300

# (curl arguments, host, user agent, referer, the client's x-request-id)
CASES = [
    pytest.param(
        [
            "-H",
            "Host: example.test",
            "-A",
            "probe/1",
            "-e",
            "http://r.test/p",
            "-H",
            "X-Request-Id: abc-1",
        ],
        "example.test",
        "probe/1",
        "http://r.test/p",
        "abc-1",
        id="all-given",
    ),
    pytest.param(["-A", ""], None, None, None, None, id="none-given"),
    pytest.param(
        ["-A", 'quote " and \\ back', "-H", "Host: h.test"],
        "h.test",
        "quote \\x22 and \\x5C back",
        None,
        None,
        id="escaped",
    ),
    pytest.param(["-A", LONG_AGENT], None, "a" * 160, None, None, id="cut"),
]


@pytest.mark.parametrize(("args", "host", "agent", "referer", "rid"), CASES)
def test_json_fields(edges, args, host, agent, referer, rid):
    port, log = edges["json"]
    before = len(lines(log))
    returned = curl(port, *args)
    record = json.loads(next_line(log, before))
    assert list(record) == FIELDS.split(",")
    own_port = str(port)
    assert record["host"] == (host or f"127.0.0.1:{own_port}")
    assert record["user_agent"] == agent
    assert record["referer"] == referer
    # With --request-id: the id the proxy kept or made, as the client got it back.
    assert record["request_id"] == returned["x-request-id"]
    if rid is not None:
        assert record["request_id"] == rid
    assert isinstance(record["first_byte"], float) and record["first_byte"] >= 0.0
    assert (record["worker"], record["status"], record["route"]) == ("0", 200, "-")


@pytest.mark.parametrize(("args", "host", "agent", "referer", "rid"), CASES)
def test_text_fields(edges, args, host, agent, referer, rid):
    port, log = edges["text"]
    before = len(lines(log))
    curl(port, *args)
    line = next_line(log, before)
    quoted = " ".join(f'"{v}"' for v in (host or f"127.0.0.1:{port}", agent or "-", referer or "-"))
    assert line.startswith(quoted + " " + (rid or "-") + " "), line
    first_byte, worker, status, route = line[len(quoted) + len(rid or "-") + 2 :].split(" ")
    assert float(first_byte) >= 0.0 and len(first_byte.split(".")[1]) == 3
    assert (worker, status, route) == ("0", "200", "-")


def test_the_default_line_is_unchanged(edges):
    port, log = edges["default"]
    before = len(lines(log))
    curl(port, "-A", "probe/1", "-e", "http://r.test/")
    record = json.loads(next_line(log, before))
    assert list(record) == DEFAULT_KEYS
    assert "probe" not in json.dumps(record)


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("host,bogus", "unknown field 'bogus'"),
        ("tls_version", "unknown field 'tls_version'"),
        ("host,host", "listed twice"),
    ],
)
def test_unknown_fields_are_refused_by_check(tmp_path, value, message):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pellix.edge",
            "--upstream",
            "127.0.0.1:9",
            "--access-log-fields",
            value,
            "--check",
        ],
        capture_output=True,
        text=True,
        timeout=30,
        env=env(),
    )
    assert result.returncode != 0
    assert message in result.stderr


def test_an_exchange_keeps_none_of_the_last_ones_texts(edges):
    """Two requests on one kept-alive connection by http.client: the second,
    without User-Agent, Referer or id, logs none of the first's."""
    import http.client

    port, log = edges["json"]
    before = len(lines(log))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    sent = [
        {"User-Agent": "first/1", "Referer": "http://r.test/", "X-Request-Id": "first-id"},
        {},
    ]
    for headers in sent:
        connection.request("GET", "/headers", headers=headers)
        response = connection.getresponse()
        assert response.status == 200
        response.read()
    connection.close()
    wait_for(lambda: len(lines(log)) >= before + 2, what="the access lines")
    first, second = (json.loads(line) for line in lines(log)[before:])
    assert (first["user_agent"], first["referer"], first["request_id"]) == (
        "first/1",
        "http://r.test/",
        "first-id",
    )
    assert (second["user_agent"], second["referer"]) == (None, None)
    assert second["request_id"] not in (None, "first-id") and len(second["request_id"]) == 32
    assert first["host"] == second["host"] == f"127.0.0.1:{port}"


@pytest.fixture(scope="module", params=["native", "loop"])
def tls_edge(request, tmp_path_factory):
    """(port, log, certificate) of a TLS proxy logging tls and connect_time
    as JSON, its one pooled origin connection opened at start."""
    tmp = tmp_path_factory.mktemp(f"fields-tls-{request.param}")
    cert, key = self_signed(tmp)
    fields = ["--access-log-format", "json", "--access-log-fields", "tls,connect_time,status"]
    port, log, process, origin = start_logged_edge(
        tmp, request.param, *fields, "--tls-cert", str(cert), "--tls-key", str(key)
    )
    yield port, log, cert
    process.stop()
    origin.stop()


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_tls_version_and_connect_time(tls_edge, version):
    """curl, one connection, two requests: both lines name the connection's
    TLS version; the pooled origin connection's connect counts toward the
    first exchange over it only."""
    port, log, cert = tls_edge
    before = len(lines(log))
    url = f"https://127.0.0.1:{port}/headers"
    result = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-o", "/dev/null", "--cacert", str(cert)]
        + [f"--tlsv{version}", "--tls-max", version, "--max-time", "10", url, url],
        capture_output=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    wait_for(lambda: len(lines(log)) >= before + 2, what="the access lines")
    records = [json.loads(line) for line in lines(log)[before:]]
    assert [r["tls"] for r in records] == [f"TLSv{version}"] * 2
    assert [r["status"] for r in records] == [200, 200]
    # One pooled connection serves every request: only the very first
    # exchange of the module shows its connect.
    times = [r["connect_time"] for r in records]
    assert all(isinstance(t, float) and t >= 0.0 for t in times)
    assert times[1] == 0.0
    if before == 0:
        assert times[0] > 0.0


def test_plain_tcp_logs_no_tls_version(tmp_path):
    fields = ["--access-log-format", "text", "--access-log-fields", "status,tls,connect_time"]
    port, log, process, origin = start_logged_edge(tmp_path, "native", *fields)
    try:
        curl(port)
        status, tls, connect_time = next_line(log, 0).split(" ")
        assert (status, tls) == ("200", "-")
        assert float(connect_time) >= 0.0 and len(connect_time.split(".")[1]) == 3
    finally:
        process.stop()
        origin.stop()
