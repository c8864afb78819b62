"""Requests served against requests counted across a reload: keep-alive load
through a supervisor with two workers, the supervisor's /metrics scraped
every INTERVAL seconds, SIGHUP once half the load is served. The counted
figure is what Prometheus' increase() makes of the scrapes of the unlabelled
pellix_edge_requests_total (a fall is taken as a counter reset).

    PYTHONPATH=src .venv/bin/python bench/reload_counts.py [--requests N] [--interval S]

Prints one line: served, failures, increase over the scrapes, resets seen.
Everything runs on loopback and is stopped at the end.
"""

from __future__ import annotations

import argparse
import itertools
import pathlib
import signal
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from rig.processes import (  # noqa: E402
    KeepAliveLoad,
    free_port,
    logged_ports,
    request,
    start_edge,
    start_origin,
    wait_for,
)

CLIENTS = 4


def _sum(admin: int) -> float:
    body = request(admin, "GET", "/metrics")[2].decode()
    for family in text_string_to_metric_families(body):
        for sample in family.samples:
            if sample.name == "pellix_edge_requests_total" and not sample.labels:
                return sample.value
    return 0.0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=3000, help="per client (4 clients)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between scrapes")
    args = parser.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="reload-counts-"))
    origin_port, port, admin = free_port(), free_port(), free_port()
    origin = start_origin(origin_port, tmp)
    config = tmp / "edge.toml"
    config.write_text(
        f'listen = "127.0.0.1:{port}"\nupstream = ["127.0.0.1:{origin_port}"]\n'
        f'pool = 2\nworkers = 2\nadmin = "127.0.0.1:{admin}"\naccess_log = "off"\n'
    )
    edge = start_edge(["--config", str(config)], tmp, port=port)
    try:
        wait_for(lambda: len(logged_ports(edge, r"admin on http://127\.0\.0\.1:(\d+)/")) >= 2)
        scrapes = [_sum(admin)]
        loads = [KeepAliveLoad(port, "/", limit=args.requests) for _ in range(CLIENTS)]
        for load in loads:
            load.start()
        reloaded = False
        while any(load.is_alive() for load in loads):
            time.sleep(args.interval)
            scrapes.append(_sum(admin))
            served = sum(len(load.answers) for load in loads)
            if not reloaded and served >= CLIENTS * args.requests // 2:
                edge.signal(signal.SIGHUP)
                reloaded = True
        wait_for(lambda: edge.output().count("old worker") >= 2, timeout=60)
        scrapes.append(_sum(admin))
        steps = list(itertools.pairwise(scrapes))
        increase = sum(b - a if b >= a else b for a, b in steps)
        resets = sum(1 for a, b in steps if b < a)
        served = sum(len(load.answers) for load in loads)
        failures = sum(len(load.failures) for load in loads)
        print(
            f"served={served} failures={failures} increase={increase:.0f} "
            f"scrapes={len(scrapes)} resets={resets} reloaded={reloaded}"
        )
        return 0 if increase == served else 1
    finally:
        edge.stop()
        origin.stop()


if __name__ == "__main__":
    sys.exit(main())
