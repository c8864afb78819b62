"""Writes the seed corpus of the tls_session target: real ClientHellos made
by the interpreter's TLS client (OpenSSL) into a memory BIO, whole and cut,
and what a client sends after a completed handshake (plaintext to echo, or
raw records), each behind the target's choice byte (context, piece size,
mode; see tls_session_fuzz.cpp).

The hellos hold random values, so they are made once and checked in:
    python3 fuzz/seed_tls.py
"""

from __future__ import annotations

import pathlib
import ssl

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "corpus" / "tls_session"


def client_hello(
    *, version: ssl.TLSVersion | None, sni: str | None, alpn: list[str] | None
) -> bytes:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if version is not None:
        context.minimum_version = context.maximum_version = version
    if alpn is not None:
        context.set_alpn_protocols(alpn)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=sni)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


RAW, PLAINTEXT, RAW_AFTER_HANDSHAKE = 0, 1, 2
REQUEST = b"GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"


def choice(
    *,
    tls13_floor: bool = False,
    shared: bool = False,
    piece: int = 0,
    mode: int = RAW,
    tls12_client: bool = False,
) -> bytes:
    return bytes(
        [int(tls13_floor) | int(shared) << 1 | piece << 2 | mode << 5 | int(tls12_client) << 7]
    )


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    hellos = {
        "tls13-sni-alpn": client_hello(version=None, sni="localhost", alpn=["http/1.1"]),
        "tls12-sni-alpn": client_hello(
            version=ssl.TLSVersion.TLSv1_2, sni="localhost", alpn=["http/1.1"]
        ),
        "tls13-h2-only": client_hello(version=None, sni="localhost", alpn=["h2"]),
        "tls13-no-sni": client_hello(version=None, sni=None, alpn=None),
        "tls12-other-name": client_hello(
            version=ssl.TLSVersion.TLSv1_2, sni="other.example", alpn=None
        ),
    }
    for name, hello in hellos.items():
        (OUT / f"{name}").write_bytes(choice() + hello)
        (OUT / f"{name}-shared-bytewise").write_bytes(choice(shared=True, piece=1) + hello)
        (OUT / f"{name}-cut").write_bytes(choice(piece=3) + hello[: len(hello) // 2])
    tls12 = hellos["tls12-sni-alpn"]
    (OUT / "tls12-on-tls13-floor").write_bytes(choice(tls13_floor=True) + tls12)
    (OUT / "record-header-only").write_bytes(choice(piece=2) + tls12[:5])
    after = {
        "after-handshake-plaintext": choice(mode=PLAINTEXT) + REQUEST,
        "after-handshake-plaintext-tls12-bytewise": (
            choice(mode=PLAINTEXT, piece=1, tls12_client=True) + REQUEST
        ),
        "after-handshake-plaintext-shared-large": (
            choice(mode=PLAINTEXT, shared=True, piece=6) + REQUEST * 100
        ),
        "after-handshake-raw-record": (
            choice(mode=RAW_AFTER_HANDSHAKE) + b"\x17\x03\x03\x00\x10" + bytes(16)
        ),
        "after-handshake-raw-alert": (
            choice(mode=RAW_AFTER_HANDSHAKE, tls12_client=True) + b"\x15\x03\x03\x00\x02\x02\x28"
        ),
        "after-handshake-raw-plain-http": choice(mode=RAW_AFTER_HANDSHAKE, piece=3) + REQUEST,
    }
    for name, seed in after.items():
        (OUT / name).write_bytes(seed)


if __name__ == "__main__":
    main()
