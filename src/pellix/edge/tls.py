"""TLS of the client listeners, from one set of settings: the reactor's own
context (`--io native`: OpenSSL on the socket, driven by the reactor) or the
loop's `ssl` context (`--io loop`, and the fallback without the reactor).

Both take the certificate chain and key of `--tls-cert`/`--tls-key`, the
`--tls-min-version` floor and the `--tls-ciphers` list, and advertise ALPN
`http/1.1`. The native context also refuses renegotiation, keeps no
session cache and resumes by session tickets under keys that rotate every
`TICKET_PERIOD` seconds. Under a supervisor the keys are the supervisor's
(`shared_ticket_keys`): memory shared with every worker it forks, rotated
by the supervisor alone, so a ticket resumes on any worker and on the
workers of a reload; a single process makes its own.
"""

from __future__ import annotations

import logging
import os
import ssl
import stat
from collections.abc import Iterable
from types import ModuleType
from typing import Any

from pellix.edge.config import Config, ConfigError

log = logging.getLogger("pellix.edge")

TICKET_PERIOD = 3600.0
"""Seconds a session ticket key seals new tickets; it opens them for twice that."""

COUNTERS = (
    "handshakes",
    "resumed",
    "handshake_failures",
    "no_close_notify",
    "plain_http",
    "tls_errors",
    "ktls",
)
"""The counters of the native TLS listeners, as Server.tls_counts names them."""

_VERSIONS = {"TLSv1.2": ssl.TLSVersion.TLSv1_2, "TLSv1.3": ssl.TLSVersion.TLSv1_3}
# The TLS 1.2 ciphers when --tls-ciphers is not given (the native default too).
DEFAULT_CIPHERS = (
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"
)


def warn_if_key_readable(config: Config) -> None:
    """Logs a warning for each key file that other users may read."""
    keys = [config.tls_key, *(c.key for c in config.certificates)]
    for key in keys:
        if key is None:
            continue
        try:
            mode = os.stat(key).st_mode
        except OSError:
            continue  # loading it says what is wrong
        if mode & (stat.S_IROTH | stat.S_IWOTH):
            log.warning(
                "the TLS key %s can be read by other users (mode %o); chmod o-rwx it",
                key,
                stat.S_IMODE(mode),
            )


def _server_context(config: Config) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = _VERSIONS[config.tls_min_version]
    context.set_ciphers(config.tls_ciphers or DEFAULT_CIPHERS)
    context.options |= ssl.OP_NO_RENEGOTIATION
    context.set_alpn_protocols(["h2", "http/1.1"] if config.http2 else ["http/1.1"])
    return context


def loop_context(config: Config) -> ssl.SSLContext | None:
    """The loop's server-side context for --tls-cert/--tls-key, or None.
    Every [[certificate]] is loaded too, so that one that cannot be used
    is refused at start and at a reload (the loop's context serves only the
    default one)."""
    if config.tls_cert is None or config.tls_key is None:
        return None
    context = _server_context(config)
    context.load_cert_chain(config.tls_cert, config.tls_key)
    for certificate in config.certificates:
        _server_context(config).load_cert_chain(certificate.cert, certificate.key)
        if certificate.chain is not None:
            ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(certificate.chain)
    for staple in (config.tls_ocsp, *(c.ocsp for c in config.certificates)):
        if staple is not None:
            with open(staple, "rb"):  # read by the native context; here only reachable
                pass
    return context


def note_loop_certificates(config: Config) -> None:
    """Says once what the loop's TLS does not serve: the [[certificate]]
    entries (it serves tls_cert to every client) and OCSP stapling."""
    if config.certificates:
        log.warning(
            "%d [[certificate]] entries are served with --io native only; "
            "the loop's TLS serves tls_cert to every client",
            len(config.certificates),
        )
    if config.tls_ocsp is not None or any(c.ocsp for c in config.certificates):
        log.warning("OCSP stapling is served with --io native only")


def shared_ticket_keys() -> Any:
    """The supervisor's TicketKeyStore, made before it forks any worker, or
    None without the reactor. Made whatever the configuration, so that a
    reload may turn --tls-shared-tickets or --io native on."""
    try:
        from pellix._native import _reactor
    except ImportError:
        return None
    try:
        store = _reactor.TicketKeyStore(period=TICKET_PERIOD)
    except ValueError as exc:
        log.warning("session ticket keys are not shared by the workers: %s", exc)
        return None
    if not store.locked:
        log.warning(
            "the session ticket keys could not be locked in memory (RLIMIT_MEMLOCK): "
            "the kernel may swap them out"
        )
    return store


def ticket_keys_for(store: Any, config: Config) -> Any:
    """What a worker of `config` seals its tickets under: the supervisor's
    store, or None (keys of its own) with --no-tls-shared-tickets."""
    return store if config.tls_shared_tickets else None


def native_context(reactor: ModuleType, config: Config, *, ticket_keys: Any = None) -> Any:
    """The reactor's TlsContext for --tls-cert/--tls-key, or None; its
    tickets sealed under `ticket_keys` (a TicketKeyStore) when given. Raises
    ConfigError saying why the files or settings cannot be used."""
    if config.tls_cert is None or config.tls_key is None:
        return None
    try:
        return reactor.TlsContext(
            config.tls_cert,
            config.tls_key,
            min_version=config.tls_min_version,
            ciphers=config.tls_ciphers,
            ticket_period=TICKET_PERIOD,
            ocsp=config.tls_ocsp,
            certificates=[(c.cert, c.key, c.chain, c.ocsp) for c in config.certificates],
            ticket_keys=ticket_keys,
            ktls=config.tls_ktls,
            h2=config.http2,
        )
    except (OSError, ValueError) as exc:
        raise ConfigError(f"cannot load the TLS certificate or key: {exc}") from None


def note_ktls(context: Any) -> None:
    """Says once, at start, when --tls-ktls cannot take effect here."""
    if context.ktls and not context.kernel_lists_ktls:
        log.info(
            "--tls-ktls: the kernel does not list its tls module "
            "(/proc/sys/net/ipv4/tcp_available_ulp); connections keep user-space TLS "
            "unless it loads (modprobe tls)"
        )


def log_event(event: str, reason: str) -> None:
    """The reactor's tls_log: one line a second at most (the reactor counts
    every event). Clients cause these, so they are INFO, not warnings."""
    log.info("TLS %s: %s (counted in /stats under tls)", event.replace("_", " "), reason)


def counts(servers: Iterable[object]) -> dict[str, int] | None:
    """The TLS counters summed over the native servers, or None without any."""
    total: dict[str, int] | None = None
    for server in servers:
        each = getattr(server, "tls_counts", None)
        if not isinstance(each, dict):
            continue
        total = total or dict.fromkeys(COUNTERS, 0)
        for name in COUNTERS:
            total[name] += int(each.get(name, 0))
    return total
