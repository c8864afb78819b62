"""Hostile and malformed input, as data: what a client or an origin sends,
what must come of it, and the rule that decides it.

Request cases are sent by one client over loopback; the origin behind the
proxy parses whatever reaches it with h11. Outcomes:
- Refused(status, token): exactly that error response, the connection closed,
  and nothing at all reached the origin;
- Forwarded(bodies, fields): one forwarded request per body, in order, each
  framed by a single content-length (or none when empty) and no
  transfer-encoding, carrying exactly the listed values of the listed fields;
  the client gets one answer per request;
- Pending(): no terminator yet: no answer, nothing forwarded, still open.

Response cases are sent by the origin for one plain GET. Outcomes:
- Relayed(bytes, reused): the client gets exactly these bytes; the origin
  connection goes back to the pool, or (reused False) is closed after it;
- BadGateway(relayed_first): 502 with "http_protocol_error" after whatever
  interim heads were already relayed, nothing of the bad head, at once;
- CutOff(prefix): the client gets at most the relayed head and part of the
  body, then the connection is reset (never a clean close, which could pass
  for the end of the body), without an error response.
"""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Refused:
    status: int | tuple[int, ...]  # a tuple where the receive split decides
    token: str | None = None


@dataclasses.dataclass(frozen=True)
class Forwarded:
    bodies: tuple[bytes, ...] = (b"",)
    # Fields of every forwarded request as the origin reads them (h11
    # lowercases names): each name with the exact list of its values; an
    # empty list means the field did not arrive at all.
    fields: tuple[tuple[bytes, tuple[bytes, ...]], ...] = ()


@dataclasses.dataclass(frozen=True)
class Pending:
    pass


@dataclasses.dataclass(frozen=True)
class Relayed:
    client_gets: bytes
    reused: bool = True


@dataclasses.dataclass(frozen=True)
class BadGateway:
    relayed_first: bytes = b""  # interim heads relayed before the failure


@dataclasses.dataclass(frozen=True)
class CutOff:
    prefix: bytes


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    data: bytes
    outcome: object
    rule: str
    client_host: str = "127.0.0.1"  # the address the client connects from (and to)


def req(*lines: bytes, body: bytes = b"", line: bytes = b"POST / HTTP/1.1") -> bytes:
    return b"\r\n".join((line, *lines)) + b"\r\n\r\n" + body


H = b"Host: a"
TE = b"Transfer-Encoding: chunked"
CHUNKED_5 = b"5\r\nhello\r\n0\r\n\r\n"

# Rule names used below.
R_TE_CL = "transfer-encoding together with content-length is refused (400): no framing guesswork"
R_TE_ONLY_CHUNKED = "a transfer-encoding other than exactly 'chunked' (any case) is refused (501)"
R_CL_ONE = "at most one content-length field, even with equal values (400)"
R_CL_DIGITS = "content-length is 1 to 18 decimal digits, nothing else (400)"
R_NAME_TOKEN = "a field name is a non-empty token; whitespace before the colon fails it (400)"
R_VALUE_BYTES = "field values hold only HTAB, SP, 0x21-0x7E and 0x80-0xFF (400)"
R_LINE_CRLF = "every line ends in CR LF; a bare CR is no line end (400)"
R_REQLINE_CRLF = "the byte after the request line's CR must be LF (400)"
R_OBS_FOLD = "obsolete line folding (a line starting with SP or HTAB) is refused (400)"
R_REQUEST_LINE = (
    "request line: token method, one SP, origin-form target, one SP, HTTP/1.0 or HTTP/1.1"
)
R_TARGET_BYTES = "target bytes exclude controls, SP, DEL and '#'; 0x80-0xFF pass unchanged"
R_HOST = "exactly one host field in HTTP/1.1, at most one in HTTP/1.0 (400)"
R_TERMINATOR = "a head ends only at CR LF CR LF"
R_BARE_LF = "a LF without its CR never ends a head line: refused as soon as it arrives, not at a time-out (400)"
R_UNDERSCORE = (
    "a field whose name, '_' read as '-', is a framing, hop-by-hop or forwarding field is dropped: "
    "CGI-style origins read both spellings as one variable"
)
R_FORWARDED_FOR = "forwarded: for= quotes the client; an IPv6 client in brackets (RFC 7239 section 6), x-forwarded-for bare"
R_CHUNK_SIZE = "chunk size: hex digits, at most 2^59 - 1, any number of leading zeros (400)"
R_CHUNK_EXT = (
    "chunk extensions follow the chunk-ext grammar; bare whitespace or ';' is refused (400)"
)
R_CHUNK_LINE = (
    "chunk-size line: LF at most 8192 bytes after its start (400), 8192 bytes without LF (413)"
)
R_CHUNK_END = "chunk data is followed by exactly CR LF (400)"
R_TRAILERS = (
    "trailer section: at most 128 lines (413) and 65536 bytes (400/413); dropped, never forwarded"
)
R_DECHUNK = "a chunked body is de-chunked and forwarded with one content-length"
R_HEAD_LIMIT = "65536 bytes buffered without a complete head are refused (431)"
R_LINE_LIMIT = "at most 128 field lines and 128 connection fields per head (431)"
R_INCREMENTAL = "a single true Incremental field is refused: the proxy buffers bodies (501)"
R_MAX_BODY = "declared or de-chunked bodies above max_body are refused (413)"
R_CL_BODY = "the content-length body is forwarded as received, re-announced without leading zeros"
R_PIPELINE = "pipelined requests are each framed on their own and forwarded one at a time"


