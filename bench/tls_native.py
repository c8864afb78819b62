"""HTTPS through each proxy beside nginx, with the same certificate: keep-alive
requests (wrk over https), full handshakes and resumed handshakes (`openssl
s_time -new` and `-reuse`: one GET per connection). Each proxy runs pinned to
PROXY_CPU in front of the nginx origin of servers.py; the load generator
shares ORIGIN_CPU with the origin. Rounds alternate between the proxies; the
medians and their ratios to nginx are printed as a Markdown table.

    PYTHONPATH=src .venv/bin/python bench/tls_native.py [--rounds 3] [--seconds 5] \
        [--proxies nginx-tls,haproxy-tls,pellix-native-asyncio,...] [--connections 50] \
        [--keepalive-only | --handshakes-only] [--compare NAME=SRC ...] [--pellix-args "FLAGS"] \
        [--variant NAME="FLAGS" ...]

`--compare NAME=SRC` adds `NAME-native-asyncio` and `NAME-native-uvloop`
(each before its pellix-native row when that is measured): the same proxy
run from another copy of the package sources with its built modules (a
build before a change), in the same alternating rounds; `--variant
NAME="FLAGS"` adds `NAME-native-asyncio` (and uvloop): this build with more
flags. `--pellix-args` gives every pellix proxy more flags.

or `make bench-tls` (BENCH_TLS_ARGS passes the options). HAProxy
(`haproxy-tls`) is measured when it is installed (`tools/setup-system haproxy`).

CPU per request (or per connection) is the proxy's user + system CPU over the
run divided by what it served.
"""

from __future__ import annotations

import argparse
import re
import shutil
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
    nginx_argv,
    nginx_common,
    nginx_worker,
    python_env,
    start_origin,
    taskset,
)
from wrk import run_wrk  # noqa: E402


def certificate(where: Path) -> tuple[Path, Path]:
    cert, key = where / "edge.pem", where / "edge.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        + ["-nodes", "-days", "1", "-keyout", str(key), "-out", str(cert), "-subj", "/CN=localhost"]
        + ["-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True,
        capture_output=True,
    )
    return cert, key


