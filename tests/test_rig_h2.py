"""The HTTP/2 client rig (rig.h2_client) against nginx with `http2` on, over
TLS (ALPN h2) and in cleartext with prior knowledge: requests read by their
framing, a body beyond the flow-control window, and raw frames answered the
way RFC 9113 says."""

from __future__ import annotations

import asyncio
import http.server
import threading

import pytest
from hyperframe.frame import PingFrame, SettingsFrame

from rig.h2_client import (
    PROTOCOL_ERROR,
    H2Client,
    NotH2,
    RawH2,
    data_frame,
    headers_frame,
    ping_frame,
    window_update_frame,
)
from rig.processes import (
    NGINX,
    NGINX_PROCESS,
    NGINX_TEMP_PATHS,
    Process,
    free_port,
    nginx_available,
    wait_listening,
)
from rig.tls import self_signed

pytestmark = pytest.mark.skipif(not nginx_available(), reason="nginx is not installed")

HELLO = b"hello from nginx\n"
BIG = bytes(range(256)) * 1024  # 256 KiB: four times the initial window
NGINX_H2_CONF = (
    NGINX_PROCESS
    + """http {{
    access_log off;
"""
    + NGINX_TEMP_PATHS
    + """    client_max_body_size 4m;
    client_body_buffer_size 4m;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    server {{
        listen 127.0.0.1:{tls} ssl http2;
        listen 127.0.0.1:{h2c} http2;
        listen 127.0.0.1:{h1} ssl;
        listen 127.0.0.1:{h1c};
        default_type text/plain;
        location = /hello {{ return 200 "{hello}"; }}
        location = /trailers {{
            add_trailer x-checksum "abc123" always;
            return 200 "{hello}";
        }}
        location = /big {{ alias {tmp}/big.bin; }}
        location = /echo {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
        }}
    }}
}}
"""
)


class Echo(http.server.BaseHTTPRequestHandler):
    """Answers a POST with its body and the length it read."""

    protocol_version = "HTTP/1.1"

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.send_header("x-seen-method", self.command)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args) -> None:
        pass


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    """nginx with h2 over TLS and h2c, and listeners without h2 (TLS and
    cleartext): their ports, by kind."""
    tmp = tmp_path_factory.mktemp("nginx-h2")
    cert, key = self_signed(tmp)
    (tmp / "big.bin").write_bytes(BIG)
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    serving = threading.Thread(target=origin.serve_forever, daemon=True)
    serving.start()
    ports = {"tls": free_port(), "h2c": free_port(), "h1": free_port(), "h1c": free_port()}
    conf = tmp / "nginx.conf"
    conf.write_text(
        NGINX_H2_CONF.format(
            tmp=tmp,
            cert=cert,
            key=key,
            origin=origin.server_address[1],
            hello=HELLO.decode().replace("\n", "\\n"),
            **ports,
        )
    )
    process = Process(
        [NGINX, "-c", str(conf), "-p", str(tmp), "-e", str(tmp / "nginx-error.log")],
        tmp / "nginx.log",
    )
    try:
        for port in ports.values():
            wait_listening(port, proc=process.proc)
        yield ports
    finally:
        process.stop()
        origin.shutdown()
        origin.server_close()
        serving.join(10)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


KINDS = pytest.mark.parametrize("kind", ["tls", "h2c"])


@KINDS
def test_gets_on_one_connection(nginx, kind):
    async def main():
        async with await H2Client.open(nginx[kind], tls=kind == "tls") as client:
            first = await client.request("GET", "/hello")
            second = await client.request("GET", "/hello", [("accept", "text/plain")])
            together = await asyncio.gather(*(client.request("GET", "/hello") for _ in range(8)))
            await client.ping()
            return [first, second, *together]

    responses = run(main())
    assert [r.stream_id for r in responses] == list(range(1, 21, 2))
    for r in responses:
        assert (r.status, r.body, r.ended, r.reset) == (200, HELLO, True, None)
        assert r.header("content-type") == b"text/plain"
        assert r.header("content-length") == str(len(HELLO)).encode()
        assert r.trailers == []


@KINDS
def test_response_trailers(nginx, kind):
    async def main():
        async with await H2Client.open(nginx[kind], tls=kind == "tls") as client:
            return await client.request("GET", "/trailers")

    response = run(main())
    assert (response.status, response.body, response.ended) == (200, HELLO, True)
    assert response.trailers == [(b"x-checksum", b"abc123")]


@pytest.mark.parametrize(
    "kind, body",
    [
        ("tls", b"a=1&b=2"),
        ("h2c", b"a=1&b=2"),
        # Beyond the initial 65,535-byte windows: sent as the server grants more.
        ("tls", bytes(range(256)) * 4096),
        ("h2c", bytes(range(251)) * 1000),
    ],
    ids=["tls-small", "h2c-small", "tls-1mib", "h2c-251k"],
)
def test_post_with_a_body(nginx, kind, body):
    async def main():
        async with await H2Client.open(nginx[kind], tls=kind == "tls") as client:
            headers = [("content-type", "application/octet-stream")]
            return await client.request("POST", "/echo", headers, body)

    response = run(main())
    assert (response.status, response.ended) == (200, True)
    assert response.header("x-seen-method") == b"POST"
    assert response.header("content-length") == str(len(body)).encode()
    assert response.body == body


