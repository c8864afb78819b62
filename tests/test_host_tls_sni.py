"""Several certificates chosen by SNI ([[certificate]]) with --io native: a
client gets the first certificate that holds the name it asks for, and the
default one without SNI or with a name none holds; the key files that others
may read are warned about; one that cannot be used is refused, as at a
reload (which checks the file the same way)."""

from __future__ import annotations

import asyncio
import logging
import pathlib
import shutil
import socket
import ssl
import subprocess

import pytest

from pellix.edge import Config, ConfigError, EdgeServer
from pellix.edge.cli import validate
from pellix.edge.config import Certificate
from pellix.edge.demo import start_origin
from pellix.edge.server import loop_factory


def make(where: pathlib.Path, name: str, *names: str) -> tuple[pathlib.Path, pathlib.Path]:
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = where / f"{name}.pem", where / f"{name}.key"
    san = ",".join(f"DNS:{n}" for n in (name, *names))
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        + ["-nodes", "-days", "1", "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={name}"]
        + ["-addext", f"subjectAltName={san}"],
        check=True,
        capture_output=True,
        timeout=60,
    )
    return cert, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    where = tmp_path_factory.mktemp("sni")
    return {
        "default": make(where, "localhost"),
        "shop": make(where, "shop.test", "*.shop.test"),
        "api": make(where, "api.test"),
    }


def served_name(port: int, cafile: pathlib.Path, sni: str | None) -> str:
    context = ssl.create_default_context(cafile=str(cafile))
    context.check_hostname = False  # the name is what this test looks at
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=sni) as tls:
            subject = dict(item for rdn in tls.getpeercert()["subject"] for item in rdn)
            return subject["commonName"]


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_the_certificate_follows_the_name_asked_for(loop_name, certs, tmp_path):
    bundle = tmp_path / "all.pem"
    bundle.write_bytes(b"".join(cert.read_bytes() for cert, _ in certs.values()))
    cases = [
        ("shop.test", "shop.test"),
        ("www.shop.test", "shop.test"),  # a wildcard name
        ("api.test", "api.test"),
        ("API.TEST", "api.test"),
        ("other.test", "localhost"),  # no certificate holds it: the default
        (None, "localhost"),  # no SNI: the default
    ]

    async def main():
        origin = await start_origin()
        config = Config(
            upstreams=(f"127.0.0.1:{origin.sockets[0].getsockname()[1]}",),
            listen=("127.0.0.1:0",),
            tls_cert=certs["default"][0],
            tls_key=certs["default"][1],
            certificates=[
                {"cert": certs["shop"][0], "key": certs["shop"][1]},
                Certificate(*certs["api"]),
            ],
            pool=1,
            io="native",
        )
        try:
            async with EdgeServer(config) as server:
                port = server.addresses[0].port
                return [await asyncio.to_thread(served_name, port, bundle, sni) for sni, _ in cases]
        finally:
            origin.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        served = runner.run(asyncio.wait_for(main(), 60))
    assert served == [want for _, want in cases]


def test_a_certificate_that_cannot_be_used_is_refused(certs):
    base = dict(upstreams=("127.0.0.1:9",), tls_cert=certs["default"][0])
    base["tls_key"] = certs["default"][1]
    mismatched = Config(**base, certificates=[{"cert": certs["shop"][0], "key": certs["api"][1]}])
    with pytest.raises(ConfigError, match="cannot load the TLS certificate or key"):
        validate(mismatched)
    with pytest.raises(ConfigError, match="no such file"):
        Config(**base, certificates=[{"cert": "/nonexistent.pem", "key": certs["api"][1]}]).check()
    with pytest.raises(ConfigError, match="needs tls_cert"):
        Config(upstreams=("127.0.0.1:9",), certificates=[Certificate(*certs["api"])])


def test_a_key_others_may_read_is_warned_about(certs, tmp_path, caplog):
    from pellix.edge import tls

    readable = tmp_path / "readable.key"
    readable.write_bytes(certs["api"][1].read_bytes())
    readable.chmod(0o644)
    config = Config(
        upstreams=("127.0.0.1:9",),
        tls_cert=certs["default"][0],
        tls_key=certs["default"][1],
        certificates=[Certificate(certs["api"][0], readable)],
    )
    with caplog.at_level(logging.WARNING):
        tls.warn_if_key_readable(config)
    assert [r.getMessage() for r in caplog.records] == [
        f"the TLS key {readable} can be read by other users (mode 644); chmod o-rwx it"
    ]


def test_certificate_tables_of_a_config_file_are_relative_to_it(certs, tmp_path):
    from pellix.edge.cli import load_file

    (tmp_path / "conf").mkdir()
    path = tmp_path / "conf" / "edge.toml"
    path.write_text(
        'upstream = "127.0.0.1:9"\n'
        f'tls_cert = "{certs["default"][0]}"\ntls_key = "{certs["default"][1]}"\n'
        '[[certificate]]\ncert = "shop.pem"\nkey = "shop.key"\nchain = "chain.pem"\n'
    )
    config = Config(**load_file(path))
    here = tmp_path / "conf"
    assert config.certificates == (
        Certificate(here / "shop.pem", here / "shop.key", here / "chain.pem"),
    )
