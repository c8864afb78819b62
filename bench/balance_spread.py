"""How requests spread over identical origins, per policy.

    .venv/bin/python bench/balance_spread.py [--origins 3] [--requests 300] [--clients 16]
        [--policy ewma --policy spread ...] [--weights 1,1,1] [--hash-key client]

Starts that many identical nginx origins on loopback (each answers /small with its
own port), then for each policy a pellix-edge (one worker) in front of them, and
sends the requests twice: one after another on one keep-alive connection, then
from `--clients` concurrent keep-alive connections. Prints the requests each
origin served in both runs, in upstream order.
"""

from __future__ import annotations

import argparse
import http.client
import sys
import tempfile
import threading
from collections import Counter
from pathlib import Path

from procs import LOOPBACK, Proc, exit_on_sigterm, free_port
from servers import REPO, nginx_argv, nginx_common

POLICIES = ("ewma", "round-robin", "least-connections", "spread", "hash")


def start_origins(tmp: Path, count: int) -> tuple[list[Proc], list[int]]:
    procs, ports = [], []
    for number in range(count):
        port = free_port()
        name = f"origin{number}"
        conf = nginx_common(tmp, name) + (
            f"    server {{ listen {LOOPBACK}:{port}; "
            f'location = /small {{ default_type text/plain; return 200 "{port}"; }} }}\n}}\n'
        )
        proc = Proc(name, nginx_argv(tmp, name, conf), tmp / f"{name}.log")
        proc.wait_port(port)
        procs.append(proc)
        ports.append(port)
    return procs, ports


def start_edge(
    tmp: Path, ports: list[int], args: argparse.Namespace, policy: str
) -> tuple[Proc, int]:
    port = free_port()
    argv = [sys.executable, "-m", "pellix.edge", "--listen", f"{LOOPBACK}:{port}", "--workers", "1"]
    argv += ["--policy", policy, "--pool", "4", "--log-level", "warning"]
    weights = [int(w) for w in args.weights.split(",")] if args.weights else []
    for number, origin in enumerate(ports):
        argv += ["--upstream", f"{LOOPBACK}:{origin}"]
        if number < len(weights) and weights[number] != 1:
            argv += ["--weight", f"{LOOPBACK}:{origin}={weights[number]}"]
    if policy == "hash":
        argv += ["--hash-key", args.hash_key]
    proc = Proc(f"edge-{policy}", argv, tmp / f"edge-{policy}.log", cwd=REPO)
    proc.wait_port(port)
    return proc, port


def fetch(port: int, count: int, counts: Counter[int], lock: threading.Lock, tag: int) -> None:
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
    try:
        for _ in range(count):
            conn.request("GET", "/small", headers={"x-client": str(tag)})
            response = conn.getresponse()
            body = response.read()
            with lock:
                counts[int(body)] += 1
    finally:
        conn.close()


def run(port: int, requests: int, clients: int) -> Counter[int]:
    counts: Counter[int] = Counter()
    lock = threading.Lock()
    threads = [
        threading.Thread(target=fetch, args=(port, requests // clients, counts, lock, n))
        for n in range(clients)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--origins", type=int, default=3)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--policy", action="append", choices=POLICIES)
    parser.add_argument("--weights", default="", help="comma-separated, in upstream order")
    parser.add_argument("--hash-key", default="header:x-client")
    args = parser.parse_args()
    exit_on_sigterm()
    with tempfile.TemporaryDirectory(prefix="balance-") as name:
        tmp = Path(name)
        origins, ports = start_origins(tmp, args.origins)
        try:
            print(f"{args.origins} origins, {args.requests} requests; counts in upstream order")
            print(f"{'policy':<18} {'sequential':<22} {args.clients} concurrent")
            for policy in args.policy or POLICIES:
                edge, port = start_edge(tmp, ports, args, policy)
                try:
                    sequential = run(port, args.requests, 1)
                    concurrent = run(port, args.requests, args.clients)
                finally:
                    edge.stop()
                seq = "/".join(str(sequential[p]) for p in ports)
                con = "/".join(str(concurrent[p]) for p in ports)
                print(f"{policy:<18} {seq:<22} {con}")
        finally:
            for proc in origins:
                proc.stop()


if __name__ == "__main__":
    main()
