"""Readiness and state for a service manager: systemd's notify protocol.

systemd (Type=notify) gives the service's main process the address of a
datagram socket in $NOTIFY_SOCKET: a file system path, or "@name" for a
socket in the abstract namespace. Each message is one datagram of
newline-separated KEY=VALUE fields (READY=1, RELOADING=1, STOPPING=1,
STATUS=...). Without the variable nothing is sent. A message that cannot
be sent is logged once and otherwise ignored: the proxy serves whether or
not its manager hears it.
"""

from __future__ import annotations

import logging
import os
import socket
import time

log = logging.getLogger("pellix.edge.notify")

VARIABLE = "NOTIFY_SOCKET"

_failed = False


def _address(value: str) -> str | bytes | None:
    if value.startswith("@"):
        return b"\0" + value[1:].encode()
    if value.startswith("/"):
        return value
    return None  # another kind of address (vsock) is not spoken here


def notify(*fields: str) -> bool:
    """Sends `fields` as one message; True when it was sent."""
    global _failed
    value = os.environ.get(VARIABLE)
    if not value:
        return False
    address = _address(value)
    if address is None:
        if not _failed:
            log.warning("%s=%r: not a unix socket address; not notifying", VARIABLE, value)
            _failed = True
        return False
    message = "\n".join(field.replace("\n", " ") for field in fields).encode()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as sock:
            sock.sendto(message, address)
    except OSError as exc:
        if not _failed:
            log.warning("cannot notify the service manager at %s: %s", value, exc.strerror or exc)
            _failed = True
        return False
    return True


def ready(status: str) -> bool:
    return notify("READY=1", f"STATUS={status}")


def reloading(status: str) -> bool:
    # MONOTONIC_USEC tells the manager which reload this is (CLOCK_MONOTONIC, in µs).
    usec = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    return notify("RELOADING=1", f"MONOTONIC_USEC={usec}", f"STATUS={status}")


def stopping(status: str) -> bool:
    return notify("STOPPING=1", f"STATUS={status}")


def status(text: str) -> bool:
    return notify(f"STATUS={text}")


def forget() -> None:
    """In a child process: the manager hears the main process alone."""
    os.environ.pop(VARIABLE, None)
