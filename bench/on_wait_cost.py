"""What the on-demand pool callback costs when the pool suffices.

    .venv/bin/python bench/on_wait_cost.py [--rounds 7] [--exchanges 200000]

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through
EdgeProtocol and UpstreamConnection on stand-in transports, no sockets) with the
host's production settings, without and with `on_wait`, in a fresh process per
run, alternating, and prints the best ns per exchange of each. The one origin
connection is always free, so `on_wait` is never called: the figures should be
equal within noise.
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
    "s = dict(t.ON, on_wait=print) if sys.argv[2] == 'on' else t.ON; "
    "print(t.exchange_cost(s, int(sys.argv[1])) * 1e9)"
)


def one(mode: str, exchanges: int) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE.parent / "src"), str(HERE)]))
    out = subprocess.run(
        [sys.executable, "-c", CODE, str(exchanges), mode],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exchanges", type=int, default=200_000)
    args = parser.parse_args()
    best = {"off": float("inf"), "on": float("inf")}
    for _ in range(args.rounds):
        for mode in best:
            best[mode] = min(best[mode], one(mode, args.exchanges))
    for mode, ns in best.items():
        print(f"{ns:8.0f} ns per exchange  on_wait {mode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
