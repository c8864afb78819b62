"""This process's CPU, memory and descriptors, read from /proc (Linux), as
the `process` part of stats(): the figures of Prometheus' standard
`process_*` metrics, without a client library."""

from __future__ import annotations

import functools
import os
import resource


@functools.cache
def _boot_time() -> float:
    """Seconds since the epoch at boot: /proc/<pid>/stat counts from there."""
    with open("/proc/stat", "rb") as stat:
        for line in stat:
            if line.startswith(b"btime "):
                return float(line.split()[1])
    raise OSError("no btime in /proc/stat")


def process_stats() -> dict[str, float | int] | None:
    """CPU seconds (user and system), resident and virtual memory in bytes,
    open descriptors, the descriptor limit and the start time (seconds since
    the epoch); None where /proc cannot be read."""
    try:
        with open("/proc/self/stat", "rb") as stat:
            text = stat.read()
        open_fds = len(os.listdir("/proc/self/fd"))
        boot = _boot_time()
    except (OSError, ValueError):
        return None
    # The command name in parentheses may hold spaces: fields count from after it.
    fields = text[text.rindex(b")") + 2 :].split()
    ticks = os.sysconf("SC_CLK_TCK")
    page = os.sysconf("SC_PAGE_SIZE")
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return {
        "cpu_seconds": (int(fields[11]) + int(fields[12])) / ticks,  # utime, stime
        "resident_memory_bytes": int(fields[21]) * page,
        "virtual_memory_bytes": int(fields[20]),
        "open_fds": open_fds,
        "max_fds": soft,
        "start_time_seconds": boot + int(fields[19]) / ticks,
    }
