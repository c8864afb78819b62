"""Accept/refuse decisions of the proxy against h11 on generated requests.

Each request is assembled from pieces, some of them hostile, and every piece
that is known to be judged differently carries a tag. A request goes once
through a real proxy on loopback (a fresh client connection each) and once
into an h11 server connection. Where the two decide differently, the request
must carry a tag of INTENDED_DIFFERENCES pointing the same way; any other
difference fails the test. Where both accept, the origin must see what h11
read from the original: the same method, target, body and (apart from the
fields the proxy manages) the same fields in the same order.
"""

from __future__ import annotations

import dataclasses
import random

import h11

from rig.loopback import Client, Proxy, run

# tag -> (who refuses while the other accepts, why)
PROXY_REFUSES = "proxy"
H11_REFUSES = "h11"
INTENDED_DIFFERENCES: dict[str, tuple[str, str]] = {
    "cl-duplicate": (
        PROXY_REFUSES,
        "two Content-Length fields, even equal: RFC 9112 section 6.3 lets a recipient "
        "merge them, but a parser behind or in front may pick either; refused (400)",
    ),
    "cl-list": (
        PROXY_REFUSES,
        "a Content-Length list '5, 5': same reason; only 1 to 18 digits (400)",
    ),
    "cl-long": (PROXY_REFUSES, "more than 18 digits: no 64-bit overflow can be reached (400)"),
    "te-cl": (
        PROXY_REFUSES,
        "Transfer-Encoding with Content-Length: h11 lets chunked win (RFC 9112 section 6.3 "
        "rule 3); this is the CL.TE / TE.CL smuggling shape, refused outright (400)",
    ),
    "lf-only": (
        PROXY_REFUSES,
        "bare LF line ends: RFC 9112 section 2.2 allows accepting them, h11 does; the "
        "proxy requires CR LF (a head without CR LF CR LF is not complete, or 400)",
    ),
    "obs-fold": (PROXY_REFUSES, "obsolete line folding: h11 unfolds, the proxy refuses (400)"),
    "absolute-form": (PROXY_REFUSES, "a reverse proxy takes origin-form targets only (400)"),
    "asterisk-form": (PROXY_REFUSES, "'*' (OPTIONS server-wide) is not forwarded (400)"),
    "no-slash": (PROXY_REFUSES, "a target not starting with '/' is not origin-form (400)"),
    "fragment": (PROXY_REFUSES, "'#' never travels in a request target (400)"),
    "version-other": (
        PROXY_REFUSES,
        "only HTTP/1.0 and HTTP/1.1 are spoken; h11 takes any 1.x (400)",
    ),
    "incremental": (
        PROXY_REFUSES,
        "Incremental: ?1 asks for streaming the proxy does not do (501)",
    ),
    "too-many-lines": (PROXY_REFUSES, "more than 128 field lines (431)"),
    "chunk-ext-bad": (
        PROXY_REFUSES,
        "chunk extensions are held to their grammar; h11 skips them (400)",
    ),
    "chunk-size-ws": (
        PROXY_REFUSES,
        "whitespace after a chunk size is allowed only before ';' (400)",
    ),
    "del-in-value": (
        PROXY_REFUSES,
        "DEL (0x7F) is no field-vchar (RFC 9110 section 5.5); h11 lets "
        "it through, the proxy refuses it (400)",
    ),
    "obs-target": (
        H11_REFUSES,
        "target bytes 0x80-0xFF: the proxy forwards them unchanged (RFC 9112 leaves "
        "them to the origin); h11 refuses them",
    ),
    "te-twice": (
        H11_REFUSES,
        "two 'chunked' fields are one chunked framing to the proxy, which "
        "forwards a single content-length; h11 refuses the repetition",
    ),
    "trailer-bad": (
        H11_REFUSES,
        "trailer lines are dropped, never forwarded, so the proxy only "
        "checks their framing; h11 validates them as fields",
    ),
    "chunk-size-zeros": (
        H11_REFUSES,
        "any number of leading zeros in a chunk size; h11 stops at about 20 hex digits",
    ),
}


@dataclasses.dataclass
class Generated:
    data: bytes
    tags: set[str]


