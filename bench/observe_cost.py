"""What the access log and the metrics counters cost one small exchange.

    .venv/bin/python bench/observe_cost.py BEFORE_SRC [--rounds 7] [--exchanges 200000]

One GET and its 13-byte response through EdgeProtocol and UpstreamConnection on
stand-in transports (`timeouts_cost.exchange_cost`'s rig, the host's production
time-outs on), in a fresh process per run, alternating three sides:

- `off`: BEFORE_SRC, a build without exchange records (neither counters nor log);
- `counters`: this checkout's src/, `access_log` off (the counters are always kept);
- `batch`: likewise with `access_log=4096`, the batch taken (the tuples built) every
  1,024 exchanges and dropped: the native side of the access log alone;
- `log` (and `log json`): this checkout's src/ with `access_log=4096`: every 1,024
  exchanges the batch is taken as text (JSON) lines (`take_access_log("text")`, written natively) and the
  bytes written to a file, all on the measuring thread (the host writes in a
  writer thread; here its work is counted in full against the exchange).

Prints the best ns per exchange of each side and the loss in exchanges per second
against `off`. With `--callgrind`, counts instead the instructions per exchange of
each side under valgrind's callgrind: the difference between a run of 2N and one of
N exchanges, divided by N (start-up and warm-up cancel out). With `--wrk SECONDS`,
measures end to end instead: an nginx origin (`/small`, 13 bytes), five
`pellix-edge --loop uvloop --pool 16` processes in front of it (BEFORE_SRC with
`--access-log off`; this checkout with `--io loop` and `--access-log off`, then
`--access-log FILE`; the same two with `--io native`, compared with each other,
BEFORE_SRC having no native reactor), `wrk -t1 -c16` against each in turn,
alternating the order, best requests/s of each. With `--callgrind-proxy N`, counts the instructions per
request of a whole `pellix-edge` process (its writer thread included) under
callgrind, access log off and to a file, for both `--io` modes, and BEFORE_SRC's
with its access log off: a run of 2N requests less one of N (start-up, warm-up and
the drain cancel out), over N.
"""

from __future__ import annotations

import argparse
import os
import re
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
if log_path == "take":
    settings["access_log"] = 4096
elif log_path != "-":
    settings["access_log"] = 4096
    kind, _, log_path = log_path.rpartition("@")
    kind = kind or "text"
    out = open(log_path, "ab")
table = t.table(t.Loop(), settings)
client, conn = EdgeProtocol(table), UpstreamConnection(table, 0)
client.connection_made(t.Sink())
conn.connection_made(t.Sink())
client_receive, origin_receive = client.data_received, conn.data_received
started = time.perf_counter()
for i in range(exchanges):
    client_receive(t.REQUEST)
    origin_receive(t.RESPONSE)
    if i % 1024 == 1023 and log_path == "take":
        table.take_access_log()
    elif out is not None and i % 1024 == 1023:
        out.write(table.take_access_log(kind))
        out.flush()
if out is not None:
    out.write(table.take_access_log(kind))
    out.close()
elapsed = time.perf_counter() - started
assert table.stats()["requests"] == exchanges
print(elapsed / exchanges * 1e9)
"""


def one(src: str, exchanges: int, log_path: str) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run(
        [sys.executable, "-c", CODE, str(exchanges), log_path],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def instructions(src: str, exchanges: int, log_path: str) -> int:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(HERE)]))
    out = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            sys.executable,
            "-c",
            CODE,
            str(exchanges),
            log_path,
        ],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_exchange(src: str, exchanges: int, log_path: str) -> float:
    small = instructions(src, exchanges, log_path)
    large = instructions(src, 2 * exchanges, log_path)
    return (large - small) / exchanges


def cpu_seconds(pid: int) -> float:
    """User and system CPU seconds of a process, its threads included."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# With two or more cores the proxy gets one of its own and the origin and wrk
# share another, so that the proxy's figures are its own.
PROXY, PEERS = (
    (["taskset", "-c", "1"], ["taskset", "-c", "0"]) if (os.cpu_count() or 1) > 1 else ([], [])
)


