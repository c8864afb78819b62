"""Metrics: one process's stats as JSON-ready data, the sum over workers, and
the Prometheus text exposition of either.

`EdgeServer.stats()` builds the dict this module reads: the table's six
counters, the client connections and tunnels open, `origins` (one dict per
origin: its pool, its health and, when the table counts them, its requests
and connections), `process` (CPU, memory, descriptors, from /proc) and, when
the table has `metrics()`, `metrics` (responses by code, the proxy's own
answers by error, the request-duration histogram, bytes).

One label shape whatever the process model: a single process's series carry
no process label; a supervisor's carry the sum over its workers unlabelled
and each worker's own series under `worker` (its index, never its pid, so
that a restarted or reloaded worker continues its series). `counters_of()`
keeps the monotonic part of a stats dict, which the supervisor keeps for
workers that are gone (see ledger.py).
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

# (stats key, metric name, type, help)
_TABLE = (
    ("requests", "pellix_edge_requests_total", "counter", "Responses completed by origins."),
    (
        "next_origin",
        "pellix_edge_next_origin_total",
        "counter",
        "Requests sent to another origin after theirs failed them before any answer.",
    ),
    ("inflight", "pellix_edge_inflight", "gauge", "Exchanges bound to an origin connection now."),
    ("waiting", "pellix_edge_waiting", "gauge", "Clients queued for an origin connection now."),
    (
        "waiting_memory_held",
        "pellix_edge_waiting_memory_bytes",
        "gauge",
        "Memory the clients queued for an origin connection hold now (--waiting-memory).",
    ),
    (
        "connections",
        "pellix_edge_upstream_connections",
        "gauge",
        "Origin connections established now.",
    ),
    (
        "healthy",
        "pellix_edge_upstreams_healthy",
        "gauge",
        "Origins that take requests now: not ejected, not down by health check, "
        "at least one connection open.",
    ),
    ("upstreams", "pellix_edge_upstreams", "gauge", "Origins configured."),
    (
        "client_connections",
        "pellix_edge_client_connections",
        "gauge",
        "Client connections open now (tunnels included).",
    ),
    ("tunnels", "pellix_edge_tunnels", "gauge", "Tunnels (upgraded connections) open now."),
    (
        "max_connections",
        "pellix_edge_max_connections",
        "gauge",
        "Client connections at which accepting pauses (--max-connections).",
    ),
    (
        "accept_pauses",
        "pellix_edge_accept_pauses_total",
        "counter",
        "Times accepting paused because --max-connections client connections were open.",
    ),
)

# (tls key, metric name, help): the native TLS listeners' counters (stats["tls"]).
_TLS = (
    ("handshakes", "pellix_edge_tls_handshakes_total", "TLS handshakes completed with clients."),
    (
        "resumed",
        "pellix_edge_tls_resumed_total",
        "TLS handshakes with clients that resumed a session (a ticket).",
    ),
    (
        "handshake_failures",
        "pellix_edge_tls_handshake_failures_total",
        "TLS handshakes with clients that failed or timed out.",
    ),
    (
        "no_close_notify",
        "pellix_edge_tls_no_close_notify_total",
        "TLS client connections that ended without close_notify (truncated or reset).",
    ),
    (
        "plain_http",
        "pellix_edge_tls_plain_http_total",
        "Plain HTTP requests on a TLS port (answered 400).",
    ),
    (
        "tls_errors",
        "pellix_edge_tls_errors_total",
        "TLS client connections lost to a protocol error after the handshake.",
    ),
    (
        "ktls",
        "pellix_edge_tls_ktls_total",
        "TLS handshakes with clients whose records the kernel then carried (kTLS).",
    ),
)

# (h2 key, metric name, help): the HTTP/2 client connections' counters (stats["h2"]).
_H2 = (
    ("connections", "pellix_edge_h2_connections_total", "HTTP/2 client connections begun."),
    ("streams", "pellix_edge_h2_streams_total", "HTTP/2 request streams taken."),
    (
        "resets_received",
        "pellix_edge_h2_resets_received_total",
        "RST_STREAM frames HTTP/2 clients sent.",
    ),
    (
        "floods",
        "pellix_edge_h2_floods_total",
        "HTTP/2 connections ended with GOAWAY ENHANCE_YOUR_CALM for a rate bound.",
    ),
    (
        "protocol_errors",
        "pellix_edge_h2_protocol_errors_total",
        "HTTP/2 connections ended for a protocol error of the client.",
    ),
)

# (process key, metric name, type, help): Prometheus' standard process metrics.
_PROCESS = (
    (
        "cpu_seconds",
        "process_cpu_seconds_total",
        "counter",
        "Total user and system CPU time spent in seconds.",
    ),
    (
        "resident_memory_bytes",
        "process_resident_memory_bytes",
        "gauge",
        "Resident memory size in bytes.",
    ),
    (
        "virtual_memory_bytes",
        "process_virtual_memory_bytes",
        "gauge",
        "Virtual memory size in bytes.",
    ),
    ("open_fds", "process_open_fds", "gauge", "Number of open file descriptors."),
    ("max_fds", "process_max_fds", "gauge", "Maximum number of open file descriptors."),
    (
        "start_time_seconds",
        "process_start_time_seconds",
        "gauge",
        "Start time of the process since unix epoch in seconds.",
    ),
)

# What counters_of() keeps: the keys whose values only grow.
_TOP_COUNTERS = ("requests", "next_origin", "accept_pauses")
_ORIGIN_COUNTERS = (
    "connects",
    "connect_failures",
    "losses",
    "requests",
    "failures",
    "ejections",
    "health_passed",
    "health_failed",
    "health_downs",
    "health_ups",
    "tls_certificate_failures",
)
_ACCESS_LOG_COUNTERS = ("written", "dropped")
_PROCESS_COUNTERS = ("cpu_seconds",)

# (origin key, metric name, type, help); an origin without the key has no sample.
_ORIGIN = (
    (
        "healthy",
        "pellix_edge_origin_healthy",
        "gauge",
        "1 when the origin takes requests now (see pellix_edge_upstreams_healthy).",
    ),
    (
        "open",
        "pellix_edge_origin_pool_open",
        "gauge",
        "Origin connections this process's pool holds now.",
    ),
    (
        "target",
        "pellix_edge_origin_pool_size",
        "gauge",
        "Origin connections this process's pool keeps open.",
    ),
    ("connects", "pellix_edge_origin_connects_total", "counter", "Origin connections opened."),
    (
        "connect_failures",
        "pellix_edge_origin_connect_failures_total",
        "counter",
        "Origin connect attempts that failed.",
    ),
    ("losses", "pellix_edge_origin_losses_total", "counter", "Origin connections lost."),
    (
        "tls_certificate_failures",
        "pellix_edge_origin_tls_certificate_failures_total",
        "counter",
        "Origin connects that failed because the origin's certificate was refused.",
    ),
    ("requests", "pellix_edge_origin_requests_total", "counter", "Requests sent to the origin."),
    (
        "failures",
        "pellix_edge_origin_failures_total",
        "counter",
        "Exchanges the origin failed (counted towards ejection).",
    ),
    (
        "ejections",
        "pellix_edge_origin_ejections_total",
        "counter",
        "Times the origin was ejected after failures.",
    ),
    (
        "ejected_for",
        "pellix_edge_origin_ejected_seconds",
        "gauge",
        "Seconds left of the origin's ejection; 0 when it is not ejected.",
    ),
    (
        "connections",
        "pellix_edge_origin_connections",
        "gauge",
        "Origin connections established now.",
    ),
    ("idle", "pellix_edge_origin_idle_connections", "gauge", "Origin connections idle now."),
    ("inflight", "pellix_edge_origin_inflight", "gauge", "Exchanges at the origin now."),
    (
        "health_up",
        "pellix_edge_origin_health_check_up",
        "gauge",
        "1 while the origin passes its health checks, 0 while it is taken out.",
    ),
)

# (origin key, label value) pairs of the labelled health-check counters.
_HEALTH_CHECKS = (("health_passed", "pass"), ("health_failed", "fail"))
_HEALTH_TRANSITIONS = (("health_downs", "down"), ("health_ups", "up"))

_HISTOGRAM = "pellix_edge_request_duration_seconds"


def _label(value: object) -> str:
    return str(value).replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def _labels(pairs: Mapping[str, object]) -> str:
    if not pairs:
        return ""
    return "{" + ",".join(f'{k}="{_label(v)}"' for k, v in pairs.items()) + "}"


def _number(value: object) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        if math.isinf(value):
            return "+Inf" if value > 0 else "-Inf"
        return repr(value)
    return str(value)


def _le(value: float | str) -> str:
    """A bucket bound as the `le` label writes it."""
    if value == "+Inf" or (isinstance(value, float) and math.isinf(value)):
        return "+Inf"
    return _number(float(value))


class _Families:
    """Samples grouped by metric family, in the order families first appear."""

    def __init__(self) -> None:
        self.heads: dict[str, tuple[str, str]] = {}
        self.samples: dict[str, list[str]] = {}

    def add(
        self,
        family: str,
        kind: str,
        text: str,
        name: str,
        labels: Mapping[str, object],
        value: object,
    ) -> None:
        if family not in self.heads:
            self.heads[family] = (kind, text)
            self.samples[family] = []
        self.samples[family].append(f"{name}{_labels(labels)} {_number(value)}")

    def text(self) -> str:
        lines: list[str] = []
        for family, (kind, text) in self.heads.items():
            lines += [f"# HELP {family} {text}", f"# TYPE {family} {kind}", *self.samples[family]]
        return "\n".join(lines) + "\n"


def _collect(out: _Families, stats: Mapping[str, Any], process: Mapping[str, object]) -> None:
    """Adds the series of `stats`; a key it lacks (a gauge of a worker that is
    gone, a setting that is off) has no sample."""
    for key, name, kind, text in _TABLE:
        if stats.get(key) is not None:
            out.add(name, kind, text, name, process, stats[key])
    metrics = stats.get("metrics")
    if metrics is not None:
        name = "pellix_edge_responses_total"
        for code, count in sorted(metrics["responses"].items(), key=lambda kv: int(kv[0])):
            out.add(
                name,
                "counter",
                "Responses sent to clients, by status code (the proxy's own answers included).",
                name,
                {**process, "code": code},
                count,
            )
        name = "pellix_edge_proxy_errors_total"
        for key, count in sorted(metrics["proxy_errors"].items()):
            status, _, error = key.partition(" ")
            out.add(
                name,
                "counter",
                "Answers the proxy made itself, by status and proxy-status error (- for none).",
                name,
                {**process, "status": status, "error": error or "-"},
                count,
            )
        text = "Seconds from a request head's first byte to the end of its exchange."
        for le, count in metrics["duration_buckets"]:
            out.add(
                _HISTOGRAM,
                "histogram",
                text,
                _HISTOGRAM + "_bucket",
                {**process, "le": _le(le)},
                count,
            )
        out.add(
            _HISTOGRAM,
            "histogram",
            text,
            _HISTOGRAM + "_sum",
            process,
            float(metrics["duration_sum"]),
        )
        out.add(
            _HISTOGRAM, "histogram", text, _HISTOGRAM + "_count", process, metrics["duration_count"]
        )
        for key, name, text in (
            ("bytes_in", "pellix_edge_client_received_bytes_total", "Bytes received from clients."),
            ("bytes_out", "pellix_edge_client_sent_bytes_total", "Bytes sent to clients."),
        ):
            out.add(name, "counter", text, name, process, metrics[key])
        name = "pellix_edge_route_requests_total"
        for route, count in metrics.get("routes", {}).items():
            out.add(
                name,
                "counter",
                "Exchanges ended, by the route that served them.",
                name,
                {**process, "route": route},
                count,
            )
    tls = stats.get("tls")
    if tls is not None:
        for key, name, text in _TLS:
            if key in tls:
                out.add(name, "counter", text, name, process, tls[key])
    h2 = stats.get("h2")
    if h2 is not None:
        for key, name, text in _H2:
            if key in h2:
                out.add(name, "counter", text, name, process, h2[key])
    access = stats.get("access_log")
    if access is not None:
        name = "pellix_edge_access_log_records_total"
        out.add(name, "counter", "Access log records written.", name, process, access["written"])
        name = "pellix_edge_access_log_dropped_total"
        out.add(
            name,
            "counter",
            "Access log records dropped because the log fell behind or could not be written.",
            name,
            process,
            access["dropped"],
        )
        if "backlog_bytes" in access:
            name = "pellix_edge_access_log_backlog_bytes"
            out.add(
                name,
                "gauge",
                "Bytes of access log lines waiting for the writer.",
                name,
                process,
                access["backlog_bytes"],
            )
    usage = stats.get("process")
    if usage is not None:
        for key, name, kind, text in _PROCESS:
            if key in usage:
                out.add(name, kind, text, name, process, usage[key])
    origins: Sequence[Mapping[str, Any]] = stats.get("origins", ())
    for key, name, kind, text in _ORIGIN:
        for origin in origins:
            if key in origin:
                out.add(
                    name, kind, text, name, {**process, "origin": origin["origin"]}, origin[key]
                )
    for table, name, label, text in (
        (
            _HEALTH_CHECKS,
            "pellix_edge_origin_health_checks_total",
            "result",
            "Health-check probes of the origin, by result.",
        ),
        (
            _HEALTH_TRANSITIONS,
            "pellix_edge_origin_health_transitions_total",
            "to",
            "Times the health checks took the origin out (down) or brought it back (up).",
        ),
    ):
        for origin in origins:
            for key, value in table:
                if key in origin:
                    out.add(
                        name,
                        "counter",
                        text,
                        name,
                        {**process, "origin": origin["origin"], label: value},
                        origin[key],
                    )


def render_metrics(stats: Mapping[str, Any]) -> str:
    """Prometheus text exposition (format 0.0.4) of one process's stats(),
    without process labels: a process on its own is its own sum."""
    out = _Families()
    _collect(out, stats, {})
    return out.text()


def render_sum(
    total: Mapping[str, Any], workers: Iterable[Mapping[str, Any]], *, unanswered: int = 0
) -> str:
    """The supervisor's exposition: the sum over the workers without labels,
    then each worker's own series labelled with its `worker` index, then the
    number of workers left out because they did not answer."""
    out = _Families()
    if total:
        _collect(out, total, {})
    for stats in workers:
        _collect(out, stats, {"worker": stats["worker"]})
    name = "pellix_edge_workers_unanswered"
    out.add(
        name,
        "gauge",
        "Workers left out of this scrape: they did not answer in time.",
        name,
        {},
        unanswered,
    )
    return out.text()


# ---- the sum over workers ----------------------------------------------------------

# Kept the same in every worker, so not added up: the most (or least) is taken.
# A start time is the earliest; a descriptor limit the tightest.
_MOST = {"upstreams", "target", "max"}
_LEAST = {"healthy", "start_time_seconds", "max_fds"}


def _merge_value(key: str, values: list[Any]) -> Any:
    first = values[0]
    if isinstance(first, bool):
        return sum(1 for v in values if v)  # the workers that say yes
    if isinstance(first, (int, float)):
        if key in _MOST:
            return max(values)
        if key in _LEAST:
            return min(values)
        return sum(values)
    if isinstance(first, str):
        return next((v for v in values if v), first)
    if isinstance(first, Mapping):
        keys = dict.fromkeys(k for v in values for k in v)
        return {k: _merge_value(k, [v[k] for v in values if k in v]) for k in keys}
    if isinstance(first, list):
        if key == "origins":
            return _merge_origins(values)
        if key == "duration_buckets":
            return [[bound[0], sum(v[i][1] for v in values)] for i, bound in enumerate(first)]
        return [_merge_value(key, [v[i] for v in values if i < len(v)]) for i in range(len(first))]
    return first


def _merge_origins(lists: list[Any]) -> list[Any]:
    """Origins matched by their authority, not their place: workers of two
    configurations (a reload) may list different origins."""
    by_name: dict[str, list[Any]] = {}
    for origins in lists:
        for origin in origins:
            by_name.setdefault(origin["origin"], []).append(origin)
    return [_merge_value("origins", same) for same in by_name.values()]


def merge(workers: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The sum of several workers' stats() (as /stats gives them): counters and
    gauges added up; per origin, `healthy` is the number of workers that
    find the origin healthy; the settings every worker shares (`upstreams`,
    pool sizes) are not added up."""
    if not workers:
        return {}
    keys = dict.fromkeys(k for w in workers for k in w if k not in ("pid", "worker"))
    return {k: _merge_value(k, [w[k] for w in workers if k in w]) for k in keys}


