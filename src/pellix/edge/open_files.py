"""The open-file limit, raised at start.

Every client and every origin connection is a descriptor, and the soft
limit most shells and service managers hand out (1024) refuses a burst of a
few hundred clients in front of pooled origins: accepting pauses with
EMFILE. A process may raise its soft limit to its hard limit without any
privilege, so pellix-edge does so before it opens a socket; the workers of
a supervisor inherit it. The hard limit itself (systemd's `LimitNOFILE=`,
`ulimit -Hn`) stays the operator's to set.
"""

from __future__ import annotations

import logging
import resource

log = logging.getLogger("pellix.edge")

# The kernel's ceiling for any descriptor limit (fs.nr_open): an unlimited
# hard limit is raised to it, since setrlimit refuses more.
_NR_OPEN = "/proc/sys/fs/nr_open"


def _ceiling(hard: int) -> int:
    if hard != resource.RLIM_INFINITY:
        return hard
    try:
        with open(_NR_OPEN) as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1 << 20  # the kernel's default fs.nr_open


def raise_open_file_limit() -> int:
    """Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft
    limit in force afterwards. A refusal leaves the limit as it was, with a
    warning: the proxy still serves, only fewer clients at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = _ceiling(hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        except (ValueError, OSError) as exc:
            log.warning("open-file limit stays %d: raising it to %d failed: %s", soft, wanted, exc)
            return soft
        log.debug("open-file limit raised from %d to %d", soft, wanted)
        return wanted
    return soft
