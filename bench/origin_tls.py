"""HTTPS toward the origin: plain HTTP clients (wrk) through each proxy to an
nginx origin that serves only HTTPS, its certificate under a CA made here and
given to every proxy, which verifies it. pellix with `--io native` (the
reactor is the TLS client) against `--io loop` (the loop's ssl transport), on
both loops, and nginx (`proxy_pass https://`, upstream keep-alive, session
reuse) as the reference. Each proxy runs pinned to PROXY_CPU; wrk shares
ORIGIN_CPU with the origin. Rounds alternate between the proxies; medians and
their ratios to nginx are printed as a Markdown table.

    PYTHONPATH=src .venv/bin/python bench/origin_tls.py [--rounds 3] [--seconds 5] \\
        [--proxies nginx,pellix-native-asyncio,...] [--connections 50]

Two figures per proxy: keep-alive (the origin connections stay open: the cost
of TLS records on the origin side), and `--reconnect N` (the origin closes
each connection after N requests, 10 by default: new origin connections, each
resuming the session of the one before, are part of the cost). CPU per
request is the proxy's user + system CPU over the run divided by what it
served.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from procs import LOOPBACK, Proc, cpu_seconds, free_port  # noqa: E402
from servers import (  # noqa: E402
    ORIGIN_CPU,
    PELLIX_POOL,
    PROXY_CPU,
    SMALL_BODY,
    nginx_argv,
    nginx_common,
    nginx_worker,
    python_env,
    taskset,
)
from wrk import run_wrk  # noqa: E402


def openssl(*argv: str) -> None:
    subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=60)


def origin_certificate(tmp: Path) -> tuple[Path, Path, Path]:
    """A CA, and the origin's certificate (localhost, 127.0.0.1) under it."""
    ca, ca_key = tmp / "ca.pem", tmp / "ca.key"
    cert, key, csr, ext = tmp / "origin.pem", tmp / "origin.key", tmp / "o.csr", tmp / "o.ext"
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-days", "1", "-keyout", str(ca_key), "-out", str(ca),
            "-subj", "/CN=bench ca", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")  # fmt: skip
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-new", *curve, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=origin")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
            "-CAcreateserial", "-days", "1", "-extfile", str(ext), "-out", str(cert))  # fmt: skip
    return ca, cert, key


def start_https_origin(
    tmp: Path, cert: Path, key: Path, per_connection: int, protocols: str
) -> tuple[Proc, int]:
    """nginx serving /small over HTTPS only (`protocols`, tickets and a
    session cache), closing each connection after `per_connection` requests."""
    port = free_port()
    name = f"origin-{per_connection}"
    conf = (
        nginx_common(tmp, name)
        + f"""
    server {{
        listen {LOOPBACK}:{port} ssl backlog=4096;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
        ssl_session_cache shared:origin:10m;
        ssl_session_tickets on;
        keepalive_requests {per_connection};
        location = /small {{
            default_type text/plain;
            return 200 "{SMALL_BODY.decode().rstrip()}\\n";
        }}
    }}
}}
"""
    )
    proc = Proc(name, taskset(ORIGIN_CPU, nginx_argv(tmp, name, conf)), tmp / f"{name}.log")
    proc.wait_port(port)
    return proc, port


def start_nginx(tmp: Path, origin: int, port: int, ca: Path) -> tuple[Proc, int]:
    conf = (
        nginx_common(tmp, "nginx-proxy")
        + f"""
    upstream origin {{
        server {LOOPBACK}:{origin};
        keepalive 128;
    }}
    server {{
        listen {LOOPBACK}:{port} backlog=4096;
        location / {{
            proxy_pass https://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate {ca};
            proxy_ssl_name localhost;
            proxy_ssl_server_name on;
            proxy_ssl_session_reuse on;
            proxy_ssl_protocols TLSv1.2 TLSv1.3;
        }}
    }}
}}
"""
    )
    proc = Proc("nginx", taskset(PROXY_CPU, nginx_argv(tmp, "nginx-proxy", conf)), tmp / "n.log")
    proc.wait_port(port)
    return proc, nginx_worker(proc)


