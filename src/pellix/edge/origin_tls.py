"""TLS toward the origins (`--upstream-tls`): one client context for every
origin connection and health probe of a process.

The origin's certificate is verified, always: against the system store or
the CA certificates of `--upstream-ca`, for the name of the origin's host (a
name or an IP address) or `--upstream-server-name`, which is also the name
sent by SNI (never an IP address). `--upstream-cert`/`--upstream-key` give a
client certificate to origins that ask for one. A certificate the proxy
refuses fails the connect with `CERTIFICATE_ERROR` as the reason the pool
tells the table: the clients waiting for that origin get 502
`tls_certificate_error`. Each origin's connections resume the TLS session
of the one before.

With `--io native` the reactor is the TLS client (`NativeTlsConnector`:
OpenSSL on the socket, a `TlsClientContext` of the same settings); with
`--io loop` the loop's ssl transport is (`TlsConnector`, `OriginContext`).
Both refuse a certificate with `ssl.SSLCertVerificationError` carrying
OpenSSL's reason, so the pools count and answer it the same way.
"""

from __future__ import annotations

import asyncio
import logging
import os
import ssl
import stat
from collections.abc import Awaitable, Callable
from types import ModuleType
from typing import Any

from pellix.edge.config import Address, Config, ConfigError, any_origin_tls, reached_over_tls

log = logging.getLogger("pellix.edge")

CERTIFICATE_ERROR = "tls_certificate_error"
"""The proxy-status error of a 502 for an origin whose certificate was refused."""


class OriginContext(ssl.SSLContext):
    """The client context of one origin: each new connection offers the
    session of the last one that got a resumable session (a ticket), so that
    pooled connections to the origin resume rather than each making a full
    handshake. The loop's ssl transport (asyncio's and uvloop's) makes its
    TLS object through `wrap_bio`, which is where the session is offered."""

    last: ssl.SSLObject | None = None
    saved: ssl.SSLSession | None = None

    def wrap_bio(  # type: ignore[override]
        self,
        incoming: ssl.MemoryBIO,
        outgoing: ssl.MemoryBIO,
        server_side: bool = False,
        server_hostname: str | None = None,
        session: ssl.SSLSession | None = None,
    ) -> ssl.SSLObject:
        if self.last is not None:
            try:
                seen = self.last.session
            except ValueError:  # a handshake that failed or is under way: no whole session
                seen = None
            if seen is not None and seen.has_ticket:
                self.saved = seen
        if session is None and not server_side:
            session = self.saved
        made = super().wrap_bio(incoming, outgoing, server_side, server_hostname, session)
        self.last = made
        return made


def client_context(config: Config) -> ssl.SSLContext | None:
    """The context of the origin connections over TLS, or None when no origin
    is (one per origin for the pools: `OriginContext`, whose sessions it
    keeps). Raises ConfigError when a file cannot be used."""
    if not any_origin_tls(config):
        return None
    return _load(config, ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))


def origin_context(config: Config) -> OriginContext:
    """A context of its own for one origin's connections (see OriginContext)."""
    context = _load(config, OriginContext(ssl.PROTOCOL_TLS_CLIENT))
    assert isinstance(context, OriginContext)
    return context


def _load(config: Config, context: ssl.SSLContext) -> ssl.SSLContext:
    """`context` (verification and the hostname check on) with the settings."""
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["http/1.1"])
    try:
        if config.upstream_ca is not None:
            context.load_verify_locations(cafile=config.upstream_ca)
        else:
            context.load_default_certs(ssl.Purpose.SERVER_AUTH)
        if config.upstream_cert is not None:
            context.load_cert_chain(config.upstream_cert, config.upstream_key)
    except (OSError, ssl.SSLError) as exc:
        reason = getattr(exc, "strerror", None) or getattr(exc, "reason", None) or str(exc)
        raise ConfigError(f"cannot load the upstream TLS files: {reason}") from None
    return context


