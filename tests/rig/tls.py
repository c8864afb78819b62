"""A self-signed certificate for the TLS listeners the tests start."""

from __future__ import annotations

import pathlib
import shutil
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
