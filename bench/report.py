"""Tables of ratios (against nginx and against the bare origin) and the PNG chart."""

from __future__ import annotations

import json
import sys
from pathlib import Path

NOISY = 0.3  # cores of other load beyond which a point is marked with *


def free_stem(directory: Path, base: str) -> str:
    """base, or base-2, base-3, ... for a later run of the same day."""
    stem, n = base, 1
    while (directory / f"{stem}.json").exists():
        n += 1
        stem = f"{base}-{n}"
    return stem


def _point(results: dict, proxy: str, point: str) -> dict | None:
    entry = results["proxies"].get(proxy)
    if not entry:
        return None
    r = entry.get("points", {}).get(point)
    return r if r and "error" not in r else None


def _ratio(value, base) -> str:
    return f"{value / base:5.2f}x" if value is not None and base else "   - "


def _table(title: str, header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        return "  ".join(
            c.ljust(w) if i == 0 else c.rjust(w)
            for i, (c, w) in enumerate(zip(cells, widths, strict=True))
        )

    return "\n".join([title, line(header), line(["-" * w for w in widths]), *map(line, rows)])


def tables(results: dict) -> str:
    points = [p["name"] for p in results["points"]]
    small = [p for p in points if p.startswith("small")]
    bulk = [p for p in points if not p.startswith("small")]
    proxies = list(results["proxies"])
    out = []

    def metric_rows(names, get, fmt, compare=True):
        rows = []
        for proxy in proxies:
            entry = results["proxies"][proxy]
            if entry["status"] == "unavailable":
                rows.append([proxy, *["unavailable"] + [""] * (len(names) - 1)])
                continue
            row = [proxy]
            for point in names:
                r = _point(results, proxy, point)
                value = get(r) if r else None
                if value is None:
                    row.append("-")
                    continue
                cell = fmt(value) + ("*" if (r.get("other_cpu_cores") or 0) > NOISY else " ")
                if compare:
                    ng = _point(results, "nginx", point)
                    di = _point(results, "direct", point)
                    cell += f" {_ratio(value, get(ng) if ng else None)} {_ratio(value, get(di) if di else None)}"
                row.append(cell)
            rows.append(row)
        return rows

    out.append(
        _table(
            "Requests/s, small responses (13-byte body): value, x nginx, x direct",
            ["proxy", *small],
            metric_rows(small, lambda r: r["rps"], lambda v: f"{v:8.0f}"),
        )
    )
    out.append(
        _table(
            "p99 latency in ms (lower is better): value, x nginx, x direct",
            ["proxy", *small],
            metric_rows(small, lambda r: r["latency_us"]["p99"] / 1e3, lambda v: f"{v:7.2f}"),
        )
    )
    out.append(
        _table(
            "p50 latency in ms",
            ["proxy", *small],
            metric_rows(
                small, lambda r: r["latency_us"]["p50"] / 1e3, lambda v: f"{v:7.3f}", compare=False
            ),
        )
    )
    if bulk:
        out.append(
            _table(
                "Transfer rate in MiB/s (/1m at 4 connections, /100m single stream): value, x nginx, x direct",
                ["proxy", *bulk],
                metric_rows(bulk, lambda r: r["mib_per_s"], lambda v: f"{v:7.0f}"),
            )
        )
    cpu_rows = []
    for proxy in proxies:
        entry = results["proxies"][proxy]
        if entry["status"] == "unavailable":
            continue
        row = [proxy if proxy != "direct" else "direct (origin)"]
        for point in small:
            r = _point(results, proxy, point)
            row.append(f"{r['cpu_s_per_10k']:.3f}" if r and r["cpu_s_per_10k"] is not None else "-")
        for point in bulk:
            r = _point(results, proxy, point)
            row.append(f"{r['cpu_s_per_gib']:.2f}" if r and r["cpu_s_per_gib"] is not None else "-")
        hwm = entry.get("peak_rss_kib")
        row.append(f"{hwm / 1024:.1f}" if hwm else "-")
        cpu_rows.append(row)
    out.append(
        _table(
            "Proxy CPU: seconds per 10k requests (small) and per GiB (bulk); peak RSS (VmHWM) in MiB",
            ["proxy", *small, *(f"{b}/GiB" for b in bulk), "peak MiB"],
            cpu_rows,
        )
    )
    target_rows = targets(results)
    if target_rows:
        out.append(
            _table(
                "Targets (small responses at 64 connections; /100m single stream)",
                ["target", "measured", "met"],
                target_rows,
            )
        )
    noise = [
        r.get("other_cpu_cores")
        for e in results["proxies"].values()
        for r in e.get("points", {}).values()
        if r.get("other_cpu_cores") is not None
    ]
    if noise:
        out.append(
            f"Other load on the machine during the points (approx., in cores): "
            f"mean {sum(noise) / len(noise):.2f}, max {max(noise):.2f}; "
            f"* marks a point measured with more than {NOISY} cores of other load"
        )
    return "\n\n".join(out)


def targets(results: dict) -> list[list[str]]:
    """The performance targets of pellix, each with the measured figure and met or not."""

    def get(proxy, point, key):
        r = _point(results, proxy, point)
        if not r:
            return None
        return r["latency_us"]["p99"] if key == "p99" else r[key]

    checks = [
        (
            "pellix-native-asyncio >= 1.0x nginx req/s",
            "pellix-native-asyncio",
            "small-c64",
            "rps",
            "nginx",
            1.0,
            ">=",
        ),
        (
            "pellix-native-uvloop >= 1.1x nginx req/s",
            "pellix-native-uvloop",
            "small-c64",
            "rps",
            "nginx",
            1.1,
            ">=",
        ),
        (
            "pellix-native-asyncio p99 <= nginx",
            "pellix-native-asyncio",
            "small-c64",
            "p99",
            "nginx",
            1.0,
            "<=",
        ),
        (
            "pellix-native-uvloop p99 <= nginx",
            "pellix-native-uvloop",
            "small-c64",
            "p99",
            "nginx",
            1.0,
            "<=",
        ),
        (
            "pellix-native-asyncio CPU/request <= nginx",
            "pellix-native-asyncio",
            "small-c64",
            "cpu_us_per_req",
            "nginx",
            1.0,
            "<=",
        ),
        (
            "pellix-native-uvloop CPU/request <= nginx",
            "pellix-native-uvloop",
            "small-c64",
            "cpu_us_per_req",
            "nginx",
            1.0,
            "<=",
        ),
        (
            "pellix-native-asyncio /100m >= 1.0x haproxy",
            "pellix-native-asyncio",
            "100m-c1",
            "mib_per_s",
            "haproxy",
            1.0,
            ">=",
        ),
        (
            "pellix-native-uvloop /100m >= 1.0x haproxy",
            "pellix-native-uvloop",
            "100m-c1",
            "mib_per_s",
            "haproxy",
            1.0,
            ">=",
        ),
        (
            "pellix-uvloop >= 1.0x nginx req/s",
            "pellix-uvloop",
            "small-c64",
            "rps",
            "nginx",
            1.0,
            ">=",
        ),
        (
            "pellix-asyncio >= 0.6x nginx req/s",
            "pellix-asyncio",
            "small-c64",
            "rps",
            "nginx",
            0.6,
            ">=",
        ),
        (
            "pellix-uvloop >= 2.5x plain req/s",
            "pellix-uvloop",
            "small-c64",
            "rps",
            "plain",
            2.5,
            ">=",
        ),
        ("pellix-uvloop p99 <= 2x nginx", "pellix-uvloop", "small-c64", "p99", "nginx", 2.0, "<="),
        (
            "pellix-asyncio p99 <= 2x nginx",
            "pellix-asyncio",
            "small-c64",
            "p99",
            "nginx",
            2.0,
            "<=",
        ),
        (
            "pellix-uvloop /100m >= 0.9x direct",
            "pellix-uvloop",
            "100m-c1",
            "mib_per_s",
            "direct",
            0.9,
            ">=",
        ),
        (
            "pellix-asyncio /100m >= 0.9x direct",
            "pellix-asyncio",
            "100m-c1",
            "mib_per_s",
            "direct",
            0.9,
            ">=",
        ),
    ]
    rows = []
    for label, proxy, point, key, base, bound, op in checks:
        value, ref = get(proxy, point, key), get(base, point, key)
        if value is None or not ref:
            continue
        ratio = value / ref
        met = ratio >= bound if op == ">=" else ratio <= bound
        rows.append([label, f"{ratio:.2f}x", "yes" if met else "NO"])
    cpu = get("pellix-uvloop", "small-c64", "cpu_us_per_req")
    if cpu is not None:
        rows.append(
            [
                "pellix-uvloop proxy CPU <= 30 us/request",
                f"{cpu:.1f} us",
                "yes" if cpu <= 30 else "NO",
            ]
        )
    return rows


def chart(results: dict, path: Path) -> Path | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart", file=sys.stderr)
        return None
    small = [p for p in results["points"] if p["path"] == "/small"]
    bulk = [p for p in results["points"] if p["path"] != "/small"]
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.2), gridspec_kw={"width_ratios": [3, 3, 2]})
    rps_ax, p99_ax, bulk_ax = axes
    proxies = [n for n, e in results["proxies"].items() if e["status"] != "unavailable"]
    for proxy in proxies:
        xs, rps, p99 = [], [], []
        for p in small:
            r = _point(results, proxy, p["name"])
            if r:
                xs.append(p["connections"])
                rps.append(r["rps"])
                p99.append(r["latency_us"]["p99"] / 1e3)
        style = "--" if proxy == "direct" else "-"
        rps_ax.plot(xs, rps, style, marker="o", label=proxy)
        p99_ax.plot(xs, p99, style, marker="o", label=proxy)
    for ax, title, ylabel in (
        (rps_ax, "Requests/s, 13-byte responses", "requests/s"),
        (p99_ax, "p99 latency, 13-byte responses", "ms (log)"),
    ):
        ax.set_xscale("log", base=2)
        ax.set_xticks([p["connections"] for p in small], [str(p["connections"]) for p in small])
        ax.set_xlabel("connections")
        ax.set_ylabel(ylabel)
        ax.set_title(title)
        ax.grid(True, alpha=0.3)
    p99_ax.set_yscale("log")
    rps_ax.set_ylim(bottom=0)
    rps_ax.legend(fontsize=8)
    width = 0.8 / max(1, len(proxies))
    for i, proxy in enumerate(proxies):
        values = [(_point(results, proxy, p["name"]) or {}).get("mib_per_s", 0) for p in bulk]
        bulk_ax.bar([j + i * width for j in range(len(bulk))], values, width, label=proxy)
    bulk_ax.set_xticks(
        [j + width * (len(proxies) - 1) / 2 for j in range(len(bulk))],
        [f"{p['path']} c{p['connections']}" for p in bulk],
    )
    bulk_ax.set_ylabel("MiB/s")
    bulk_ax.set_title("Transfer rate")
    bulk_ax.grid(True, axis="y", alpha=0.3)
    env = results["env"]
    fig.suptitle(
        f"pellix bench {results['date']} - CPython {env['python']} "
        f"({'PGO' if env['python_pgo'] else 'no PGO'}), proxy on CPU {results['pinning']['proxy_cpu']}, "
        f"origin+wrk on CPU {results['pinning']['origin_cpu']}, {results['duration_s']:g} s per point",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


if __name__ == "__main__":
    # Re-print the tables and redraw the chart of a stored run: python bench/report.py results/X.json
    data = json.loads(Path(sys.argv[1]).read_text())
    print(tables(data))
    print(chart(data, Path(sys.argv[1]).with_suffix(".png")))