def counters_of(stats: Mapping[str, Any]) -> dict[str, Any]:
    """The part of a stats dict that only grows while its process lives: what
    stays of a worker in the supervisor's sum once it is gone."""
    kept: dict[str, Any] = {k: stats[k] for k in _TOP_COUNTERS if k in stats}
    if "metrics" in stats:
        kept["metrics"] = stats["metrics"]
    if "tls" in stats:
        kept["tls"] = dict(stats["tls"])
    if "h2" in stats:
        kept["h2"] = dict(stats["h2"])
    if "access_log" in stats:
        kept["access_log"] = {
            k: v for k, v in stats["access_log"].items() if k in _ACCESS_LOG_COUNTERS
        }
    if "process" in stats:
        kept["process"] = {k: v for k, v in stats["process"].items() if k in _PROCESS_COUNTERS}
    kept["origins"] = [
        {"origin": origin["origin"], **{k: origin[k] for k in _ORIGIN_COUNTERS if k in origin}}
        for origin in stats.get("origins", ())
    ]
    return kept


def json_metrics(raw: Mapping[str, Any]) -> dict[str, Any]:
    """The table's metrics() as JSON can carry them: codes as strings, the
    +inf bucket bound as "+Inf", no per-origin list (that goes into each
    origin's dict)."""
    return {
        "responses": {str(code): count for code, count in sorted(raw["responses"].items())},
        "proxy_errors": dict(sorted(raw["proxy_errors"].items())),
        "duration_buckets": [
            [_le(le) if math.isinf(le) else le, count] for le, count in raw["duration_buckets"]
        ],
        "duration_sum": raw["duration_sum"],
        "duration_count": raw["duration_count"],
        "bytes_in": raw["bytes_in"],
        "bytes_out": raw["bytes_out"],
        "access_log_dropped": raw["access_log_dropped"],
        **({"routes": dict(raw["routes"])} if "routes" in raw else {}),
    }