@KINDS
def test_an_early_answer_ends_the_upload(nginx, kind):
    """A body over nginx's client_max_body_size (4m) is answered 413: the
    request returns that answer and the connection serves on."""

    async def main():
        async with await H2Client.open(nginx[kind], tls=kind == "tls") as client:
            refused = await client.request("POST", "/echo", body=bytes(5 << 20))
            return refused, await client.request("GET", "/hello")

    refused, after = run(main())
    assert (refused.status, refused.ended) == (413, True)
    assert (after.status, after.body) == (200, HELLO)


@pytest.mark.parametrize("client", [H2Client, RawH2])
@pytest.mark.parametrize("kind", ["h1", "h1c"])
def test_a_listener_without_h2_is_refused(nginx, client, kind):
    """Over TLS nginx refuses ALPN h2; in cleartext it answers the preface in
    HTTP/1.1."""

    async def main():
        async with await client.open(nginx[kind], tls=kind == "h1") as opened:
            if isinstance(opened, H2Client):
                await opened.ping()
            else:
                await opened.read_frame()

    with pytest.raises(NotH2):
        run(main())


@KINDS
@pytest.mark.parametrize(
    "flood, kind_of_ack, want",
    [
        # 20 SETTINGS and the preface's own, each acknowledged.
        (RawH2.settings_flood(20), SettingsFrame, [b""] * 21),
        # Each PING answered with its own payload, in order.
        (RawH2.ping_flood(20), PingFrame, [i.to_bytes(8, "big") for i in range(20)]),
    ],
    ids=["settings", "ping"],
)
def test_raw_frames_are_acknowledged(nginx, kind, flood, kind_of_ack, want):
    last = b"last!!!!"

    def is_last(frame):
        return isinstance(frame, PingFrame) and frame.opaque_data == last

    async def main():
        async with await RawH2.open(nginx[kind], tls=kind == "tls") as raw:
            assert await raw.send(*flood, ping_frame(last))
            frames = await raw.read_until(is_last)
            return frames

    frames = run(main())
    assert is_last(frames[-1]) and "ACK" in frames[-1].flags
    acks = [f for f in frames[:-1] if isinstance(f, kind_of_ack) and "ACK" in f.flags]
    assert [getattr(f, "opaque_data", b"") for f in acks] == want


@KINDS
def test_raw_body_and_window_updates(nginx, kind):
    """A request body in DATA frames echoed back, and a response four times the
    initial window read by granting each DATA frame's bytes back."""
    body = bytes(range(200)) * 300  # 60,000 bytes: within the server's window

    def end_of(stream_id):
        return lambda f: f.stream_id == stream_id and "END_STREAM" in f.flags

    async def main():
        async with await RawH2.open(nginx[kind], tls=kind == "tls") as raw:
            head = raw.request_block("POST", "/echo", headers=[("content-length", str(len(body)))])
            pieces = [body[i : i + 16384] for i in range(0, len(body), 16384)]
            frames = [headers_frame(1, head, end_stream=False)]
            last = len(pieces) - 1
            frames += [data_frame(1, p, end_stream=i == last) for i, p in enumerate(pieces)]
            assert await raw.send(*frames)
            echoed = await raw.read_until(end_of(1))
            assert await raw.send(headers_frame(3, raw.request_block("GET", "/big")))
            big = bytearray()
            while (frame := await raw.read_frame()) is not None:
                if frame.stream_id == 3 and frame.type == 0:
                    big += frame.data
                    if frame.data:
                        length = len(frame.data)
                        await raw.send(
                            window_update_frame(3, length), window_update_frame(0, length)
                        )
                if end_of(3)(frame):
                    break
            return echoed, raw.status(1), raw.status(3), bytes(big)

    echoed, echo_status, big_status, big = run(main())
    assert echo_status == 200
    assert b"".join(f.data for f in echoed if f.type == 0) == body
    assert (big_status, len(big), big) == (200, len(BIG), BIG)


@KINDS
def test_raw_cancelled_requests_leave_the_connection_serving(nginx, kind):
    async def main():
        async with await RawH2.open(nginx[kind], tls=kind == "tls") as raw:
            burst = raw.rst_burst(20)
            final = headers_frame(41, raw.request_block("GET", "/hello"))
            assert await raw.send(*burst, final)
            await raw.read_until(lambda f: f.stream_id == 41 and "END_STREAM" in f.flags)
            return raw.status(41), raw.goaway()

    assert run(main()) == (200, None)


@KINDS
def test_raw_frame_inside_an_open_header_block_is_a_protocol_error(nginx, kind):
    async def main():
        async with await RawH2.open(nginx[kind], tls=kind == "tls") as raw:
            assert await raw.send(*raw.continuation_flood(1, 3), ping_frame())
            await raw.read_to_close()
            return raw.goaway(), raw.closed

    goaway, closed = run(main())
    assert goaway is not None and goaway.error_code == PROTOCOL_ERROR
    assert closed