def wrk(port: int, seconds: int) -> float:
    out = subprocess.run(
        [*PEERS, "wrk", "-t1", "-c16", f"-d{seconds}s", f"http://127.0.0.1:{port}/small"],
        capture_output=True,
        text=True,
        timeout=seconds + 30,
        check=True,
    ).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def wrk_sides(before: str, rounds: int, seconds: int, log: str) -> None:
    import signal

    import timeouts_cost as t

    # BEFORE_SRC has only the loop's transports; this checkout runs both ways.
    off = ["--access-log", "off"]
    on = ["--access-log", log]
    sides = {
        "off": (before, off),
        "counters": (str(SRC), ["--io", "loop", *off]),
        "log": (str(SRC), ["--io", "loop", *on]),
        "native counters": (str(SRC), ["--io", "native", *off]),
        "native log": (str(SRC), ["--io", "native", "--access-log", log + ".native"]),
    }
    procs: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            origin = t.free_port()
            (Path(tmp) / "nginx.conf").write_text(t.NGINX_CONF.format(d=tmp, port=origin))
            procs.append(
                subprocess.Popen(
                    [
                        *PEERS,
                        "nginx",
                        "-p",
                        tmp,
                        "-e",
                        f"{tmp}/error.log",
                        "-c",
                        f"{tmp}/nginx.conf",
                    ]
                )
            )
            t.wait_port(origin)
            ports, pids = {}, {}
            for name, (src, flags) in sides.items():
                ports[name] = t.free_port()
                env = dict(os.environ, PYTHONPATH=src)
                procs.append(
                    subprocess.Popen(
                        [
                            *PROXY,
                            sys.executable,
                            "-m",
                            "pellix.edge",
                            "--loop",
                            "uvloop",
                            "--pool",
                            "16",
                            "--upstream",
                            f"127.0.0.1:{origin}",
                            "--listen",
                            f"127.0.0.1:{ports[name]}",
                            "--log-level",
                            "warning",
                            *flags,
                        ],
                        env=env,
                    )
                )
                pids[name] = procs[-1].pid
                t.wait_port(ports[name])
            for port in ports.values():
                wrk(port, 1)  # warm up
            results: dict[str, list[float]] = {name: [] for name in ports}
            cpu: dict[str, list[float]] = {name: [] for name in ports}
            for i in range(rounds):
                order = list(ports) if i % 2 == 0 else list(reversed(ports))
                for name in order:
                    before_cpu = cpu_seconds(pids[name])
                    rps = wrk(ports[name], seconds)
                    results[name].append(rps)
                    cpu[name].append((cpu_seconds(pids[name]) - before_cpu) / (rps * seconds))
        finally:
            for proc in reversed(procs):
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
    best = {name: max(values) for name, values in results.items()}
    least = {name: min(values) for name, values in cpu.items()}
    for name, values in results.items():
        base = "native counters" if name.startswith("native") else "off"
        print(
            f"wrk -c16 /small, {name:15}: best {best[name]:.0f} req/s "
            f"({1 - best[name] / best[base]:+.1%} lost vs {base}), "
            f"runs {', '.join(f'{v:.0f}' for v in values)}; least CPU "
            f"{least[name] * 1e6:.1f} us per request ({least[name] / least[base] - 1:+.1%})"
        )


def drive(port: int, requests: int, connections: int = 8, depth: int = 8) -> None:
    """Exactly `requests` GET /small on `connections` keep-alive connections,
    `depth` pipelined on each; every response read to its end."""
    import selectors
    import socket

    request = b"GET /small HTTP/1.1\r\nhost: bench\r\n\r\n"
    left = requests
    with selectors.DefaultSelector() as selector:
        for _ in range(connections):
            sock = socket.create_connection(("127.0.0.1", port))
            selector.register(sock, selectors.EVENT_READ, [bytearray(), 0])
        for key in list(selector.get_map().values()):
            n = min(depth, left)
            left -= n
            key.data[1] = n
            key.fileobj.sendall(request * n)
        while any(key.data[1] for key in selector.get_map().values()):
            for key, _ in selector.select(30):
                sock, (buf, outstanding) = key.fileobj, key.data
                data = sock.recv(65536)
                if not data:
                    raise RuntimeError("the proxy closed a connection")
                buf += data
                done = 0
                while (end := buf.find(b"\r\n\r\n")) >= 0:
                    length = int(buf[:end].lower().split(b"content-length:")[1].split(b"\r\n")[0])
                    if len(buf) < end + 4 + length:
                        break
                    del buf[: end + 4 + length]
                    done += 1
                n = min(done, left)
                left -= n
                key.data[1] = outstanding - done + n
                if n:
                    sock.sendall(request * n)
        for key in list(selector.get_map().values()):
            key.fileobj.close()


