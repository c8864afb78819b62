"""One small exchange through the native path, two builds side by side.

    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] [--rounds 7]

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through EdgeProtocol
and UpstreamConnection on stand-in transports, no sockets) with the host's production
settings, in a fresh process per run, alternating the two source trees (the second
defaults to this checkout's src/), and prints the best ns per exchange of each.

With `--callgrind`, counts instead the instructions per exchange of each tree under
valgrind's callgrind: a run of 2N exchanges less one of N, over N (start-up and
warm-up cancel out). Counts repeat exactly for the same build, whatever else the
machine is doing, so a change of a fraction of a percent shows.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CODE = ("import sys, timeouts_cost as t; "
        "print(t.exchange_cost(t.ON, int(sys.argv[1])) * 1e9)")


def one(src: str, exchanges: int) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run([sys.executable, "-c", CODE, str(exchanges)], env=env, check=True,
                         capture_output=True, text=True)
    return float(out.stdout)


def instructions(src: str, exchanges: int) -> int:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          sys.executable, "-c", CODE, str(exchanges)], env=env, check=True,
                         capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_exchange(src: str, exchanges: int) -> float:
    return (instructions(src, 2 * exchanges) - instructions(src, exchanges)) / exchanges


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after", nargs="?", default=str(HERE.parent / "src"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exchanges", type=int, default=200_000)
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions per exchange (N = --exchanges, say 20000)")
    args = parser.parse_args()
    if args.callgrind:
        counts = {src: per_exchange(src, args.exchanges) for src in (args.before, args.after)}
        base = counts[args.before]
        for src, n in counts.items():
            print(f"{n:10.0f} instructions per exchange  {(n / base - 1) * 100:+6.2f} %  {src}")
        return 0
    best = {args.before: float("inf"), args.after: float("inf")}
    for _ in range(args.rounds):
        for src in best:
            best[src] = min(best[src], one(src, args.exchanges))
    for src, ns in best.items():
        print(f"{ns:8.0f} ns per exchange  {src}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
