"""A self-signed certificate for the TLS listeners the tests start."""

from __future__ import annotations

import asyncio
import pathlib
import shutil
import ssl
import subprocess

import pytest


def self_signed(where: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """An ECDSA P-256 certificate for localhost and 127.0.0.1, valid a day, and
    its key, written into `where`; the test is skipped without openssl."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = where / "edge.pem", where / "edge.key"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "1",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost",
        ],
        check=True,
        capture_output=True,
        timeout=60,
    )
    return cert, key


def _openssl(*argv: str) -> None:
    subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=60)


def make_ca(where: pathlib.Path, name: str = "ca") -> tuple[pathlib.Path, pathlib.Path]:
    """A CA certificate and its key (ECDSA P-256, a day), written into `where`."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = where / f"{name}.pem", where / f"{name}.key"
    _openssl(
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "1", "-keyout", str(key), "-out", str(cert),
        "-subj", f"/CN=pellix test {name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
    )  # fmt: skip
    return cert, key


def issue(
    ca: tuple[pathlib.Path, pathlib.Path], where: pathlib.Path, name: str, alt_names: str
) -> tuple[pathlib.Path, pathlib.Path]:
    """A certificate signed by `ca` for `alt_names` (subjectAltName syntax:
    "DNS:localhost,IP:127.0.0.1"), and its key, written into `where`."""
    cert, key, request = where / f"{name}.pem", where / f"{name}.key", where / f"{name}.csr"
    extensions = where / f"{name}.ext"
    extensions.write_text(f"subjectAltName={alt_names}\n")
    _openssl(
        "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", str(key), "-out", str(request), "-subj", f"/CN={name}",
    )  # fmt: skip
    _openssl(
        "x509", "-req", "-in", str(request), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
        "-CAcreateserial", "-days", "1", "-extfile", str(extensions), "-out", str(cert),
    )  # fmt: skip
    return cert, key


def issue_expired(
    ca: tuple[pathlib.Path, pathlib.Path], where: pathlib.Path, name: str, alt_names: str
) -> tuple[pathlib.Path, pathlib.Path]:
    """As `issue`, but valid only for a day in January 2020 (`openssl ca`
    is the CLI's way to set both dates)."""
    cert, key, request = where / f"{name}.pem", where / f"{name}.key", where / f"{name}.csr"
    extensions, conf = where / f"{name}.ext", where / f"{name}.cnf"
    state = where / f"{name}-ca"
    state.mkdir()
    (state / "index.txt").write_text("")
    (state / "serial").write_text("01\n")
    extensions.write_text(f"subjectAltName={alt_names}\n")
    conf.write_text(
        "[ca]\ndefault_ca = test\n"
        f"[test]\ndatabase = {state}/index.txt\nnew_certs_dir = {state}\n"
        f"serial = {state}/serial\ndefault_md = sha256\npolicy = any\n"
        "[any]\ncommonName = supplied\n"
    )
    _openssl(
        "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", str(key), "-out", str(request), "-subj", f"/CN={name}",
    )  # fmt: skip
    _openssl(
        "ca", "-batch", "-config", str(conf), "-cert", str(ca[0]), "-keyfile", str(ca[1]),
        "-in", str(request), "-out", str(cert), "-extfile", str(extensions),
        "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext",
    )  # fmt: skip
    return cert, key


class TlsPeer:
    """The client side of a TLS connection, driven by the test inside the
    loop: the stdlib's SSLObject over memory BIOs on a non-blocking socket,
    so that the test chooses each step (stop reading, close_notify or not,
    reset) and every wait is on bytes, bounded by the caller's time-out."""

    def __init__(self, sock, context, server_hostname="localhost", session=None):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(
            self.incoming, self.outgoing, server_hostname=server_hostname, session=session
        )
        self.loop = asyncio.get_running_loop()

    async def _flush(self) -> None:
        data = self.outgoing.read()
        if data:
            await self.loop.sock_sendall(self.sock, data)

    async def _fill(self) -> None:
        chunk = await self.loop.sock_recv(self.sock, 65536)
        if chunk:
            self.incoming.write(chunk)
        else:
            self.incoming.write_eof()

    async def _drive(self, step):
        while True:
            try:
                result = step()
            except ssl.SSLWantReadError:
                await self._flush()
                await self._fill()
                continue
            await self._flush()
            return result

    async def handshake(self) -> None:
        await self._drive(self.tls.do_handshake)

    async def send(self, data: bytes) -> None:
        await self._drive(lambda: self.tls.write(data))

    async def recv(self, n: int = 65536) -> bytes:
        """Up to n bytes; b"" once the server's close_notify arrived."""
        try:
            return await self._drive(lambda: self.tls.read(n))
        except ssl.SSLZeroReturnError:
            return b""

    async def read_exactly(self, n: int) -> bytes:
        got = bytearray()
        while len(got) < n:
            chunk = await self.recv(n - len(got))
            assert chunk, f"the stream ended after {len(got)} of {n} bytes"
            got += chunk
        return bytes(got)

    async def read_to_close_notify(self) -> bytes:
        got = bytearray()
        while chunk := await self.recv():
            got += chunk
        return bytes(got)

    async def close_notify(self) -> None:
        """Sends close_notify without waiting for the server's."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        await self._flush()