def generate(rng: random.Random) -> Generated:
    tags: set[str] = set()

    def pick(options):
        """options: (weight, value, tag or None); records the tag."""
        total = sum(o[0] for o in options)
        x = rng.uniform(0, total)
        for weight, value, tag in options:  # noqa: B007 - the chosen one is used below
            x -= weight
            if x <= 0:
                break
        if tag:
            tags.add(tag)
        return value

    method = pick(
        [
            (6, b"GET", None),
            (6, b"POST", None),
            (1, b"get", None),
            (1, b"M-SEARCH", None),
            (1, b"G@T", "both-refuse"),
        ]
    )
    target = pick(
        [
            (8, b"/", None),
            (4, b"/a/b?c=d&e", None),
            (1, b"/\xc3\xa9", "obs-target"),
            (1, b"http://a/", "absolute-form"),
            (1, b"*", "asterisk-form"),
            (1, b"/a#b", "fragment"),
            (1, b"a", "no-slash"),
        ]
    )
    version = pick(
        [(8, b"HTTP/1.1", None), (3, b"HTTP/1.0", None), (1, b"HTTP/1.2", "version-other")]
    )
    fields: list[bytes] = []
    hosts = pick([(10, 1, None), (1, 0, "host-count"), (1, 2, "host-count")])
    fields += [b"Host: h%d" % i for i in range(hosts)]
    if version == b"HTTP/1.0" and hosts == 0:
        tags.discard("host-count")  # HTTP/1.0 may go without Host
    for _ in range(rng.randint(0, 4)):
        fields.append(
            pick(
                [
                    (6, b"X-Plain: value", None),
                    (2, b"Accept: */*", None),
                    (2, b"X-Empty:", None),
                    (2, b"X-Obs: \xe9\xff", None),
                    (1, b"X-Tab:\tv\t", None),
                    (1, b"X-Space : v", "both-refuse"),
                    (1, b"X-Nul: a\x00b", "both-refuse"),
                    (1, b"X-Cr: a\rb", "both-refuse"),
                    (1, b"X-Del: \x7f", "del-in-value"),
                    (1, b"Connection: close, X-Plain", None),
                    (1, b"Incremental: ?1", "incremental"),
                    (1, b"Via: 1.0 other", None),
                ]
            )
        )
    if rng.random() < 0.04:
        fields += [b"X-Many-%d: v" % i for i in range(130)]
        tags.add("too-many-lines")
    body_text = rng.choice([b"", b"hello", b"x" * 100])
    framing = pick(
        [
            (8, "none", None),
            (6, "cl", None),
            (5, "chunked", None),
            (1, "cl-dup", "cl-duplicate"),
            (1, "cl-list", "cl-list"),
            (1, "cl-long", "cl-long"),
            (1, "te-cl", "te-cl"),
            (1, "te-gzip", "both-refuse"),
            (1, "te-twice", "te-twice"),
        ]
    )
    body = b""
    if framing == "none":
        body_text = b""
    elif framing.startswith("cl"):
        n = len(body_text)
        value = {
            "cl": b"%d" % n,
            "cl-dup": b"%d" % n,
            "cl-list": b"%d, %d" % (n, n),
            "cl-long": b"%019d" % n,
        }[framing]
        fields.append(b"Content-Length: " + value)
        if framing == "cl-dup":
            fields.append(b"Content-Length: " + value)
        body = body_text
    else:
        te = {
            "chunked": [b"Transfer-Encoding: chunked"],
            "te-cl": [b"Transfer-Encoding: chunked", b"Content-Length: 3"],
            "te-gzip": [b"Transfer-Encoding: gzip, chunked"],
            "te-twice": [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"],
        }[framing]
        fields += te
        size = b"%x" % len(body_text)
        size = pick(
            [
                (8, size, None),
                (1, b"0" * 24 + size, "chunk-size-zeros"),
                (1, size + b" ", "chunk-size-ws"),
            ]
        )
        ext = pick(
            [
                (8, b"", None),
                (2, b';a=b;c="d"', None),
                (1, b"; =x", "chunk-ext-bad"),
                (1, b";a b", "chunk-ext-bad"),
            ]
        )
        trailer = pick(
            [
                (8, b"", None),
                (2, b"X-Trailer: t\r\n", None),
                (1, b"bad trailer line\r\n", "trailer-bad"),
            ]
        )
        body = (
            (size + ext + b"\r\n" + body_text + b"\r\n" if body_text else b"")
            + b"0\r\n"
            + trailer
            + b"\r\n"
        )
    if rng.random() < 0.2:
        rng.shuffle(fields)
    if fields and rng.random() < 0.08:
        fields.insert(1, b" folded-continuation")  # continues the field before it
        tags.add("obs-fold")
    eol = b"\r\n"
    if rng.random() < 0.04:
        eol = b"\n"
        tags.add("lf-only")
    head = eol.join([method + b" " + target + b" " + version, *fields]) + eol + eol
    return Generated(head + body, tags)


def h11_verdict(data: bytes):
    """("accept", method, target, headers, body) or ("refuse",)."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    request, body = None, b""
    try:
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                return ("refuse",)  # incomplete: not a request h11 would act on
            if isinstance(event, h11.Request):
                request = event
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                return ("accept", request.method, request.target, list(request.headers), body)
    except h11.RemoteProtocolError:
        return ("refuse",)


MANAGED = {
    b"te",
    b"via",
    b"host",
    b"trailer",
    b"upgrade",
    b"forwarded",
    b"connection",
    b"keep-alive",
    b"content-length",
    b"x-forwarded-for",
    b"x-forwarded-host",
    b"transfer-encoding",
    b"x-forwarded-proto",
    b"proxy-authenticate",
    b"proxy-authorization",
}


def passed_through(headers) -> list[tuple[bytes, bytes]]:
    connection = b",".join(v for n, v in headers if n == b"connection").lower()
    listed = {t.strip() for t in connection.split(b",")} - {b"close", b"keep-alive", b""}
    return [(n, v) for n, v in headers if n not in MANAGED and n not in listed]


async def proxy_verdict(proxy: Proxy, data: bytes, waits: bool):
    """("accept", what the origin read), ("accept", None) when the proxy
    forwarded it but the h11 origin could not read it, or ("refuse",)."""
    before = len(proxy.origin.requests)
    errors = len(proxy.origin.errors)
    client: Client = await proxy.client()
    client.send(data)
    # A request that can never complete (no CR LF CR LF) is watched briefly;
    # every other one is answered or refused at once.
    responses = await client.read_responses(1, timeout=0.3 if waits else 5.0)
    client.close()
    proxy.clients.remove(client)
    if responses and responses[0].status == 200:
        assert len(proxy.origin.requests) == before + 1
        return ("accept", proxy.origin.requests[-1])
    assert len(proxy.origin.requests) == before
    if len(proxy.origin.errors) > errors:
        await proxy.settled(connections=2)  # the origin dropped that connection
        return ("accept", None)
    return ("refuse",)


COUNT = 500


async def differential() -> tuple[dict[str, int], int]:
    rng = random.Random(20261216)
    seen_differences: dict[str, int] = {}
    agreed = 0
    async with Proxy(origin_conns=2, replace_lost=True, eject_failures=1 << 30) as proxy:
        for _ in range(COUNT):
            g = generate(rng)
            theirs = h11_verdict(g.data)
            ours = await proxy_verdict(proxy, g.data, "lf-only" in g.tags)
            if ours[0] != theirs[0]:
                refuser = PROXY_REFUSES if ours[0] == "refuse" else H11_REFUSES
                reasons = [t for t in g.tags if INTENDED_DIFFERENCES.get(t, ("",))[0] == refuser]
                assert reasons, f"unexplained difference ({refuser} refuses): {g.data!r}"
                for t in reasons:
                    seen_differences[t] = seen_differences.get(t, 0) + 1
                continue
            agreed += 1
            if ours[0] == "accept":
                assert ours[1] is not None, g.data
                forwarded = ours[1]
                _, method, target, headers, body = theirs
                assert (forwarded.method, forwarded.target, forwarded.body) == (
                    method,
                    target,
                    body,
                ), g.data
                assert passed_through(forwarded.headers) == passed_through(headers), g.data
    return seen_differences, agreed


def test_accept_refuse_matches_h11_except_intended_differences():
    seen, agreed = run(differential, limit=240)
    # With its fixed seed the generator meets every listed difference; an
    # entry never seen would be a stale explanation.
    assert agreed > COUNT // 2
    missing = set(INTENDED_DIFFERENCES) - set(seen)
    assert not missing, f"never observed: {sorted(missing)}"