def proxy_instructions(before: str, requests: int, rounds: int) -> None:
    """Instructions the proxy process runs per request under callgrind, its
    threads included: a run of 2N requests less one of N, over N."""
    import signal

    import timeouts_cost as t

    with tempfile.TemporaryDirectory() as tmp:
        origin = t.free_port()
        (Path(tmp) / "nginx.conf").write_text(t.NGINX_CONF.format(d=tmp, port=origin))
        nginx = subprocess.Popen(
            ["nginx", "-p", tmp, "-e", f"{tmp}/error.log", "-c", f"{tmp}/nginx.conf"]
        )
        try:
            t.wait_port(origin)

            def run(io: str, log: str, n: int, src: str = str(SRC)) -> int:
                port = t.free_port()
                out = Path(tmp) / "callgrind.out"
                proc = subprocess.Popen(
                    [
                        "valgrind",
                        "--tool=callgrind",
                        f"--callgrind-out-file={out}",
                        sys.executable,
                        "-m",
                        "pellix.edge",
                        "--io",
                        io,
                        "--pool",
                        "8",
                        "--upstream",
                        f"127.0.0.1:{origin}",
                        "--listen",
                        f"127.0.0.1:{port}",
                        "--log-level",
                        "warning",
                        "--access-log",
                        log,
                    ],
                    env=dict(os.environ, PYTHONPATH=src),
                    stderr=subprocess.PIPE,
                    text=True,
                )
                t.wait_port(port)
                drive(port, n)
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=600)
                return sum(int(x) for x in re.findall(r"Collected : (\d+)", err))

            for io in ("native", "loop"):
                per: dict[str, list[float]] = {"before": [], "off": [], "log": []}
                for _ in range(rounds):
                    for side in per:
                        log = "off" if side != "log" else str(Path(tmp) / f"access-{io}.log")
                        src = before if side == "before" else str(SRC)
                        small = run(io, log, requests, src)
                        large = run(io, log, 2 * requests, src)
                        per[side].append((large - small) / requests)
                was, off, on = min(per["before"]), min(per["off"]), min(per["log"])
                print(
                    f"--io {io:6}: BEFORE {was:8.0f}, access log off {off:8.0f} "
                    f"({off / was - 1:+.1%}), to a file {on:8.0f} ({on / off - 1:+.1%}) "
                    f"instructions per request; runs {[round(v) for v in per['before']]} "
                    f"{[round(v) for v in per['off']]} {[round(v) for v in per['log']]}"
                )
        finally:
            nginx.send_signal(signal.SIGTERM)
            nginx.wait(timeout=30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exchanges", type=int, default=200_000)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--wrk", type=int, metavar="SECONDS")
    parser.add_argument("--callgrind-proxy", type=int, metavar="REQUESTS")
    args = parser.parse_args()
    if args.callgrind_proxy:
        proxy_instructions(args.before, args.callgrind_proxy, args.rounds)
        return 0
    if args.wrk:
        with tempfile.TemporaryDirectory() as tmp:
            wrk_sides(args.before, args.rounds, args.wrk, str(Path(tmp) / "access.log"))
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        log = str(Path(tmp) / "access.log")
        sides = {
            "off": (args.before, "-"),
            "counters": (str(SRC), "-"),
            "batch": (str(SRC), "take"),
            "log": (str(SRC), log),
            "log json": (str(SRC), "json@" + log),
        }
        if args.callgrind:
            counts = {
                name: per_exchange(src, args.exchanges, path) for name, (src, path) in sides.items()
            }
            for name, n in counts.items():
                print(
                    f"{name:9} {n:8.0f} instructions per exchange  "
                    f"{n / counts['off'] - 1:+7.1%} vs off"
                )
            return 0
        best = dict.fromkeys(sides, float("inf"))
        for _ in range(args.rounds):
            for name, (src, path) in sides.items():
                best[name] = min(best[name], one(src, args.exchanges, path))
                if path.endswith(log):
                    os.unlink(log)
    for name, ns in best.items():
        loss = 1 - best["off"] / ns
        print(f"{name:9} {ns:8.0f} ns per exchange  {loss:+7.1%} exchanges/s lost vs off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
