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
import os
import pathlib
import re
from collections.abc import Iterable
from typing import TYPE_CHECKING, NamedTuple, TypeAlias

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


_SIZE_UNITS = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


def parse_size(text: str, *, what: str = "size") -> int:
    """Bytes, optionally with a K, M or G suffix (binary units): "8388608", "8M", "8MiB"."""
    value = text.strip().lower().removesuffix("b").removesuffix("i")
    unit = value[-1:] if value[-1:] in _SIZE_UNITS else ""
    digits = value[: len(value) - len(unit)]
    if not digits.lstrip("-").isdigit():
        raise ConfigError(f"{what}: expected a size like 8388608 or 8M, got {text!r}")
    return int(digits) * _SIZE_UNITS[unit]


def _is_visible_text(text: object) -> bool:
    """Non-empty visible ASCII and spaces: what may stand in a forwarded field."""
    return isinstance(text, str) and bool(text) and all(" " <= c <= "~" for c in text)


# scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 section 3.1)
_URI_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")

# What the constructor also takes for an address list, an address and a path.
_Addresses: TypeAlias = Address | str | Iterable[Address | str]
_PathText: TypeAlias = str | os.PathLike[str]


@dataclasses.dataclass(frozen=True, slots=True)
class Config:
    """Settings of one proxy instance (all processes of it share them)."""

    upstreams: tuple[Address, ...] = ()
    """Origins, in table order; each gets its own pool of connections."""
    listen: tuple[Address, ...] = (Address("127.0.0.1", 8080),)
    """Client-facing listeners."""
    pool: int = 8
    """Pre-warmed connections kept open to each origin."""
    pool_max: int | None = None
    """Most connections to each origin: while clients wait for one, the pool
    opens more, up to this; unused ones close after upstream_idle_timeout.
    None means 8 times `pool`; equal to `pool` keeps pools fixed."""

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

    if TYPE_CHECKING:
        # What the constructor takes: each field's type, and the forms
        # __post_init__ turns into it (HOST:PORT strings, str paths, a size
        # text like "8M", 0 for a time-out that is off). Every field is here.
        def __init__(
            self,
            *,
            upstreams: _Addresses = ...,
            listen: _Addresses = ...,
            pool: int = ...,
            pool_max: int | None = ...,
            via: str = ...,
            scheme: str | None = ...,
            policy: str = ...,
            eject_failures: int = ...,
            eject_seconds: float = ...,
            eject_cap: float = ...,
            max_body: int | str = ...,
            max_waiting: int = ...,
            queue_timeout: float = ...,
            header_timeout: float | None = ...,
            body_timeout: float | None = ...,
            idle_timeout: float | None = ...,
            response_timeout: float | None = ...,
            upstream_idle_timeout: float | None = ...,
            retry_idempotent: bool = ...,
            expect_continue: bool = ...,
            loop: str = ...,
            workers: int = ...,
            reuse_port: bool = ...,
            backlog: int = ...,
            drain_timeout: float = ...,
            connect_timeout: float = ...,
            reconnect_min: float = ...,
            reconnect_max: float = ...,
            stats_interval: float = ...,
            admin: Address | str | None = ...,
            tls_cert: _PathText | None = ...,
            tls_key: _PathText | None = ...,
            log_level: str = ...,
        ) -> None: ...

    def __post_init__(self) -> None:
        # Accept the forms code writes naturally: "host:port" strings, lists, str
        # paths, "8M"; then every field is checked, so a bad one fails here.
        def addresses(name: str, values: object) -> tuple[Address, ...]:
            if isinstance(values, (str, Address)):
                values = (values,)
            if isinstance(values, (bytes, bytearray)) or not isinstance(values, Iterable):
                raise ConfigError(f"{name} must be a list of HOST:PORT addresses")
            return tuple(_address(v, name) for v in values)

        object.__setattr__(self, "upstreams", addresses("upstream", self.upstreams))
        object.__setattr__(self, "listen", addresses("listen", self.listen))
        if self.admin is not None:
            object.__setattr__(self, "admin", _address(self.admin, "admin"))
        for name in ("tls_cert", "tls_key"):
            value = getattr(self, name)
            if isinstance(value, (str, os.PathLike)):
                object.__setattr__(self, name, pathlib.Path(value))
            elif value is not None:
                raise ConfigError(f"{name} must be a path")
        if isinstance(self.max_body, str):
            object.__setattr__(self, "max_body", parse_size(self.max_body, what="max_body"))
        for name in TIMEOUTS:
            if getattr(self, name) == 0:  # 0 from a flag or a file: off
                object.__setattr__(self, name, None)
        _validate(self)

    @property
    def effective_pool_max(self) -> int:
        """The most connections per origin: `pool_max`, or 8 times `pool`."""
        return self.pool_max if self.pool_max is not None else 8 * self.pool

    @property
    def effective_scheme(self) -> str:
        if self.scheme is not None:
            return self.scheme
        return "https" if self.tls_cert is not None else "http"

    def check(self) -> Config:
        """Raises ConfigError with a one-line message unless a proxy can run with
        these settings: at least one origin and one listener, and the TLS files.
        Every field on its own was checked when the Config was made."""
        if not self.upstreams:
            raise ConfigError("no upstream given: use --upstream HOST:PORT (or --demo)")
        if not self.listen:
            raise ConfigError("no listener given: use --listen HOST:PORT")
        for name in ("tls_cert", "tls_key"):
            path = getattr(self, name)
            if path is not None and not pathlib.Path(path).is_file():
                raise ConfigError(f"{name.replace('_', '-')} {path}: no such file")
        return self