REQUEST_CASES: list[Case] = [
    # ---- CL.TE and TE.CL ------------------------------------------------------
    Case(
        "cl-te", req(H, b"Content-Length: 13", TE, body=b"0\r\n\r\nSMUGGLED"), Refused(400), R_TE_CL
    ),
    Case(
        "te-cl",
        req(H, TE, b"Content-Length: 3", body=b"8\r\nSMUGGLED\r\n0\r\n\r\n"),
        Refused(400),
        R_TE_CL,
    ),
    Case("te-cl-zero", req(H, b"Content-Length: 0", TE, body=CHUNKED_5), Refused(400), R_TE_CL),
    Case(
        "te-cl-http10",
        req(TE, b"Content-Length: 5", line=b"POST / HTTP/1.0", body=b"hello"),
        Refused(400),
        R_TE_CL,
    ),
    # ---- duplicate and listed content-length ---------------------------------------
    Case(
        "cl-twice-equal",
        req(H, b"Content-Length: 5", b"Content-Length: 5", body=b"hello"),
        Refused(400),
        R_CL_ONE,
    ),
    Case(
        "cl-twice-differ",
        req(H, b"Content-Length: 5", b"Content-Length: 6", body=b"hello!"),
        Refused(400),
        R_CL_ONE,
    ),
    Case(
        "cl-comma-list", req(H, b"Content-Length: 5, 5", body=b"hello"), Refused(400), R_CL_DIGITS
    ),
    Case("cl-plus", req(H, b"Content-Length: +5", body=b"hello"), Refused(400), R_CL_DIGITS),
    Case("cl-negative", req(H, b"Content-Length: -1"), Refused(400), R_CL_DIGITS),
    Case("cl-hex", req(H, b"Content-Length: 0x5", body=b"hello"), Refused(400), R_CL_DIGITS),
    Case("cl-empty", req(H, b"Content-Length:"), Refused(400), R_CL_DIGITS),
    Case(
        "cl-inner-space", req(H, b"Content-Length: 1 0", body=b"x" * 10), Refused(400), R_CL_DIGITS
    ),
    Case(
        "cl-19-digits",
        req(H, b"Content-Length: 0000000000000000005", body=b"hello"),
        Refused(400),
        R_CL_DIGITS,
    ),
    Case("cl-18-nines", req(H, b"Content-Length: 999999999999999999"), Refused(413), R_MAX_BODY),
    Case(
        "cl-leading-zeros",
        req(H, b"Content-Length: 000000000000000005", body=b"hello"),
        Forwarded((b"hello",)),
        R_CL_BODY,
    ),
    Case(
        "cl-trailing-ws",
        req(H, b"Content-Length: 5 \t", body=b"hello"),
        Forwarded((b"hello",)),
        R_CL_BODY,
    ),
    Case(
        "cl-space-before-colon",
        req(H, b"Content-Length : 5", body=b"hello"),
        Refused(400),
        R_NAME_TOKEN,
    ),
    Case(
        "cl-get-body",
        req(H, b"Content-Length: 3", line=b"GET / HTTP/1.1", body=b"abc"),
        Forwarded((b"abc",)),
        R_CL_BODY,
    ),
    # ---- obfuscated transfer-encoding ----------------------------------------------
    Case(
        "te-upper",
        req(H, b"Transfer-Encoding: CHUNKED", body=CHUNKED_5),
        Forwarded((b"hello",)),
        R_DECHUNK,
    ),
    Case(
        "te-mixed-name-case",
        req(H, b"tRANSFER-eNCODING: Chunked", body=CHUNKED_5),
        Forwarded((b"hello",)),
        R_DECHUNK,
    ),
    Case(
        "te-tab-before-value",
        req(H, b"Transfer-Encoding:\tchunked\t", body=CHUNKED_5),
        Forwarded((b"hello",)),
        R_DECHUNK,
    ),
    Case(
        "te-twice-chunked-fields", req(H, TE, TE, body=CHUNKED_5), Forwarded((b"hello",)), R_DECHUNK
    ),
    Case(
        "te-chunked-chunked-list",
        req(H, b"Transfer-Encoding: chunked, chunked", body=CHUNKED_5),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-gzip-chunked",
        req(H, b"Transfer-Encoding: gzip, chunked", body=CHUNKED_5),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-chunked-gzip",
        req(H, b"Transfer-Encoding: chunked, gzip"),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-identity",
        req(H, b"Transfer-Encoding: identity", body=b"hello"),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-chunked-then-cow",
        req(H, TE, b"Transfer-encoding: cow", body=CHUNKED_5),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-xchunked",
        req(H, b"Transfer-Encoding: xchunked", body=CHUNKED_5),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-quoted",
        req(H, b'Transfer-Encoding: "chunked"', body=CHUNKED_5),
        Refused(501),
        R_TE_ONLY_CHUNKED,
    ),
    Case(
        "te-empty", req(H, b"Transfer-Encoding:", body=CHUNKED_5), Refused(501), R_TE_ONLY_CHUNKED
    ),
    Case(
        "te-space-before-colon",
        req(H, b"Transfer-Encoding : chunked", body=CHUNKED_5),
        Refused(400),
        R_NAME_TOKEN,
    ),
    Case(
        "te-vertical-tab",
        req(H, b"Transfer-Encoding: chunked\x0b", body=CHUNKED_5),
        Refused(400),
        R_VALUE_BYTES,
    ),
    Case("te-folded", req(H, TE, b" , identity", body=CHUNKED_5), Refused(400), R_OBS_FOLD),
    Case(
        "te-underscore-dropped",
        req(H, b"Transfer_Encoding: chunked", b"Content-Length: 5", body=b"hello"),
        Forwarded((b"hello",), ((b"transfer_encoding", ()),)),
        R_UNDERSCORE,
    ),
    Case(
        "te-http10-dechunked",
        req(TE, line=b"POST / HTTP/1.0", body=CHUNKED_5),
        Forwarded((b"hello",)),
        R_DECHUNK,
    ),
    # ---- bare CR in every position ---------------------------------------------------
    Case("cr-in-method", b"G\rET / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("cr-in-target", b"GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("cr-in-version", b"GET / HTTP/1.\r1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case(
        "cr-after-request-line", b"GET / HTTP/1.1\rXHost: a\r\n\r\n", Refused(400), R_REQLINE_CRLF
    ),
    Case(
        "cr-cr-lf-after-request-line",
        b"GET / HTTP/1.1\r\r\nHost: a\r\n\r\n",
        Refused(400),
        R_REQLINE_CRLF,
    ),
    Case("cr-in-name", b"GET / HTTP/1.1\r\nHo\rst: a\r\n\r\n", Refused(400), R_LINE_CRLF),
    Case(
        "cr-in-value", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n\r\n", Refused(400), R_LINE_CRLF
    ),
    Case(
        "cr-value-injects-field",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rContent-Length: 5\r\n\r\nhello",
        Refused(400),
        R_LINE_CRLF,
    ),
    Case("cr-cr-lf-line-end", b"GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", Refused(400), R_LINE_CRLF),
    Case("cr-before-colon", b"GET / HTTP/1.1\r\nHost\r: a\r\n\r\n", Refused(400), R_LINE_CRLF),
    # ---- bare LF in every position -----------------------------------------------------
    Case("lf-request-line-end", b"GET / HTTP/1.1\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("lf-in-target", b"GET /a\nb HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_TARGET_BYTES),
    Case("lf-in-name", b"GET / HTTP/1.1\r\nHo\nst: a\r\n\r\n", Refused(400), R_NAME_TOKEN),
    Case(
        "lf-in-value",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\nc\r\n\r\n",
        Refused(400),
        R_VALUE_BYTES,
    ),
    Case(
        "lf-line-end-injects-field",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\nContent-Length: 5\r\n\r\nhello",
        Refused(400),
        R_VALUE_BYTES,
    ),
    Case(
        "lf-empty-line-inside",
        b"GET / HTTP/1.1\r\nHost: a\r\n\nX-A: b\r\n\r\n",
        Refused(400),
        R_NAME_TOKEN,
    ),
    Case("lf-only-head", b"GET / HTTP/1.1\nHost: a\n\n", Refused(400), R_BARE_LF),
    Case("lf-crlf-mix-head", b"GET / HTTP/1.1\r\nHost: a\n\r\n", Refused(400), R_BARE_LF),
    Case(
        "lf-line-end-head-unfinished", b"GET / HTTP/1.1\r\nHost: a\nX-A: b", Refused(400), R_BARE_LF
    ),
    Case("crlf-head-unfinished", b"GET / HTTP/1.1\r\nHost: a\r\n", Pending(), R_TERMINATOR),
    # ---- obs-fold, NUL, DEL, whitespace before the colon ---------------------------------------
    Case("fold-space", req(H, b"X-A: b", b" c"), Refused(400), R_OBS_FOLD),
    Case("fold-tab", req(H, b"X-A: b", b"\tc"), Refused(400), R_OBS_FOLD),
    Case("fold-first-line", req(b" Host: a"), Refused(400), R_OBS_FOLD),
    Case("nul-in-name", req(H, b"X-\x00A: b"), Refused(400), R_NAME_TOKEN),
    Case("nul-in-value", req(H, b"X-A: b\x00c"), Refused(400), R_VALUE_BYTES),
    Case("del-in-name", req(H, b"X-\x7fA: b"), Refused(400), R_NAME_TOKEN),
    Case("del-in-value", req(H, b"X-A: b\x7f"), Refused(400), R_VALUE_BYTES),
    Case("nul-in-method", b"G\x00T / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("nul-in-target", b"GET /\x00 HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_TARGET_BYTES),
    Case("del-in-target", b"GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_TARGET_BYTES),
    Case("obs-text-in-name", req(H, b"X-\xe9: b"), Refused(400), R_NAME_TOKEN),
    Case(
        "obs-text-in-value",
        req(H, b"X-A: \xe9\xff", line=b"GET / HTTP/1.1"),
        Forwarded(),
        R_VALUE_BYTES,
    ),
    Case("space-before-colon", req(b"Host : a"), Refused(400), R_NAME_TOKEN),
    Case("tab-before-colon", req(b"Host\t: a"), Refused(400), R_NAME_TOKEN),
    Case("empty-name", req(H, b": b"), Refused(400), R_NAME_TOKEN),
    Case("no-colon", req(H, b"X-A b"), Refused(400), R_NAME_TOKEN),
    # ---- forged forwarding names, the client's address --------------------------------------
    Case(
        "underscore-forwarding-names",
        req(
            H,
            b"X_Forwarded_For: 6.6.6.6",
            b"X_Forwarded_Proto: https",
            b"x-forwarded_host: evil",
            b"Keep_Alive: 5",
            b"Proxy_Authorization: Basic eA==",
            b"Content_Length: 9",
            b"X_Custom: kept",
            line=b"GET / HTTP/1.1",
        ),
        Forwarded(
            (b"",),
            (
                (b"x_forwarded_for", ()),
                (b"x-forwarded-for", (b"127.0.0.1",)),
                (b"x_forwarded_proto", ()),
                (b"x-forwarded-proto", (b"http",)),
                (b"x-forwarded_host", ()),
                (b"x-forwarded-host", (b"a",)),
                (b"keep_alive", ()),
                (b"proxy_authorization", ()),
                (b"content_length", ()),
                (b"x_custom", (b"kept",)),
            ),
        ),
        R_UNDERSCORE,
    ),
    Case(
        "forwarded-for-ipv4",
        req(H, line=b"GET / HTTP/1.1"),
        Forwarded((b"",), ((b"forwarded", (b'for="127.0.0.1"; proto=http; host="a"',)),)),
        R_FORWARDED_FOR,
    ),
    Case(
        "forwarded-for-ipv6",
        req(H, b"Forwarded: for=6.6.6.6", line=b"GET / HTTP/1.1"),
        Forwarded(
            (b"",),
            (
                (b"forwarded", (b'for="[::1]"; proto=http; host="a"',)),
                (b"x-forwarded-for", (b"::1",)),
            ),
        ),
        R_FORWARDED_FOR,
        client_host="::1",
    ),
    # ---- request line and host ------------------------------------------------------------
    Case(
        "absolute-form", b"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE
    ),
    Case(
        "authority-form", b"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE
    ),
    Case("asterisk-form", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("fragment", b"GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_TARGET_BYTES),
    Case("double-space", b"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("space-in-target", b"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("http-0.9", b"GET /\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("http-1.2", b"GET / HTTP/1.2\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("http-2.0", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("lowercase-version", b"GET / http/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case(
        "leading-empty-line", b"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE
    ),
    Case("method-with-slash", b"GE/T / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400), R_REQUEST_LINE),
    Case("no-host-1.1", b"GET / HTTP/1.1\r\n\r\n", Refused(400), R_HOST),
    Case("two-hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Refused(400), R_HOST),
    Case("two-hosts-equal", b"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Refused(400), R_HOST),
    Case("no-host-1.0", b"GET / HTTP/1.0\r\n\r\n", Forwarded(), R_HOST),
    # ---- chunk sizes and extensions ----------------------------------------------------------
    Case(
        "chunk-size-overflow",
        req(H, TE, body=b"FFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_SIZE,
    ),
    Case(
        "chunk-size-2^59",
        req(H, TE, body=b"800000000000000\r\nx\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_SIZE,
    ),
    Case(
        "chunk-size-2^59-1",
        req(H, TE, body=b"7FFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n"),
        Refused(413),
        R_MAX_BODY,
    ),
    Case(
        "chunk-size-leading-zeros",
        req(H, TE, body=b"0" * 40 + b"5\r\nhello\r\n0\r\n\r\n"),
        Forwarded((b"hello",)),
        R_CHUNK_SIZE,
    ),
    Case(
        "chunk-size-negative",
        req(H, TE, body=b"-5\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_SIZE,
    ),
    Case("chunk-size-0x", req(H, TE, body=b"0x5\r\nhello\r\n0\r\n\r\n"), Refused(400), R_CHUNK_EXT),
    Case(
        "chunk-size-leading-space",
        req(H, TE, body=b" 5\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_SIZE,
    ),
    Case(
        "chunk-size-trailing-space",
        req(H, TE, body=b"5 \r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-size-empty", req(H, TE, body=b"\r\nhello\r\n0\r\n\r\n"), Refused(400), R_CHUNK_SIZE
    ),
    Case(
        "chunk-size-bare-lf", req(H, TE, body=b"5\nhello\r\n0\r\n\r\n"), Refused(400), R_CHUNK_SIZE
    ),
    Case(
        "chunk-ext-ok",
        req(H, TE, body=b'5 ; a = b ;c="x\\"y"\r\nhello\r\n0;z\r\n\r\n'),
        Forwarded((b"hello",)),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-bare-semicolon",
        req(H, TE, body=b"5;\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-space-in-value",
        req(H, TE, body=b"5;a=b c\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-unterminated-quote",
        req(H, TE, body=b'5;a="b\r\nhello\r\n0\r\n\r\n'),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-cr-inside",
        req(H, TE, body=b"5;a\rb\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-nul",
        req(H, TE, body=b"5;a=\x00\r\nhello\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_EXT,
    ),
    Case(
        "chunk-ext-8192-line",
        req(H, TE, body=b"5;a=" + b"x" * 8186 + b"\r\nhello\r\n0\r\n\r\n"),
        Forwarded((b"hello",)),
        R_CHUNK_LINE,
    ),
    Case(
        "chunk-ext-8194-line",
        req(H, TE, body=b"5;a=" + b"x" * 8188 + b"\r\nhello\r\n0\r\n\r\n"),
        Refused((400, 413)),
        R_CHUNK_LINE,
    ),
    Case(
        "chunk-ext-flood-no-lf", req(H, TE, body=b"5;a=" + b"x" * 9000), Refused(413), R_CHUNK_LINE
    ),
    Case(
        "chunk-data-no-crlf",
        req(H, TE, body=b"5\r\nhelloX\r\n0\r\n\r\n"),
        Refused(400),
        R_CHUNK_END,
    ),
    Case(
        "chunk-data-bare-lf", req(H, TE, body=b"5\r\nhello\n0\r\n\r\n"), Refused(400), R_CHUNK_END
    ),
    Case(
        "chunk-smuggle-in-data",
        req(H, TE, body=b"3\r\nabc\r\n0\r\n\r\n"),
        Forwarded((b"abc",)),
        R_DECHUNK,
    ),
    # ---- trailers -------------------------------------------------------------------
    Case(
        "trailers-dropped",
        req(H, TE, body=b"5\r\nhello\r\n0\r\nX-T: 1\r\nContent-Length: 99\r\n\r\n"),
        Forwarded((b"hello",)),
        R_TRAILERS,
    ),
    Case(
        "trailers-128",
        req(H, TE, body=b"0\r\n" + b"X-T: v\r\n" * 128 + b"\r\n"),
        Forwarded(),
        R_TRAILERS,
    ),
    Case(
        "trailers-129",
        req(H, TE, body=b"0\r\n" + b"X-T: v\r\n" * 129 + b"\r\n"),
        Refused(413),
        R_TRAILERS,
    ),
    Case("trailer-bare-lf", req(H, TE, body=b"0\r\nX-T: v\n\r\n"), Refused(400), R_TRAILERS),
    Case(
        "trailer-lines-past-64k",
        req(H, TE, body=b"0\r\n" + (b"X-T: " + b"v" * 600 + b"\r\n") * 110 + b"\r\n"),
        Refused((400, 413)),
        R_TRAILERS,
    ),
    Case(
        "trailer-flood-no-lf",
        req(H, TE, body=b"0\r\nX-T: " + b"v" * 70000),
        Refused(413),
        R_TRAILERS,
    ),
    # ---- oversized heads ------------------------------------------------------------------
    Case(
        "head-past-64k",
        b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * 66000,
        Refused(431),
        R_HEAD_LIMIT,
    ),
    Case(
        "head-128-lines",
        req(H, *[b"X-%d: v" % i for i in range(127)], line=b"GET / HTTP/1.1"),
        Forwarded(),
        R_LINE_LIMIT,
    ),
    Case(
        "head-129-lines", req(H, *[b"X-%d: v" % i for i in range(128)]), Refused(431), R_LINE_LIMIT
    ),
    Case(
        "connection-129-fields",
        req(H, *[b"Connection: x%d" % i for i in range(129)]),
        Refused(431),
        R_LINE_LIMIT,
    ),
    # ---- incremental and body limits --------------------------------------------------------------
    Case(
        "incremental-true",
        req(H, b"Incremental: ?1", line=b"GET / HTTP/1.1"),
        Refused(501, "incremental_refused"),
        R_INCREMENTAL,
    ),
    Case(
        "incremental-twice",
        req(H, b"Incremental: ?1", b"Incremental: ?1", line=b"GET / HTTP/1.1"),
        Forwarded(),
        R_INCREMENTAL,
    ),
    Case(
        "incremental-false",
        req(H, b"Incremental: ?0", line=b"GET / HTTP/1.1"),
        Forwarded(),
        R_INCREMENTAL,
    ),
    Case("chunked-past-max-body", req(H, TE, body=b"800001\r\n"), Refused(413), R_MAX_BODY),
    # ---- pipelining -------------------------------------------------------------------------
    Case(
        "pipelined-cl-zero",
        req(H, b"Content-Length: 0") + b"GET /admin HTTP/1.1\r\nHost: a\r\n\r\n",
        Forwarded((b"", b"")),
        R_PIPELINE,
    ),
    Case(
        "pipelined-after-chunked",
        req(H, TE, body=CHUNKED_5) + req(H, b"Content-Length: 2", body=b"hi"),
        Forwarded((b"hello", b"hi")),
        R_PIPELINE,
    ),
]


OK_LINE = b"HTTP/1.1 200 OK\r\n"
R_STATUS = "status line: a SP, three digits, 100 to 999 but not 101 (502)"
R_REASON = "reason phrase bytes: HTAB, SP, 0x21-0x7E, 0x80-0xFF only (502)"
R_RESP_CRLF = "every CR in a response head is followed by LF (502)"
R_RESP_FIELDS = (
    "response fields: token names, field-value bytes, no folding, no SP before ':' (502)"
)
R_RESP_FRAMING = "one framing field at most: one content-length or one 'chunked' (502)"
R_INTERIM = "at most 16 interim (1xx) heads per request (502 on the 17th)"
R_RESP_HEAD_LIMIT = "65536 bytes without the end of a response head (502)"
R_RELAY = "a chunked body is relayed as received, and checked on the way; a violation cuts it off"
R_RESP_STRIP = "hop-by-hop and proxy-managed fields are dropped from responses; names lowercased"
R_RESP_LF = "a bare LF where a response head line must end is refused at once (502), not waited out"
R_RESP_PERSIST = (
    "an HTTP/1.0 response without keep-alive ends its connection (the client gets HTTP/1.1)"
)

RESPONSE_CASES: list[Case] = [
    Case(
        "plain",
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        Relayed(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"),
        R_RESP_STRIP,
    ),
    Case(
        "strip-hop-by-hop",
        b"HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: 1\r\nKeep-Alive: t=5\r\n"
        b"Upgrade: h2c\r\nTE: x\r\nTrailer: y\r\nProxy-Authenticate: z\r\nVia: 1.0 o\r\nContent-Length: 0\r\n\r\n",
        Relayed(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"),
        R_RESP_STRIP,
    ),
    Case(
        "reason-bare-cr-split",
        b"HTTP/1.1 200 OK\rSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_CRLF,
    ),
    Case(
        "reason-lf-split",
        b"HTTP/1.1 200 OK\nSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_REASON,
    ),
    Case("reason-nul", b"HTTP/1.1 200 O\x00K\r\nContent-Length: 0\r\n\r\n", BadGateway(), R_REASON),
    Case("reason-del", b"HTTP/1.1 200 O\x7fK\r\nContent-Length: 0\r\n\r\n", BadGateway(), R_REASON),
    Case("reason-vt", b"HTTP/1.1 200 O\x0bK\r\nContent-Length: 0\r\n\r\n", BadGateway(), R_REASON),
    Case(
        "reason-obs-text",
        b"HTTP/1.1 200 \xc3\xa9\t!\r\nContent-Length: 0\r\n\r\n",
        Relayed(b"HTTP/1.1 200 \xc3\xa9\t!\r\ncontent-length: 0\r\n\r\n"),
        R_REASON,
    ),
    Case(
        "value-bare-cr-split",
        b"HTTP/1.1 200 OK\r\nX-A: b\rSet-Cookie: c\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_CRLF,
    ),
    Case(
        "value-lf-split",
        b"HTTP/1.1 200 OK\r\nX-A: b\nSet-Cookie: c\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_FIELDS,
    ),
    Case(
        "value-nul",
        b"HTTP/1.1 200 OK\r\nX-A: b\x00\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_FIELDS,
    ),
    Case(
        "cr-cr-lf-line-end",
        b"HTTP/1.1 200 OK\r\nX-A: b\r\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_CRLF,
    ),
    Case(
        "status-line-cr-cr-lf",
        b"HTTP/1.1 200 OK\r\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_CRLF,
    ),
    Case(
        "name-cr",
        b"HTTP/1.1 200 OK\r\nX-\rA: b\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_CRLF,
    ),
    Case(
        "folded",
        b"HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\nContent-Length: 0\r\n\r\n",
        BadGateway(),
        R_RESP_FIELDS,
    ),
    Case(
        "space-before-colon",
        b"HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n",
        BadGateway(),
        R_RESP_FIELDS,
    ),
    Case(
        "cl-te",
        b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        BadGateway(),
        R_RESP_FRAMING,
    ),
    Case(
        "cl-twice",
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
        BadGateway(),
        R_RESP_FRAMING,
    ),
    Case(
        "te-gzip-chunked",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        BadGateway(),
        R_RESP_FRAMING,
    ),
    Case(
        "te-twice",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        BadGateway(),
        R_RESP_FRAMING,
    ),
    Case(
        "status-101",
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
        BadGateway(),
        R_STATUS,
    ),
    Case("status-099", b"HTTP/1.1 099 Low\r\n\r\n", BadGateway(), R_STATUS),
    Case("status-two-digits", b"HTTP/1.1 20\r\n\r\n", BadGateway(), R_STATUS),
    Case("status-no-space", b"HTTP/1.1\r\n\r\n", BadGateway(), R_STATUS),
    Case(
        "interim-16",
        b"HTTP/1.1 100 Continue\r\n\r\n" * 16 + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        Relayed(
            b"HTTP/1.1 100 Continue\r\n\r\n" * 16 + b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"
        ),
        R_INTERIM,
    ),
    Case(
        "interim-17",
        b"HTTP/1.1 103 Early Hints\r\n\r\n" * 17 + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        BadGateway(b"HTTP/1.1 103 Early Hints\r\n\r\n" * 16),
        R_INTERIM,
    ),
    Case(
        "head-past-64k",
        b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 66000,
        BadGateway(),
        R_RESP_HEAD_LIMIT,
    ),
    Case(
        "chunked-relayed",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
        Relayed(
            b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"
        ),
        R_RELAY,
    ),
    Case(
        "chunk-size-overflow",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800000000000000\r\n",
        CutOff(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"),
        R_RELAY,
    ),
    Case(
        "chunk-bad-ext",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;\r\nabc\r\n0\r\n\r\n",
        CutOff(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"),
        R_RELAY,
    ),
    Case(
        "chunk-data-no-crlf",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
        CutOff(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc"),
        R_RELAY,
    ),
    Case(
        "trailers-129",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
        + b"X-T: v\r\n" * 129
        + b"\r\n",
        CutOff(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n" + b"X-T: v\r\n" * 128),
        R_RELAY,
    ),
    Case(
        "trailer-bare-lf",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: v\n\r\n",
        CutOff(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n"),
        R_RELAY,
    ),
    Case(
        "length-body-then-close",
        b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
        CutOff(b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"),
        R_RELAY,
    ),
    Case("lf-only-head", b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", BadGateway(), R_RESP_LF),
    Case("lf-only-status-line", b"HTTP/1.1 200 OK\n", BadGateway(), R_RESP_LF),
    Case(
        "lf-ends-last-field",
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok",
        BadGateway(),
        R_RESP_LF,
    ),
    Case(
        "lf-after-crlf-head",
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok",
        BadGateway(),
        R_RESP_LF,
    ),
    Case(
        "http10-without-keep-alive",
        b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
        Relayed(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", reused=False),
        R_RESP_PERSIST,
    ),
    Case(
        "http10-keep-alive",
        b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
        Relayed(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"),
        R_RESP_PERSIST,
    ),
]
