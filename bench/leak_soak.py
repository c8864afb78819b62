"""100,000 exchanges of every kind through one real proxy, then what is left:
live protocol objects, references to the table and what it shares, resident
memory. The rounds are those of tests/leak_soak.py (pipelined, keep-alive,
chunked, errors, queue time-outs, lost connections).

    PYTHONPATH=src .venv/bin/python bench/leak_soak.py [EXCHANGES]

Exits 1 when anything grew (RSS bound: 16 MiB).
"""

from __future__ import annotations

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from leak_soak import soak  # noqa: E402
from rig.loopback import run  # noqa: E402

RSS_BOUND = 16 << 20


def main(argv: list[str]) -> int:
    exchanges = int(argv[1]) if len(argv) > 1 else 100_000
    started = time.perf_counter()
    r = run(soak, exchanges, limit=3600)
    took = time.perf_counter() - started
    grown = r["rss_after"] - r["rss_before"]
    print(f"exchanges        {r['exchanges']} in {took:.1f} s")
    print(f"live objects     {r['objects_before']} -> {r['objects_after']}")
    print(f"reference counts {r['refs_before']} -> {r['refs_after']}")
    print(
        f"RSS              {r['rss_before'] >> 10} KiB -> {r['rss_after'] >> 10} KiB "
        f"({grown / 1024:+.0f} KiB, bound {RSS_BOUND >> 20} MiB)"
    )
    print(f"stats            {r['stats_after']}")
    ok = (
        r["objects_before"] == r["objects_after"] == r["objects_settled"]
        and r["refs_before"] == r["refs_after"]
        and grown <= RSS_BOUND
    )
    print("no growth" if ok else "GROWTH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
