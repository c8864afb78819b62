"""What the access log and the metrics counters cost one small exchange.

    .venv/bin/python bench/observe_cost.py BEFORE_SRC [--rounds 7] [--exchanges 200000]

One GET and its 13-byte response through EdgeProtocol and UpstreamConnection on
stand-in transports (`timeouts_cost.exchange_cost`'s rig, the host's production
time-outs on), in a fresh process per run, alternating three sides:

- `off`: BEFORE_SRC, a build without exchange records (neither counters nor log);
- `counters`: this checkout's src/, `access_log` off (the counters are always kept);
- `log`: this checkout's src/ with `access_log=4096`: every 1,024 exchanges the batch
  is taken, each record formatted as a text line by the host's Formatter and
  written to a file, all on the measuring thread (the host formats in a writer
  thread; here its work is counted in full against the exchange).

Prints the best ns per exchange of each side and the loss in exchanges per second
against `off`.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SRC = HERE.parent / "src"

CODE = r"""
import sys, time, timeouts_cost as t
from pellix._native._edge import EdgeProtocol, UpstreamConnection
exchanges, log_path = int(sys.argv[1]), sys.argv[2]
settings = dict(t.ON)
out = None
if log_path != "-":
    from pellix.edge.access_log import Formatter
    settings["access_log"] = 4096
    fmt = Formatter("text", ["origin:80"])
    out = open(log_path, "a", encoding="utf-8")
table = t.table(t.Loop(), settings)
client, conn = EdgeProtocol(table), UpstreamConnection(table, 0)
client.connection_made(t.Sink())
conn.connection_made(t.Sink())
client_receive, origin_receive = client.data_received, conn.data_received
started = time.perf_counter()
for i in range(exchanges):
    client_receive(t.REQUEST)
    origin_receive(t.RESPONSE)
    if out is not None and i % 1024 == 1023:
        out.write("".join(map(fmt.format, table.take_access_log())))
        out.flush()
if out is not None:
    out.write("".join(map(fmt.format, table.take_access_log())))
    out.close()
elapsed = time.perf_counter() - started
assert table.stats()["requests"] == exchanges
print(elapsed / exchanges * 1e9)
"""


def one(src: str, exchanges: int, log_path: str) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run([sys.executable, "-c", CODE, str(exchanges), log_path], env=env,
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exchanges", type=int, default=200_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        log = str(Path(tmp) / "access.log")
        sides = {"off": (args.before, "-"), "counters": (str(SRC), "-"), "log": (str(SRC), log)}
        best = dict.fromkeys(sides, float("inf"))
        for _ in range(args.rounds):
            for name, (src, path) in sides.items():
                best[name] = min(best[name], one(src, args.exchanges, path))
                if path != "-":
                    os.unlink(path)
    for name, ns in best.items():
        loss = 1 - best["off"] / ns
        print(f"{name:9} {ns:8.0f} ns per exchange  {loss:+7.1%} exchanges/s lost vs off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
