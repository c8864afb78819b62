"""One small exchange through the native path, two builds side by side.

    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] [--rounds 7] [--chunked]
    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] --callgrind --exchanges 20000
    .venv/bin/python bench/exchange_ab.py SRC SRC --after-table 'KEY=LITERAL' ...
    .venv/bin/python bench/exchange_ab.py BEFORE_SRC [AFTER_SRC] --after-setting NAME=VALUE ...

Runs `timeouts_cost.exchange_cost` (one GET and its 13-byte response through EdgeProtocol
and UpstreamConnection on stand-in transports, no sockets) with the host's production
settings, in a fresh process per run, alternating the two source trees (the second
defaults to this checkout's src/), and prints the best ns per exchange of each.
`--chunked` makes it a POST with a chunked 10-byte body answered with a chunked body,
so that both body decoders run. `--after-table KEY=LITERAL` (repeatable) adds an
`UpstreamTable` keyword (a Python literal) to the second tree's table only: a setting of
a new build against the same build without it, or against an older one that lacks it.
`--after-setting NAME=VALUE` is the same option by another name (VALUE a Python literal,
such as request_id_header=b"x-request-id").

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


def with_table(code: str, extra: dict) -> str:
    """`code` with `extra` keywords added to the production settings."""
    if not extra:
        return code
    return code.replace("t.exchange_cost(t.ON,", f"t.exchange_cost({{**t.ON, **{extra!r}}},")


def table_keyword(text: str) -> tuple[str, object]:
    key, equals, value = text.partition("=")
    if not equals or not key.isidentifier():
        raise argparse.ArgumentTypeError(f"expected KEY=LITERAL, got {text!r}")
    try:
        return key, ast.literal_eval(value)
    except (ValueError, SyntaxError) as exc:
        raise argparse.ArgumentTypeError(f"{key}: not a Python literal: {exc}") from None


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
        "--after-table",
        "--after-setting",
        dest="after_table",
        type=table_keyword,
        action="append",
        default=[],
        metavar="KEY=LITERAL",
        help="an UpstreamTable keyword for the second tree only, e.g. date_header=True",
    )
    parser.add_argument(
        "--callgrind",
        action="store_true",
        help="count instructions per exchange (N = --exchanges, say 20000)",
    )
    args = parser.parse_args()
    code = CHUNKED if args.chunked else CODE
    # Keyed by label: the two trees may be one, with and without the extra keywords.
    extra = dict(args.after_table)
    runs = {
        f"{args.before}": (args.before, code),
        f"{args.after}{' ' + repr(extra) if extra else ''}": (args.after, with_table(code, extra)),
    }
    if args.callgrind:
        counts = {label: per_exchange(src, args.exchanges, c) for label, (src, c) in runs.items()}
        base = counts[next(iter(counts))]
        for label, n in counts.items():
            print(f"{n:10.0f} instructions per exchange  {(n / base - 1) * 100:+6.2f} %  {label}")
        return 0
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(args.rounds):
        for label, (src, c) in runs.items():
            best[label] = min(best[label], one(src, args.exchanges, c))
    for label, ns in best.items():
        print(f"{ns:8.0f} ns per exchange  {label}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
