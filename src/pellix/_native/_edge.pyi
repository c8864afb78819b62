"""Native request path for pellix.edge."""

import asyncio
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, final, overload

_Policy = Literal["ewma", "round-robin", "least-connections", "spread", "hash"]

@final
class UpstreamTable:
    """The compiled upstream table: origins, health, and open sockets.

    clock: None (the monotonic clock) or a callable taking no arguments and
    returning seconds, such as loop.time, read wherever the table and its
    connections need the time (time-outs, ejection, exchange durations): with
    a loop whose time the caller drives, the time-outs follow that loop.
    """

    def __new__(
        cls,
        entries: Iterable[bytes],
        via: bytes,
        scheme: bytes,
        policy: _Policy | str = "ewma",
        eject_failures: int = 3,
        eject_seconds: float = 5.0,
        eject_cap: float = 60.0,
        max_body: int = 8388608,
        on_lost: Callable[[int], object] | None = None,
        max_waiting: int = 1024,
        queue_timeout: float = 30.0,
        loop: asyncio.AbstractEventLoop | None = None,
        *,
        header_timeout: float | None = None,
        body_timeout: float | None = None,
        idle_timeout: float | None = None,
        response_timeout: float | None = None,
        upstream_idle_timeout: float | None = None,
        retry_idempotent: bool = False,
        expect_continue: bool = False,
        linger: float | None = None,
        linger_pause: float | None = None,
        response_chunk_limit: int | None = 4096,
        send_timeout: float | None = None,
        on_wait: Callable[[int], object] | None = None,
        routes: Sequence[Mapping[str, Any]] | None = None,
        upgrade: bool = False,
        tunnel_timeout: float | None = None,
        body_memory: int | None = None,
        access_log: int | None = None,
        max_tunnels: int | None = None,
        tunnel_close_grace: float | None = None,
        upgrade_protocols: Sequence[str | bytes] | None = None,
        body_buffer: int | None = None,
        body_temp_dir: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
        on_spool_error: Callable[[int], object] | None = None,
        clock: Callable[[], float] | None = None,
        weights: Sequence[int] | None = None,
        hash_key: str | bytes | None = None,
        date_header: bool = False,
        error_pages: Mapping[int, tuple[bytes, bytes]] | None = None,
        add_response_headers: Sequence[tuple[bytes, bytes]] | None = None,
        add_response_headers_always: bool = False,
        trusted_proxies: Sequence[bytes] | None = None,
        request_id_header: bytes | None = None,
        access_log_fields: Sequence[str] | None = None,
        access_log_worker: bytes | None = None,
        next_origin_tries: int | None = None,
        on_next_origin: Callable[[int, int], object] | None = None,
        add_request_headers: Sequence[tuple[bytes, bytes]] | None = None,
        waiting_memory: int | None = None,
        linger_unread_only: bool = False,
        splice: bool = False,
        h2_max_streams: int | None = None,
        h2_max_header_list: int | None = None,
        h2_window: int | None = None,
        h2_control_rate: int | None = None,
        h2_header_table: int | None = None,
    ) -> UpstreamTable: ...
    def connections(self) -> int:
        """connections() -> int: upstream connections currently established."""
    def stats(self) -> dict[str, int]:
        """stats() -> dict[str, int]: live counters."""
    def counters(self) -> dict[str, int]:
        """counters() -> dict[str, int]: events counted since the table was made.

        clients_lost_while_bound: clients lost while an origin connection served
        them (that connection was dropped and on_lost called);
        responses_aborted: client connections reset because their response was
        cut off after its head went out;
        lingering_closes: lingering closes begun after a proxy-made answer;
        body_memory_waits: request bodies that waited for memory under body_memory;
        body_memory_held: bytes request bodies hold under body_memory now;
        tunnels_refused: upgrade requests answered 503 at max_tunnels;
        bodies_spooled: request bodies that went to a temporary file (body_buffer);
        body_spool_failures: request bodies answered 503 because their file
        could not be made or written;
        proxy_protocol_refused: connections opened with proxy_protocol=True
        closed without an answer for their PROXY header (malformed, too long,
        not complete in time, or from a peer not among trusted_proxies);
        next_origin: requests sent to another origin after theirs failed
        them (next_origin_tries);
        waiting_memory_held: bytes the clients waiting for an origin connection
        hold now (their records, requests and received bytes), counted against
        waiting_memory;
        bodies_spliced: response bodies whose rest went from the origin's socket
        to the client's inside the kernel (splice);
        tunnels_spliced: tunnels relayed both ways inside the kernel (splice);
        uploads_spliced: request bodies whose rest went from the client's socket
        to their temporary file inside the kernel (splice with body_buffer);
        h2_connections: HTTP/2 client connections begun; h2_streams: their
        request heads taken; h2_resets_received: RST_STREAM frames they sent;
        h2_floods: HTTP/2 connections ended with GOAWAY ENHANCE_YOUR_CALM for
        a rate bound (control frames, queued acknowledgements);
        h2_protocol_errors: HTTP/2 connections ended for a protocol error
        (nghttp2's bounds on resets and CONTINUATION frames among them)."""
    def close(self) -> None:
        """close() -> None: close every client and upstream connection."""
    def drain(self, grace: float = 1.0) -> int:
        """drain(grace=1.0) -> int: close every client after its response and keep-alive clients idle for grace seconds; the client connections still open."""
    def set_connecting(self, index: int, count: int, /, *, error: str | None = None) -> None:
        """set_connecting(index, count, *, error=None) -> None: connects to upstream
        `index` under way; with 0 and no connection, those waiting get 502 naming
        `error` (a proxy-status token) or destination_unavailable."""
    @overload
    def take_access_log(
        self, format: None = None, /
    ) -> list[
        tuple[
            float,
            str | None,
            bytes,
            bytes,
            str,
            int,
            int,
            int,
            float,
            int,
            str | None,
            str,
            str | None,
        ]
    ]: ...
    @overload
    def take_access_log(self, format: Literal["text", "json"], /) -> bytes:
        """take_access_log(format=None, /) -> list[tuple] | bytes: the exchanges recorded
        since the last take (access_log=N); the batch is emptied. Without a format,
        each as a tuple (time, client, method, target, protocol, status, sent,
        received, duration, origin, error, ending, route); with 'text' or 'json',
        written as access log lines in one bytes object."""
    def metrics(self) -> dict[str, Any]:
        """metrics() -> dict: responses by status, the proxy's own answers by error,
        the duration histogram, bytes in and out, dropped log records and per
        upstream requests, failures, ejections and connections; with routes, requests
        by route name."""
    def hold(self, index: int, held: bool, /) -> None:
        """hold(index, held) -> None: while held, upstream `index` is not chosen; its
        idle connections close at once, busy ones when their exchange ends, and
        its waiting clients get 502."""