def warn_if_key_readable(config: Config) -> None:
    """Logs a warning when --upstream-key may be read by other users."""
    if config.upstream_key is None:
        return
    try:
        mode = os.stat(config.upstream_key).st_mode
    except OSError:
        return  # loading it says what is wrong
    if mode & (stat.S_IROTH | stat.S_IWOTH):
        log.warning(
            "the TLS key %s can be read by other users (mode %o); chmod o-rwx it",
            config.upstream_key,
            stat.S_IMODE(mode),
        )


def verified_name(config: Config, address: Address) -> str:
    """The name the origin's certificate must hold (and SNI sends)."""
    return config.upstream_server_name or address.host


def describe(exc: BaseException) -> str:
    """A refused certificate in a few words (OpenSSL's verify message)."""
    if isinstance(exc, ssl.SSLCertVerificationError):
        return f"certificate verify failed: {exc.verify_message or exc.reason}"
    if isinstance(exc, ssl.SSLError):
        return f"TLS handshake failed: {exc.reason or exc}"
    return str(exc) or type(exc).__name__


class TlsConnector:
    """Opens origin connections over TLS through the loop's `ssl` transport:
    TCP (pools.open_tcp), then the handshake, which verifies the origin's
    certificate. Each origin has a context of its own (`context`), which
    keeps its last session for its next connection."""

    def __init__(self, config: Config, open_plain: NativeOpen) -> None:
        self.config = config
        self.open_plain = open_plain
        self.contexts: dict[Address, OriginContext] = {}

    def context(self, address: Address) -> OriginContext:
        """The origin's own context, made at its first connect."""
        context = self.contexts.get(address)
        if context is None:
            context = self.contexts[address] = origin_context(self.config)
        return context

    async def __call__(
        self,
        loop: asyncio.AbstractEventLoop,
        factory: Callable[[], asyncio.BaseProtocol],
        address: Address,
    ) -> asyncio.BaseTransport:
        return await self.open_plain(
            loop,
            factory,
            address,
            ssl=self.context(address),
            server_hostname=verified_name(self.config, address),
            ssl_handshake_timeout=self.config.connect_timeout,
        )


Connect = Callable[
    [asyncio.AbstractEventLoop, Callable[[], asyncio.BaseProtocol], Address],
    Awaitable[asyncio.BaseTransport],
]
"""How one origin connection is opened (the pools' connector)."""

NativeOpen = Callable[..., Awaitable[asyncio.BaseTransport]]
"""How a TCP connection is opened, with TLS settings as keywords: pools.open_tcp
(the loop's transports) or pools.open_native_tcp (the reactor)."""


class NativeTlsConnector(TlsConnector):
    """Opens origin connections over TLS through the reactor (pools.
    open_native_tcp): it connects, runs the handshake on the socket and only
    then hands the connection over. One `TlsClientContext` serves every
    origin and keeps each one's last session (by address and verified name)
    for its next connection."""

    def __init__(self, config: Config, reactor: ModuleType, open_native: NativeOpen) -> None:
        super().__init__(config, open_native)
        try:
            self.client_context: Any = reactor.TlsClientContext(
                ca=config.upstream_ca, cert=config.upstream_cert, key=config.upstream_key
            )
        except ValueError as exc:
            raise ConfigError(f"cannot load the upstream TLS files: {exc}") from None

    def context(self, address: Address) -> Any:
        return self.client_context


class SchemeConnector:
    """Opens each origin's connections the way its address is written: over
    TLS for an https:// origin, plain TCP for the others (--upstream-tls off
    and the two kinds in one upstream list)."""

    def __init__(self, config: Config, tls: Connect, plain: Connect) -> None:
        self.config = config
        self.tls = tls
        self.plain = plain

    async def __call__(
        self,
        loop: asyncio.AbstractEventLoop,
        factory: Callable[[], asyncio.BaseProtocol],
        address: Address,
    ) -> asyncio.BaseTransport:
        connect = self.tls if reached_over_tls(self.config, address) else self.plain
        return await connect(loop, factory, address)
