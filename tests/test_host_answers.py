"""pellix-edge's answers: the Date field, error pages and added response
fields (and added request fields), from the config file and the flags to a
running proxy."""

from __future__ import annotations

import email.utils
import http.client
import signal
import time

import pytest

from pellix.edge import cli
from pellix.edge.config import Config, ConfigError, table_arguments
from rig.processes import free_port, start_edge, start_origin, wait_for

UP = ["127.0.0.1:1"]
HSTS = "max-age=63072000"


def _exchange(port: int, method: str, path: str) -> tuple[int, list[tuple[str, str]], bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, [(k.lower(), v) for k, v in response.getheaders()], response.read()
    finally:
        conn.close()


def test_the_host_turns_the_date_on_and_the_rest_stays_off():
    arguments = table_arguments(Config(upstreams=UP))
    assert arguments["date_header"] is True and arguments["add_response_headers_always"] is False
    assert "error_pages" not in arguments and "add_response_headers" not in arguments
    assert "add_request_headers" not in arguments
    off = cli.build_config(cli.build_parser().parse_args(["--upstream", UP[0], "--no-date-header"]))
    assert table_arguments(off)["date_header"] is False


def test_flags_and_file_give_the_same_settings(tmp_path):
    page = tmp_path / "502.html"
    page.write_bytes(b"<h1>down</h1>\n")
    (tmp_path / "edge.toml").write_text(
        'upstream = ["127.0.0.1:1"]\n'
        'add_response_headers = { "Strict-Transport-Security" = "max-age=63072000", '
        '"X-Content-Type-Options" = "nosniff" }\n'
        "add_response_headers_always = true\n"
        'add_request_headers = { "X-Edge" = "eu 1" }\n'
        '[error_pages]\n502 = "502.html"\n'
    )
    from_file = cli.build_config(
        cli.build_parser().parse_args(["--config", str(tmp_path / "edge.toml")])
    )
    from_flags = cli.build_config(
        cli.build_parser().parse_args(
            [
                "--upstream",
                UP[0],
                "--add-response-header",
                f"Strict-Transport-Security: {HSTS}",
                "--add-response-header",
                "X-Content-Type-Options:nosniff",
                "--add-response-headers-always",
                "--add-request-header",
                "X-Edge: eu 1",
                "--error-page",
                f"502={page}",
            ]
        )
    )
    assert from_file == from_flags
    arguments = table_arguments(from_file)
    assert arguments["add_response_headers"] == [
        (b"Strict-Transport-Security", HSTS.encode()),
        (b"X-Content-Type-Options", b"nosniff"),
    ]
    assert arguments["error_pages"] == {502: (b"text/html; charset=utf-8", b"<h1>down</h1>\n")}
    assert arguments["add_request_headers"] == [(b"X-Edge", b"eu 1")]


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"add_response_headers": {"Content-Length": "1"}}, "Content-Length is written by"),
        ({"add_response_headers": {"Connection": "close"}}, "Connection is written by"),
        ({"add_response_headers": {"proxy_status": "x"}}, "proxy_status is written by"),
        ({"add_response_headers": {"Date": "x"}}, "Date is written by"),
        ({"add_response_headers": {"x-a": "1\r\nset-cookie: a"}}, "no CR, LF, NUL"),
        ({"add_response_headers": {"x-a": "1\x00"}}, "no CR, LF, NUL"),
        ({"add_response_headers": {"x-a": " 1"}}, "must not start or end with a space"),
        ({"add_response_headers": {"x a": "1"}}, "'x a' is not a field name"),
        ({"add_response_headers": "x-a: 1"}, "must be a table of field names and values"),
        ({"error_pages": {401: "p.html"}}, "401 is not a status the proxy answers with"),
        ({"error_pages": {"x": "p.html"}}, "'x' is not a status the proxy answers with"),
        ({"error_pages": {502: 5}}, "the page of 502 must be a path"),
        ({"add_request_headers": {"Host": "a"}}, "host is the proxy's own"),
        ({"add_request_headers": {"Content-Length": "1"}}, "Content-Length is managed"),
        ({"add_request_headers": {"X-Forwarded-For": "1"}}, "X-Forwarded-For is managed"),
        ({"add_request_headers": {"x-a": "1\r\nx-b: 2"}}, "must be visible ASCII"),
        ({"add_request_headers": {"x-a": " 1"}}, "must not start or end with a space"),
        ({"add_request_headers": [("x-a", "1"), ("X-A", "2")]}, "X-A is given twice"),
        ({"add_request_headers": "x-a: 1"}, "must be a table of field names and values"),
    ],
)
def test_refused_settings(settings, message):
    with pytest.raises(ConfigError, match=message):
        Config(upstreams=UP, **settings)


