"""What one catch-all route costs a small exchange, against no routes, in one run.

    PYTHONPATH=src .venv/bin/python bench/routes_cost.py [--rounds 15] [--exchanges 200000]

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through EdgeProtocol
and UpstreamConnection on stand-in transports, no sockets, the host's production settings)
with `routes=None` and with one route that takes every request, each in a fresh process,
alternating, and prints the best ns per exchange of each and their difference.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CODE = ("import sys, timeouts_cost as t; "
        "routes = [{'entries': [0]}] if sys.argv[2] == 'route' else None; "
        "print(t.exchange_cost(t.ON | {'routes': routes}, int(sys.argv[1])) * 1e9)")


def one(kind: str, exchanges: int) -> float:
    src = os.environ.get("PYTHONPATH", str(HERE.parent / "src"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run([sys.executable, "-c", CODE, str(exchanges), kind], env=env,
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--exchanges", type=int, default=200_000)
    args = parser.parse_args()
    best = {"none": float("inf"), "route": float("inf")}
    for _ in range(args.rounds):
        for kind in best:
            best[kind] = min(best[kind], one(kind, args.exchanges))
    print(f"{best['none']:8.0f} ns per exchange  routes=None")
    print(f"{best['route']:8.0f} ns per exchange  one catch-all route")
    print(f"{(best['route'] / best['none'] - 1) * 100:+7.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
