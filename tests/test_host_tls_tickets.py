"""Session tickets under a supervisor: every worker seals and opens them
under the supervisor's keys, so a session that `openssl s_client` saved
resumes on whichever worker takes the connection, and still resumes on the
new workers of a reload. Which workers resumed shows in the supervisor's
/metrics, per worker."""

from __future__ import annotations

import asyncio
import json
import re
import shutil
import signal

import pytest
from prometheus_client.parser import text_string_to_metric_families

from rig.processes import free_port, request, start_edge, start_origin, wait_for
from rig.tls import self_signed

REQUEST = b"GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"
RESUMED = "pellix_edge_tls_resumed_total"
BATCH = 10  # connections at once: the workers take them from one queue
BATCHES = 6  # at most, until every worker has resumed some


def _resumed_by_worker(admin: int) -> dict[str, float]:
    status, _, body = request(admin, "GET", "/metrics")
    assert status == 200
    return {
        s.labels["worker"]: s.value
        for f in text_string_to_metric_families(body.decode())
        for s in f.samples
        if s.name == RESUMED and s.labels.get("worker")
    }


async def _s_client(port: int, cert: str, version: str, session: str, flag: str) -> bytes:
    argv = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", cert]
    argv += ["-servername", "localhost", "-ign_eof", "-tls" + version.replace(".", "_")]
    argv += [flag, session]
    proc = await asyncio.create_subprocess_exec(
        *argv,
        stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT,
    )
    out, _ = await asyncio.wait_for(proc.communicate(REQUEST), 30)
    assert proc.returncode == 0, out[-800:]
    return out


def _offer(port: int, cert: str, version: str, session: str, count: int) -> list[bytes]:
    async def main() -> list[bytes]:
        return list(
            await asyncio.gather(
                *(_s_client(port, cert, version, session, "-sess_in") for _ in range(count))
            )
        )

    return asyncio.run(main())


def _resume_on_every_worker(port: int, admin: int, cert: str, session: str, version: str):
    """Offers the saved session in batches until each of the two workers has
    resumed at least one more connection than before; every one must resume."""
    before = _resumed_by_worker(admin)
    for _ in range(BATCHES):
        for out in _offer(port, cert, version, session, BATCH):
            assert f"Reused, TLSv{version}".encode() in out, out[-800:]
            assert b"HTTP/1.1 200" in out
        now = _resumed_by_worker(admin)
        if len(now) == 2 and all(now[w] > before.get(w, 0) for w in now):
            return
    pytest.fail(f"not every worker was reached: resumed {before} -> {now}")


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_a_session_resumes_on_every_worker_and_after_a_reload(tmp_path, version):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = self_signed(tmp_path)
    origin_port, edge_port, admin_port = free_port(), free_port(), free_port()
    origin = start_origin(origin_port, tmp_path)
    config = tmp_path / "edge.toml"
    lines = {
        "listen": f"127.0.0.1:{edge_port}",
        "upstream": [f"127.0.0.1:{origin_port}"],
        "workers": 2,
        "pool": 2,
        "io": "native",
        "tls_cert": str(cert),
        "tls_key": str(key),
        "admin": f"127.0.0.1:{admin_port}",
        "access_log": "off",
    }
    config.write_text("".join(f"{k} = {json.dumps(v)}\n" for k, v in lines.items()))
    edge = start_edge(["--config", str(config)], tmp_path, port=edge_port)
    try:
        wait_for(lambda: edge.output().count("listening on") == 2, what="both workers serving")
        session = str(tmp_path / "session.pem")
        first = asyncio.run(_s_client(edge_port, str(cert), version, session, "-sess_out"))
        assert f"New, TLSv{version}".encode() in first

        _resume_on_every_worker(edge_port, admin_port, str(cert), session, version)

        # A new generation of workers opens the tickets of the old one.
        edge.signal(signal.SIGHUP)
        wait_for(lambda: "reloaded:" in edge.output(), what="the reload")
        wait_for(
            lambda: len(re.findall(r"old worker \d+ \(pid \d+\) exited", edge.output())) == 2,
            what="the old workers to exit",
        )
        _resume_on_every_worker(edge_port, admin_port, str(cert), session, version)

        output = edge.output()
        assert "Traceback" not in output and "ERROR" not in output
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=30) == 0
    finally:
        edge.stop()
        origin.stop()
