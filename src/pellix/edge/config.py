"""The proxy's configuration: one dataclass, its checks and address parsing.

`Config` holds everything a running proxy needs and nothing about how it was
given (flags, a TOML file or code). Every setting of the native
`UpstreamTable` is a field here. The described settings keep the table's own
defaults; the production settings (time-outs, the retry, Expect handling),
which the table leaves off, are on here with defaults close to nginx's. The
table's two run-time arguments are supplied by the server: `on_lost` by the
origin pools, `loop` by the running event loop.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import math
import pathlib
from typing import NamedTuple

POLICIES = ("ewma", "round-robin", "least-connections")
LOOPS = ("auto", "asyncio", "uvloop")
LOG_LEVELS = ("debug", "info", "warning", "error", "critical")
TIMEOUTS = ("header_timeout", "body_timeout", "idle_timeout", "response_timeout",
            "upstream_idle_timeout")


class ConfigError(ValueError):
    """A setting that cannot be used; the message is one line for the user."""


class Address(NamedTuple):
    """A TCP endpoint. `host` is a name or an IP literal without brackets."""

    host: str
    port: int

    @property
    def authority(self) -> str:
        """host:port, with IPv6 literals in brackets (the form of a Host field)."""
        if ":" in self.host:
            return f"[{self.host}]:{self.port}"
        return f"{self.host}:{self.port}"

    def __str__(self) -> str:
        return self.authority


def parse_address(text: str, *, what: str = "address") -> Address:
    """Parses HOST:PORT or [IPV6]:PORT; raises ConfigError naming `what`."""
    if not isinstance(text, str):
        raise ConfigError(f"{what}: expected a HOST:PORT string, got {type(text).__name__}")
    value = text.strip()
    if value.startswith("["):
        close = value.find("]")
        if close < 0 or value[close + 1 : close + 2] != ":":
            raise ConfigError(f"{what} {text!r}: expected HOST:PORT or [IPV6]:PORT")
        host, port_text = value[1:close], value[close + 2 :]
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            raise ConfigError(f"{what} {text!r}: {host!r} is not an IPv6 address") from None
    else:
        host, sep, port_text = value.rpartition(":")
        if not sep or not host:
            raise ConfigError(f"{what} {text!r}: expected HOST:PORT")
        if ":" in host:
            raise ConfigError(f"{what} {text!r}: write IPv6 addresses as [ADDRESS]:PORT")
    if not host or any(c.isspace() or c in "/?#@" for c in host):
        raise ConfigError(f"{what} {text!r}: invalid host {host!r}")
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ConfigError(f"{what} {text!r}: port must be a number from 0 to 65535")
    return Address(host, int(port_text))


def _is_field_value(text: str) -> bool:
    """Visible ASCII, space and tab: what a header field value may carry."""
    return all(c == "\t" or " " <= c <= "~" for c in text)


@dataclasses.dataclass(frozen=True, slots=True)
class Config:
    """Settings of one proxy instance (all processes of it share them)."""

    upstreams: tuple[Address, ...] = ()
    """Origins, in table order; each gets its own pool of connections."""
    listen: tuple[Address, ...] = (Address("127.0.0.1", 8080),)
    """Client-facing listeners."""
    pool: int = 8
    """Pre-warmed connections kept open to each origin."""

    # The upstream table's settings, with the table's defaults.
    via: str = "1.1 pellix-edge"
    """This proxy's Via entry; the part after the first space names it in proxy-status."""
    scheme: str | None = None
    """Scheme reported to origins; None means https with TLS, else http."""
    policy: str = "ewma"
    eject_failures: int = 3
    eject_seconds: float = 5.0
    eject_cap: float = 60.0
    max_body: int = 8388608
    max_waiting: int = 1024
    queue_timeout: float = 30.0
    response_chunk_limit: int | None = None
    """Most non-empty chunks one relayed chunked response may have; None for no
    limit (the table's own default is 4096: a longer stream would be cut off)."""

    # Production behaviour the table leaves off; seconds, None (or 0) for off.
    header_timeout: float | None = 60.0
    """A request head must be complete this long after its first byte; else 408."""
    body_timeout: float | None = 60.0
    """Longest pause between two reads of a request body; else 408."""
    idle_timeout: float | None = 75.0
    """A keep-alive client with no request for this long is closed."""
    response_timeout: float | None = 60.0
    """Longest wait for an origin's response head, and between two reads of its
    body; 504 before the head, a cut-off response after it."""
    upstream_idle_timeout: float | None = 50.0
    """A pooled origin connection unused for this long is closed and replaced.
    Keep it below the origins' own keep-alive time-out."""
    retry_idempotent: bool = True
    """Send an idempotent request once more when its pooled connection turns out
    to be closed by the origin before any byte of an answer."""
    expect_continue: bool = True
    """Answer Expect: 100-continue at the proxy; refuse other expectations (417)."""

    # The host's own settings.
    loop: str = "auto"
    """Event loop: uvloop when installed ("auto"), or exactly "asyncio" or "uvloop"."""
    workers: int = 1
    """Processes sharing the listeners through SO_REUSEPORT."""
    reuse_port: bool = False
    """Bind listeners with SO_REUSEPORT even with one worker (several instances on one port)."""
    backlog: int = 1024
    drain_timeout: float = 30.0
    """Seconds in-flight exchanges get to finish after a shutdown signal."""
    connect_timeout: float = 5.0
    """Seconds one origin connect attempt may take."""
    reconnect_min: float = 0.05
    """First back-off delay after a failed origin connect, in seconds."""
    reconnect_max: float = 10.0
    """Cap of the origin reconnect back-off, in seconds."""
    stats_interval: float = 0.0
    """Seconds between stats log lines at INFO; 0 turns them off."""
    admin: Address | None = None
    """Admin listener serving /stats and /metrics; off when None."""
    tls_cert: pathlib.Path | None = None
    tls_key: pathlib.Path | None = None
    log_level: str = "info"

    def __post_init__(self) -> None:
        # Accept the forms code writes naturally: "host:port" strings, lists, str paths.
        def addresses(name: str, values: object) -> tuple[Address, ...]:
            if isinstance(values, (str, Address)):
                values = (values,)
            if not isinstance(values, (list, tuple)):
                raise ConfigError(f"{name} must be a list of HOST:PORT addresses")
            return tuple(
                v if isinstance(v, Address) else parse_address(v, what=name) for v in values
            )

        object.__setattr__(self, "upstreams", addresses("upstream", self.upstreams))
        object.__setattr__(self, "listen", addresses("listen", self.listen))
        if isinstance(self.admin, str):
            object.__setattr__(self, "admin", parse_address(self.admin, what="admin"))
        for name in ("tls_cert", "tls_key"):
            value = getattr(self, name)
            if isinstance(value, str):
                object.__setattr__(self, name, pathlib.Path(value))
        for name in TIMEOUTS:
            if getattr(self, name) == 0:  # 0 from a flag or a file: off
                object.__setattr__(self, name, None)

    @property
    def effective_scheme(self) -> str:
        if self.scheme is not None:
            return self.scheme
        return "https" if self.tls_cert is not None else "http"

    def check(self) -> Config:
        """Raises ConfigError with a one-line message for the first bad setting."""
        if not self.upstreams:
            raise ConfigError("no upstream given: use --upstream HOST:PORT (or --demo)")
        if not self.listen:
            raise ConfigError("no listener given: use --listen HOST:PORT")
        for address in (*self.upstreams, *self.listen):
            if not isinstance(address, Address):
                raise ConfigError(f"expected an Address, got {address!r}")
        for address in (*self.upstreams, *self.listen):
            if not address.host.isascii():
                raise ConfigError(f"{address}: write the host in ASCII (IDNA) form")
        for address in self.upstreams:
            if address.port == 0:
                raise ConfigError(f"upstream {address}: port 0 cannot be connected to")
        if len(set(self.upstreams)) != len(self.upstreams):
            raise ConfigError("the same upstream is given twice")
        if self.policy not in POLICIES:
            raise ConfigError(f"unknown policy: {self.policy} (choose from {', '.join(POLICIES)})")
        if self.loop not in LOOPS:
            raise ConfigError(f"unknown loop: {self.loop} (choose from {', '.join(LOOPS)})")
        if self.log_level not in LOG_LEVELS:
            raise ConfigError(
                f"unknown log level: {self.log_level} (choose from {', '.join(LOG_LEVELS)})"
            )
        if not self.via or not _is_field_value(self.via):
            raise ConfigError("via must be non-empty visible ASCII text")
        if self.scheme is not None and (not self.scheme or not _is_field_value(self.scheme)):
            raise ConfigError("scheme must be non-empty visible ASCII text")
        _positive_int("pool", self.pool)
        _positive_int("workers", self.workers)
        _positive_int("backlog", self.backlog)
        _positive_int("max_waiting", self.max_waiting)
        if self.response_chunk_limit is not None:
            _positive_int("response_chunk_limit", self.response_chunk_limit)
        if not -(2**31) <= self.eject_failures < 2**31:
            raise ConfigError("eject_failures must fit a 32-bit signed integer")
        if not -(2**63) <= self.max_body < 2**63:
            raise ConfigError("max_body must fit a 64-bit signed integer")
        for name in ("queue_timeout", "connect_timeout", "reconnect_min", "reconnect_max"):
            if not getattr(self, name) > 0:
                raise ConfigError(f"{name} must be positive")
        for name in ("drain_timeout", "stats_interval", "eject_seconds", "eject_cap"):
            if not getattr(self, name) >= 0:
                raise ConfigError(f"{name} must not be negative")
        for name in TIMEOUTS:
            value = getattr(self, name)
            if value is not None and not (
                isinstance(value, (int, float)) and not isinstance(value, bool)
                and 0 < value < math.inf
            ):
                raise ConfigError(f"{name} must be a positive number of seconds, or 0 for off")
        if self.reconnect_max < self.reconnect_min:
            raise ConfigError("reconnect_max must not be below reconnect_min")
        if (self.tls_cert is None) != (self.tls_key is None):
            raise ConfigError("TLS needs both --tls-cert and --tls-key")
        for name in ("tls_cert", "tls_key"):
            path = getattr(self, name)
            if path is not None and not pathlib.Path(path).is_file():
                raise ConfigError(f"{name.replace('_', '-')} {path}: no such file")
        return self


def _positive_int(name: str, value: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ConfigError(f"{name} must be a positive integer")