def start_nginx_tls(tmp: Path, origin: int, port: int, cert: Path, key: Path):
    conf = (
        nginx_common(tmp, "nginx-tls")
        + f"""
    upstream origin {{
        server {LOOPBACK}:{origin};
        keepalive 128;
    }}
    server {{
        listen {LOOPBACK}:{port} ssl backlog=4096;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""
    )
    proc = Proc("nginx-tls", taskset(PROXY_CPU, nginx_argv(tmp, "nginx-tls", conf)), tmp / "n.log")
    proc.wait_port(port)
    return proc, nginx_worker(proc)


def start_haproxy_tls(tmp: Path, origin: int, port: int, cert: Path, key: Path):
    """HAProxy, one thread, terminating TLS with the same certificate (`bind
    ... ssl crt`: the chain and key in one file); TLS 1.2 and 1.3, tickets on
    (its default), origin connections reused."""
    bundle = tmp / "haproxy-edge.pem"
    bundle.write_bytes(cert.read_bytes() + key.read_bytes())
    conf = f"""
global
    nbthread 1
    maxconn 10100
    no strict-limits
    ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
    mode http
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout http-keep-alive 1h
frontend fe
    bind {LOOPBACK}:{port} ssl crt {bundle} alpn http/1.1
    default_backend be
backend be
    http-reuse always
    server origin {LOOPBACK}:{origin} maxconn 10000
"""
    path = tmp / "haproxy-tls.cfg"
    path.write_text(conf)
    argv = ["haproxy", "-f", str(path), "-db"]
    proc = Proc("haproxy-tls", taskset(PROXY_CPU, argv), tmp / "haproxy-tls.log")
    proc.wait_port(port)
    return proc, proc.pid


EXTRA_PELLIX_ARGS: list[str] = []
"""Flags every pellix proxy gets besides its own (--pellix-args)."""


def start_pellix_tls(
    loop: str, io: str, src: Path | None = None, label: str = "pellix", extra: tuple[str, ...] = ()
):
    def start(tmp: Path, origin: int, port: int, cert: Path, key: Path):
        argv = [sys.executable, "-m", "pellix.edge", "--listen", f"{LOOPBACK}:{port}"]
        argv += ["--upstream", f"{LOOPBACK}:{origin}", "--loop", loop, "--io", io]
        argv += ["--pool", str(PELLIX_POOL), "--backlog", "4096", "--log-level", "warning"]
        argv += ["--tls-cert", str(cert), "--tls-key", str(key), "--drain-timeout", "1"]
        argv += [*EXTRA_PELLIX_ARGS, *extra]
        name = f"{label}-{io}-{loop}"
        env = python_env()
        if src is not None:
            env["PYTHONPATH"] = str(src)
        proc = Proc(name, taskset(PROXY_CPU, argv), tmp / f"{name}.log", env=env)
        proc.wait_port(port, timeout=20)
        return proc, proc.pid

    return start


PROXIES = {
    "nginx-tls": start_nginx_tls,
    "haproxy-tls": start_haproxy_tls,
    "pellix-native-asyncio": start_pellix_tls("asyncio", "native"),
    "pellix-native-uvloop": start_pellix_tls("uvloop", "native"),
    "pellix-loop-asyncio": start_pellix_tls("asyncio", "loop"),
    "pellix-loop-uvloop": start_pellix_tls("uvloop", "loop"),
}


# One openssl s_time is a blocking client slower than a server's handshake,
# so several run at once, each on a core of its own (neither the proxy's nor
# the origin's).
S_TIME_CPUS = (2, 3, 4, 5)


def s_time(port: int, mode: str, seconds: int) -> int:
    """Connections the `openssl s_time` clients made (one GET each): mode
    -new (full handshakes) or -reuse (resumed)."""
    procs = []
    for cpu in S_TIME_CPUS:
        argv = ["taskset", "-c", str(cpu), "openssl", "s_time", "-connect", f"{LOOPBACK}:{port}"]
        argv += ["-www", "/small", mode, "-time", str(seconds)]
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    total = 0
    for proc in procs:
        out, err = proc.communicate(timeout=seconds + 60)
        found = re.findall(rb"(\d+) connections in [\d.]+s", out)
        if not found:
            raise RuntimeError(f"s_time failed: {out[-400:]!r} {err[-400:]!r}")
        total += int(found[-1])
    return total


def measure(name: str, tmp: Path, origin: int, cert: Path, key: Path, args) -> dict:
    port = free_port()
    proc, pid = PROXIES[name](tmp, origin, port, cert, key)
    try:
        run_wrk_https(port, "/small", args.connections, 1)  # warm-up
        out: dict = {"name": name, "keepalive_rps": 0.0, "keepalive_us": 0.0, "errors": 0}
        if not args.handshakes_only:
            before = cpu_seconds(pid)
            r = run_wrk_https(port, "/small", args.connections, args.seconds)
            cpu = cpu_seconds(pid) - before
            out["keepalive_rps"] = r["rps"]
            out["keepalive_us"] = cpu / max(1, r["requests"]) * 1e6
            out["errors"] = sum(r["errors"].values())
        for mode, key_name in (("-new", "full"), ("-reuse", "resumed")):
            if args.keepalive_only:
                out[f"{key_name}_per_s"] = out[f"{key_name}_us"] = 0.0
                continue
            before = cpu_seconds(pid)
            n = s_time(port, mode, args.seconds)
            cpu = cpu_seconds(pid) - before
            out[f"{key_name}_per_s"] = n / args.seconds
            out[f"{key_name}_us"] = cpu / max(1, n) * 1e6
        return out
    finally:
        proc.stop()


def run_wrk_https(port: int, path: str, connections: int, seconds: float) -> dict:
    return run_wrk(port, path, connections, seconds, ORIGIN_CPU, scheme="https")


def cell(m: dict, base: dict | None, k: str, name: str) -> str:
    ratio = f" ({m[k] / base[k]:.2f}x)" if base and name != "nginx-tls" and base[k] else ""
    return f"{m[k]:.0f}{ratio}" if m[k] >= 100 else f"{m[k]:.1f}{ratio}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=50)
    default = [n for n in PROXIES if n != "haproxy-tls" or shutil.which("haproxy")]
    parser.add_argument("--proxies", default=",".join(default))
    parser.add_argument("--keepalive-only", action="store_true", help="skip the handshakes")
    parser.add_argument("--handshakes-only", action="store_true", help="skip keep-alive")
    parser.add_argument(
        "--compare",
        action="append",
        default=[],
        metavar="NAME=SRC",
        help="package sources (with built modules) to measure beside this one",
    )
    parser.add_argument("--pellix-args", default="", help="more flags for every pellix proxy")
    parser.add_argument(
        "--variant",
        action="append",
        default=[],
        metavar='NAME="FLAGS"',
        help="this build with more flags, measured beside the others",
    )
    args = parser.parse_args(argv[1:])
    names = args.proxies.split(",")
    EXTRA_PELLIX_ARGS.extend(args.pellix_args.split())
    for variant in args.variant:
        label, _, flags = variant.partition("=")
        for loop in ("asyncio", "uvloop"):
            name = f"{label}-native-{loop}"
            extra = tuple(flags.split())
            PROXIES[name] = start_pellix_tls(loop, "native", None, label, extra)
            if f"pellix-native-{loop}" in names:
                names.insert(names.index(f"pellix-native-{loop}") + 1, name)
    for compared in args.compare:
        label, _, src = compared.partition("=")
        for loop in ("asyncio", "uvloop"):
            name = f"{label}-native-{loop}"
            PROXIES[name] = start_pellix_tls(loop, "native", Path(src).resolve(), label)
            if f"pellix-native-{loop}" in names:
                names.insert(names.index(f"pellix-native-{loop}"), name)
    results: list[dict] = []
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        cert, key = certificate(tmp)
        origin = start_origin(tmp)
        try:
            for _ in range(args.rounds):
                for name in names:
                    r = measure(name, tmp, origin.port, cert, key, args)
                    print(
                        f"{name:22} keep-alive {r['keepalive_rps']:8.0f} req/s "
                        f"{r['keepalive_us']:6.1f} us/req  full {r['full_per_s']:6.0f}/s "
                        f"{r['full_us']:6.0f} us  resumed {r['resumed_per_s']:6.0f}/s "
                        f"{r['resumed_us']:6.0f} us  errors {r['errors']}",
                        flush=True,
                    )
                    results.append(r)
        finally:
            origin.proc.stop()
    keys = ["keepalive_rps", "keepalive_us", "full_per_s", "full_us", "resumed_per_s", "resumed_us"]
    med = {
        n: {k: statistics.median(r[k] for r in results if r["name"] == n) for k in keys}
        for n in names
    }
    base = med.get("nginx-tls")
    print(
        "\n| proxy | keep-alive req/s | CPU us/req | full handshakes/s | CPU us/conn "
        "| resumed/s | CPU us/conn |"
    )
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for n in names:
        print(f"| {n} | " + " | ".join(cell(med[n], base, k, n) for k in keys) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