@pytest.mark.parametrize(
    ("content", "value", "message"),
    [
        (b"x" * 65537, "502={page}", "is larger than 64K"),
        (None, "502={page}", "big.html: No such file or directory"),
        (None, "502", "expected STATUS=FILE"),
    ],
    ids=["too large", "missing", "no file"],
)
def test_check_refuses_a_page_it_cannot_use(tmp_path, capsys, content, value, message):
    page = tmp_path / "big.html"
    if content is not None:
        page.write_bytes(content)
    flag = value.format(page=page)
    assert cli.main(["--check", "--upstream", UP[0], "--error-page", flag]) == 2
    assert message in capsys.readouterr().err


def test_a_page_of_the_limit_is_taken(tmp_path):
    page = tmp_path / "full.txt"
    page.write_bytes(b"x" * 65536)
    arguments = table_arguments(Config(upstreams=UP, error_pages={503: page}))
    assert arguments["error_pages"] == {503: (b"text/plain; charset=utf-8", b"x" * 65536)}


@pytest.fixture
def proxy(tmp_path):
    """A proxy whose /down route has no origin, with a page for its 502,
    added fields on every answer and one route's own; and its config file."""
    origin_port, edge_port, dead = free_port(), free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    page = tmp_path / "502.html"
    page.write_bytes(b"<h1>down</h1>\n")
    path = tmp_path / "edge.toml"
    path.write_text(
        f'listen = "127.0.0.1:{edge_port}"\n'
        f'upstream = ["127.0.0.1:{origin_port}", "127.0.0.1:{dead}"]\n'
        "pool = 1\n"
        f'add_response_headers = {{ "Strict-Transport-Security" = "{HSTS}" }}\n'
        "add_response_headers_always = true\n"
        '[error_pages]\n502 = "502.html"\n'
        f'[[route]]\npath = "/down"\nupstreams = ["127.0.0.1:{dead}"]\n'
        f'[[route]]\nupstreams = ["127.0.0.1:{origin_port}"]\n'
        'add_response_headers = { "X-Served-By" = "app" }\n'
    )
    edge = start_edge(["--config", str(path)], tmp_path, port=edge_port)
    yield edge, edge_port, page
    edge.stop()
    origin.stop()


def test_a_running_proxy_adds_its_fields_and_its_page(proxy):
    edge, port, page = proxy
    before = int(time.time())
    status, fields, body = _exchange(port, "GET", "/")
    assert (status, body) == (200, b"hello from the pellix demo origin\n")
    # The origin's fields, then the top-level field, then the route's.
    names = [name for name, _ in fields]
    assert names[-2:] == ["strict-transport-security", "x-served-by"]
    assert fields[-2:] == [("strict-transport-security", HSTS), ("x-served-by", "app")]

    status, fields, body = _exchange(port, "GET", "/down")
    assert (status, body) == (502, b"<h1>down</h1>\n")
    got = dict(fields)
    assert got["content-type"] == "text/html; charset=utf-8" and got["content-length"] == "14"
    assert got["strict-transport-security"] == HSTS and "x-served-by" not in got
    assert got["proxy-status"].endswith(";error=destination_unavailable")
    assert before <= email.utils.parsedate_to_datetime(got["date"]).timestamp() <= time.time()

    status, fields, body = _exchange(port, "HEAD", "/down")
    assert (status, dict(fields)["content-length"], body) == (502, "14", b"")


def test_a_reload_reads_the_page_again(proxy):
    edge, port, page = proxy
    assert _exchange(port, "GET", "/down")[2] == b"<h1>down</h1>\n"
    page.write_bytes(b"<h1>still down</h1>\n")
    edge.signal(signal.SIGHUP)
    wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
    wait_for(lambda: _exchange(port, "GET", "/down")[2] == b"<h1>still down</h1>\n", what="page")
