"""One small exchange through the native path, two builds side by side.

    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] [--rounds 7] [--chunked]
    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] --callgrind --exchanges 20000
    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] --after-setting NAME=VALUE ...

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through EdgeProtocol
and UpstreamConnection on stand-in transports, no sockets) with the host's production
settings, in a fresh process per run, alternating the two source trees (the second
defaults to this checkout's src/), and prints the best ns per exchange of each.
`--chunked` makes it a POST with a chunked 10-byte body answered with a chunked body,
so that both body decoders run. `--after-setting NAME=VALUE` (repeatable; VALUE a Python
literal, such as request_id_header=b"x-request-id") adds a table setting to the second
tree's runs only, for the cost of a setting the first tree does not have.

With `--callgrind`, counts instead the instructions per exchange of each tree under
valgrind's callgrind: a run of 2N exchanges less one of N, over N (start-up and
warm-up cancel out). Counts repeat exactly for the same build, whatever else the
machine is doing, so a change of a fraction of a percent shows.
"""

from __future__ import annotations

import argparse
import ast
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CODE = "import sys, timeouts_cost as t; print(t.exchange_cost(t.ON, int(sys.argv[1])) * 1e9)"
CHUNKED = (
    "import sys, timeouts_cost as t; "
    "t.REQUEST = (b'POST /small HTTP/1.1\\r\\nHost: bench\\r\\nTransfer-Encoding: chunked\\r\\n'"
    " b'\\r\\n5\\r\\nhello\\r\\n5\\r\\nworld\\r\\n0\\r\\n\\r\\n'); "
    "t.RESPONSE = (b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n'"
    " b'6\\r\\nhello,\\r\\n7\\r\\n world\\n\\r\\n0\\r\\n\\r\\n'); "
    "print(t.exchange_cost(t.ON, int(sys.argv[1])) * 1e9)"
)


def run(src: str, exchanges: int, code: str, prefix: list[str]) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    return subprocess.run(
        [*prefix, sys.executable, "-c", code, str(exchanges)],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )


def one(src: str, exchanges: int, code: str = CODE) -> float:
    return float(run(src, exchanges, code, []).stdout)


def instructions(src: str, exchanges: int, code: str) -> int:
    out = run(
        src, exchanges, code, ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    )
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_exchange(src: str, exchanges: int, code: str) -> float:
    return (instructions(src, 2 * exchanges, code) - instructions(src, exchanges, code)) / exchanges


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after", nargs="?", default=str(HERE.parent / "src"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exchanges", type=int, default=200_000)
    parser.add_argument(
        "--chunked", action="store_true", help="a chunked request body and a chunked response body"
    )
    parser.add_argument(
        "--callgrind",
        action="store_true",
        help="count instructions per exchange (N = --exchanges, say 20000)",
    )
    parser.add_argument(
        "--after-setting",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a table setting for the second tree only (VALUE a Python literal)",
    )
    args = parser.parse_args()
    code = CHUNKED if args.chunked else CODE
    extra = {}
    for item in args.after_setting:
        name, _, value = item.partition("=")
        extra[name] = ast.literal_eval(value)
    codes = {args.before: code, args.after: code}
    if extra:
        codes[args.after] = f"import timeouts_cost as t; t.ON.update({extra!r}); " + code
    if args.callgrind:
        counts = {src: per_exchange(src, args.exchanges, codes[src]) for src in codes}
        base = counts[args.before]
        for src, n in counts.items():
            print(f"{n:10.0f} instructions per exchange  {(n / base - 1) * 100:+6.2f} %  {src}")
        return 0
    best = {args.before: float("inf"), args.after: float("inf")}
    for _ in range(args.rounds):
        for src in best:
            best[src] = min(best[src], one(src, args.exchanges, codes[src]))
    for src, ns in best.items():
        print(f"{ns:8.0f} ns per exchange  {src}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