@final
class EdgeProtocol(asyncio.BufferedProtocol):
    """The listening side of the native proxy: one client connection."""

    def __new__(cls, table: UpstreamTable, *, proxy_protocol: bool = False) -> EdgeProtocol: ...
    def connection_made(self, transport: Any, /) -> None: ...
    def connection_lost(self, exc: BaseException | None, /) -> None: ...
    def _on_queue_timeout(self) -> None: ...
    def data_received(self, data: bytes | bytearray | memoryview, /) -> None: ...
    def get_buffer(self, sizehint: int, /) -> memoryview: ...
    def buffer_updated(self, nbytes: int, /) -> None: ...
    def eof_received(self) -> bool: ...
    def pause_writing(self) -> None: ...
    def resume_writing(self) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class H2Protocol(asyncio.BufferedProtocol):
    """One HTTP/2 client connection; with alpn, a TLS one that is served over
    HTTP/1.1 unless ALPN chose h2."""

    def __new__(
        cls, table: UpstreamTable, *, alpn: bool = False, proxy_protocol: bool = False
    ) -> H2Protocol: ...
    def connection_made(self, transport: Any, /) -> None: ...
    def connection_lost(self, exc: BaseException | None, /) -> None: ...
    def data_received(self, data: bytes | bytearray | memoryview, /) -> None: ...
    def get_buffer(self, sizehint: int, /) -> memoryview: ...
    def buffer_updated(self, nbytes: int, /) -> None: ...
    def eof_received(self) -> bool: ...
    def pause_writing(self) -> None: ...
    def resume_writing(self) -> None: ...
    def _flush(self) -> None: ...
    def _linger_end(self) -> None: ...
    def stats(self) -> dict[str, int]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class H2Stream:
    """One HTTP/2 stream, the transport of the request it carries."""

@final
class UpstreamConnection(asyncio.BufferedProtocol):
    """One pre-warmed connection to an origin."""

    def __new__(cls, table: UpstreamTable, index: int) -> UpstreamConnection: ...
    @property
    def closed_by_proxy(self) -> int:
        """1 when the proxy ended the connection for a reason of its own (idle,
        its client gone, a time-out, the origin held out, a tunnel's end), not the
        origin."""
    @property
    def responses(self) -> int:
        """Responses completed on this connection."""
    @property
    def left_pool(self) -> int:
        """1 once the connection became a tunnel that left its pool (max_tunnels):
        its loss was reported then, and its end is not reported again."""
    def connection_made(self, transport: Any, /) -> None: ...
    def connection_lost(self, exc: BaseException | None, /) -> None: ...
    def data_received(self, data: bytes | bytearray | memoryview, /) -> None: ...
    def get_buffer(self, sizehint: int, /) -> memoryview: ...
    def buffer_updated(self, nbytes: int, /) -> None: ...
    def eof_received(self) -> bool: ...
    def pause_writing(self) -> None: ...
    def resume_writing(self) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

def request_headers(
    inbound: Iterable[Iterable[bytes]],
    /,
    *,
    client: str | None,
    scheme: bytes,
    via: bytes,
) -> list[tuple[bytes, bytes]]:
    """request_headers(inbound, *, client, scheme, via) -> list[tuple[bytes, bytes]]

    The outbound request headers for one forwarded request, in a single pass."""