def _address(value: object, what: str) -> Address:
    """An Address from HOST:PORT text, or an Address checked as if it were written so."""
    if isinstance(value, Address):
        if not isinstance(value.host, str) or isinstance(value.port, bool) \
                or not isinstance(value.port, int):
            raise ConfigError(f"{what}: expected a host and a port number, got {value!r}")
        checked = parse_address(value.authority, what=what)
        if checked != value:
            raise ConfigError(f"{what}: {value!r} is not a HOST:PORT address")
        return value
    if isinstance(value, str):
        return parse_address(value, what=what)
    raise ConfigError(f"{what}: expected a HOST:PORT string, got {type(value).__name__}")


def _number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _seconds(config: Config, name: str, *, positive: bool) -> None:
    value = getattr(config, name)
    if not _number(value) or not (0 < value < math.inf if positive else 0 <= value < math.inf):
        if positive:
            raise ConfigError(f"{name} must be a positive number of seconds")
        raise ConfigError(f"{name} must be a number of seconds, 0 or more")


def _validate(config: Config) -> None:
    """Checks every field on its own and the pairs that belong together; raises
    ConfigError with a one-line message for the first bad one."""
    for address in (*config.upstreams, *config.listen):
        if not address.host.isascii():
            raise ConfigError(f"{address}: write the host in ASCII (IDNA) form")
    for address in config.upstreams:
        if address.port == 0:
            raise ConfigError(f"upstream {address}: port 0 cannot be connected to")
    if len(set(config.upstreams)) != len(config.upstreams):
        raise ConfigError("the same upstream is given twice")
    for name, what, choices in (("policy", "policy", POLICIES), ("loop", "loop", LOOPS),
                                ("log_level", "log level", LOG_LEVELS)):
        if getattr(config, name) not in choices:
            raise ConfigError(
                f"unknown {what}: {getattr(config, name)} (choose from {', '.join(choices)})")
    if not _is_visible_text(config.via):
        raise ConfigError("via must be non-empty visible ASCII text")
    if config.scheme is not None and not (
        isinstance(config.scheme, str) and _URI_SCHEME.fullmatch(config.scheme)
    ):
        raise ConfigError("scheme must be a URI scheme: a letter, then letters, digits, +, - or .")
    for name in ("pool", "workers", "backlog", "max_waiting"):
        _positive_int(name, getattr(config, name))
    if config.pool_max is not None:
        _positive_int("pool_max", config.pool_max)
        if config.pool_max < config.pool:
            raise ConfigError("pool_max must not be below pool")
    if isinstance(config.eject_failures, bool) or not isinstance(config.eject_failures, int) \
            or not 0 <= config.eject_failures < 2**31:
        raise ConfigError("eject_failures must be an integer from 0 to 2147483647")
    if isinstance(config.max_body, bool) or not isinstance(config.max_body, int) \
            or not 0 <= config.max_body < 2**63:
        raise ConfigError("max_body must be a number of bytes, 0 or more (or a size like 8M)")
    for name in ("queue_timeout", "connect_timeout", "reconnect_min", "reconnect_max"):
        _seconds(config, name, positive=True)
    for name in ("eject_seconds", "eject_cap", "drain_timeout", "stats_interval"):
        _seconds(config, name, positive=False)
    for name in TIMEOUTS:
        value = getattr(config, name)
        if value is not None and not (_number(value) and 0 < value < math.inf):
            raise ConfigError(f"{name} must be a positive number of seconds, or 0 for off")
    for name in ("retry_idempotent", "expect_continue", "reuse_port"):
        if not isinstance(getattr(config, name), bool):
            raise ConfigError(f"{name} must be true or false")
    if config.eject_cap < config.eject_seconds:
        raise ConfigError("eject_cap must not be below eject_seconds")
    if config.reconnect_max < config.reconnect_min:
        raise ConfigError("reconnect_max must not be below reconnect_min")
    if (config.tls_cert is None) != (config.tls_key is None):
        raise ConfigError("TLS needs both --tls-cert and --tls-key")


def _positive_int(name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ConfigError(f"{name} must be a positive integer")
