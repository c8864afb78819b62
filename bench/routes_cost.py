"""What one catch-all route costs a small exchange, against no routes, in one run.

    PYTHONPATH=src .venv/bin/python bench/routes_cost.py [--rounds 15] [--exchanges 200000]
        [--target /small] [--before OTHER_SRC]

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through EdgeProtocol
and UpstreamConnection on stand-in transports, no sockets, the host's production settings)
with `routes=None` and with one route that takes every request, each in a fresh process,
alternating, and prints the best ns per exchange of each and their difference. `--target`
replaces the request's target (a path with dot-segments takes the rewrite of the route
key); `--before` runs the same two kinds on a second source tree (an earlier build) too.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CODE = (
    "import sys, timeouts_cost as t; "
    "routes = [{'entries': [0]}] if sys.argv[2] == 'route' else None; "
    "t.REQUEST = t.REQUEST.replace(b'/small', sys.argv[3].encode()); "
    "print(t.exchange_cost(t.ON | {'routes': routes}, int(sys.argv[1])) * 1e9)"
)


def one(src: str, kind: str, exchanges: int, target: str) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run(
        [sys.executable, "-c", CODE, str(exchanges), kind, target],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--exchanges", type=int, default=200_000)
    parser.add_argument("--target", default="/small")
    parser.add_argument("--before", help="a second source tree, run alternately with this one")
    args = parser.parse_args()
    srcs = [os.environ.get("PYTHONPATH", str(HERE.parent / "src"))]
    if args.before:
        srcs.insert(0, args.before)
    best = {(src, kind): float("inf") for src in srcs for kind in ("none", "route")}
    for _ in range(args.rounds):
        for src, kind in best:
            best[src, kind] = min(best[src, kind], one(src, kind, args.exchanges, args.target))
    print(f"target {args.target}")
    for src in srcs:
        none, route = best[src, "none"], best[src, "route"]
        print(f"{src}:")
        print(f"{none:8.0f} ns per exchange  routes=None")
        print(f"{route:8.0f} ns per exchange  one catch-all route")
        print(f"{(route / none - 1) * 100:+7.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