def start_pellix(loop: str, io: str):
    def start(tmp: Path, origin: int, port: int, ca: Path) -> tuple[Proc, int]:
        argv = [sys.executable, "-m", "pellix.edge", "--listen", f"{LOOPBACK}:{port}"]
        argv += ["--upstream", f"{LOOPBACK}:{origin}", "--loop", loop, "--io", io]
        argv += ["--upstream-tls", "--upstream-ca", str(ca)]
        argv += ["--pool", str(PELLIX_POOL), "--backlog", "4096", "--log-level", "warning"]
        argv += ["--drain-timeout", "1"]
        name = f"pellix-{io}-{loop}"
        proc = Proc(name, taskset(PROXY_CPU, argv), tmp / f"{name}.log", env=python_env())
        proc.wait_port(port, timeout=20)
        return proc, proc.pid

    return start


PROXIES = {
    "nginx": start_nginx,
    "pellix-native-asyncio": start_pellix("asyncio", "native"),
    "pellix-native-uvloop": start_pellix("uvloop", "native"),
    "pellix-loop-asyncio": start_pellix("asyncio", "loop"),
    "pellix-loop-uvloop": start_pellix("uvloop", "loop"),
}


def measure(name: str, tmp: Path, origins: dict[str, int], ca: Path, args) -> dict:
    out: dict = {"name": name}
    for figure, origin in origins.items():
        port = free_port()
        proc, pid = PROXIES[name](tmp, origin, port, ca)
        try:
            run_wrk(port, "/small", args.connections, 1, ORIGIN_CPU)  # warm-up
            before = cpu_seconds(pid)
            r = run_wrk(port, "/small", args.connections, args.seconds, ORIGIN_CPU)
            cpu = cpu_seconds(pid) - before
        finally:
            proc.stop()
        out[f"{figure}_rps"] = r["rps"]
        out[f"{figure}_us"] = cpu / max(1, r["requests"]) * 1e6
        out[f"{figure}_errors"] = sum(r["errors"].values())
    return out


def cell(m: dict, base: dict | None, k: str, name: str) -> str:
    ratio = f" ({m[k] / base[k]:.2f}x)" if base and name != "nginx" and base[k] else ""
    return f"{m[k]:.0f}{ratio}" if m[k] >= 100 else f"{m[k]:.1f}{ratio}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--reconnect", type=int, default=10)
    parser.add_argument(
        "--origin-protocols", default="TLSv1.2 TLSv1.3", help="the origin's ssl_protocols"
    )
    parser.add_argument("--proxies", default=",".join(PROXIES))
    args = parser.parse_args(argv[1:])
    names = args.proxies.split(",")
    results: list[dict] = []
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        tmp.chmod(0o755)  # nginx workers run unprivileged when the master is root
        ca, cert, key = origin_certificate(tmp)
        for path in (cert, key):
            path.chmod(0o644)
        started = [
            ("keepalive", start_https_origin(tmp, cert, key, 1_000_000, args.origin_protocols)),
            (
                "reconnect",
                start_https_origin(tmp, cert, key, args.reconnect, args.origin_protocols),
            ),
        ]
        try:
            origins = {figure: port for figure, (_, port) in started}
            for _ in range(args.rounds):
                for name in names:
                    r = measure(name, tmp, origins, ca, args)
                    print(
                        f"{name:22} keep-alive {r['keepalive_rps']:8.0f} req/s "
                        f"{r['keepalive_us']:6.1f} us/req  reconnect {r['reconnect_rps']:8.0f} "
                        f"req/s {r['reconnect_us']:6.1f} us/req  errors "
                        f"{r['keepalive_errors']}/{r['reconnect_errors']}",
                        flush=True,
                    )
                    results.append(r)
        finally:
            for _, (proc, _) in started:
                proc.stop()
    keys = ["keepalive_rps", "keepalive_us", "reconnect_rps", "reconnect_us"]
    med = {
        n: {k: statistics.median(r[k] for r in results if r["name"] == n) for k in keys}
        for n in names
    }
    base = med.get("nginx")
    print(
        "\n| proxy | keep-alive req/s | CPU us/req "
        f"| origin closing every {args.reconnect}: req/s | CPU us/req |"
    )
    print("| --- | --- | --- | --- | --- |")
    for n in names:
        print(f"| {n} | " + " | ".join(cell(med[n], base, k, n) for k in keys) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
