// The one way an origin connection's exchange ends (origin_finish), by its
// cause: reused or closed after a complete response, retired, failed, a
// tunnel's end. Below both the response loop and the tunnel, which end
// their exchanges here.
#include "http/body.h"
#include "loop/clock.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"
#include "upstream/complete.h"

namespace {

PyObject *origin_object(UpstreamConnection *conn) { return reinterpret_cast<PyObject *>(conn); }

// Ends the bound client's exchange after the origin side failed: while the
// response head is awaited it gets the error response `status` with `error`;
// once the head is out it can only see the response cut off (client_fail).
// Nothing without a client; errors are reported as unraisable.
void fail_client(UpstreamConnection *conn, unsigned status, ProxyError error) {
    if (conn->client.bound()) {
        conn->client.fail(conn->state != kUpstreamAwaitHead, status, error, origin_object(conn));
    }
}

// An idle connection out of service: off its entry's idle list, input
// dropped, transport closed.
void retire(UpstreamConnection *conn) {
    conn->table->hooks->unpark(conn);
    conn->in.len = 0;
    conn->in.pos = 0;
    conn->scan_from = 0;
    link_close(&conn->link);
}

// The tunnel ends (once): both transports closed, the pair released, the
// origin connection never reused (its loss reports on_lost); the client's
// exchange, status 101, is noted with the bytes each way and the time from
// the upgrade request to the tunnel's end, ending timed_out when `timed_out`.
void end_tunnel(UpstreamConnection *conn, bool timed_out) {
    if (conn->state != kUpstreamTunnel) {
        return;
    }
    // A tunnelled connection is never reused: its end is the proxy's rule,
    // not an origin that closes after each response.
    conn->closed_by_proxy = 1;
    const double now = now_seconds(conn->table->clock);
    table_note_tunnel_closed(conn->table);
    const ClientPeer client = conn->client;
    Py_XINCREF(client.obj);
    conn->in.pos = conn->in.len;
    link_close(&conn->link);                      // what either side sent last is still delivered
    conn->table->hooks->release_origin(conn, 0);  // kUpstreamIdle, the pair let go
    if (client.bound()) {
        client.tunnel_end(conn->tunnel.bytes_up, timed_out, now);
        Py_DECREF(client.obj);
    }
}

// Released without reuse and closed; a tunnel ends as a tunnel does.
void drop(UpstreamConnection *conn, bool by_proxy) {
    conn->closed_by_proxy = by_proxy;
    if (conn->state == kUpstreamTunnel) {
        end_tunnel(conn, false);
        return;
    }
    conn->table->hooks->release_origin(conn, 0);
    origin_close_link(conn);
}

// An idempotent request whose origin failed it before anything of an
// answer was relayed (no head, not even an interim one: bytes of an
// unfinished head only ever reached the proxy) goes to another origin of
// its route (next_origin_tries), which the client chooses once the pair is
// let go; without one it is answered `status` with `error`. The failure is
// this entry's. The connection is closed when `close` (it is not yet).
// True when the client took the request over.
bool move_request(UpstreamConnection *c, unsigned status, ProxyError error, bool close) {
    const ClientPeer client = c->client;
    if (!client.bound() || c->state != kUpstreamAwaitHead || c->interim_count > 0 ||
        !client.may_move()) {
        return false;
    }
    Py_INCREF(client.obj);
    record_failure(&c->table->sel, c->index, now_seconds(c->table->clock));
    c->table->hooks->release_origin(c, 0);
    if (close) {
        origin_close_link(c);
    }
    if (client.move(status, error) == Step::kError) {
        PyErr_WriteUnraisable(origin_object(c));
    }
    Py_DECREF(client.obj);
    return true;
}

// The exchange failed on the origin's side: the client gets `status` (or is
// cut off after the head); while the head was awaited, the entry a failure.
// A time-out is never sent elsewhere: the origin may still be working on it.
void fail_exchange(UpstreamConnection *conn, unsigned status, ProxyError error, bool by_proxy) {
    conn->closed_by_proxy = by_proxy;
    if (status != 504 && move_request(conn, status, error, true)) {
        return;
    }
    const bool awaiting_head = conn->state == kUpstreamAwaitHead;
    fail_client(conn, status, error);
    if (awaiting_head) {
        record_failure(&conn->table->sel, conn->index, now_seconds(conn->table->clock));
    }
    drop(conn, by_proxy);
}

// A request of an idempotent method that the origin dropped before sending
// a single byte of an answer is dispatched once more to its entry (RFC 9110
// section 9.2.2): the classic race of a pooled connection that the origin
// closed just as the request was written. The request bytes were kept in the
// client's `out` for this (binding.cpp). True when it was dispatched again.
bool retry_request(UpstreamConnection *c, const ClientPeer &client) {
    const bool answered = c->in.len > c->in.pos || c->interim_count > 0;
    if (!c->table->settings.exchange.retry_idempotent || c->table->closed ||
        c->state != kUpstreamAwaitHead || answered || !client.may_retry()) {
        return false;
    }
    c->table->hooks->release_origin(c, 0);
    if (client.retry() == Step::kError) {
        PyErr_WriteUnraisable(origin_object(c));
    }
    return true;
}

// Settles the client and the entry when the origin goes away mid-exchange.
void settle_lost_exchange(UpstreamConnection *c) {
    const ClientPeer client = c->client;
    if (c->state == kUpstreamBody && c->decoder.framing == BodyFraming::kUntilClose) {
        // The origin's close is the end of this body.
        if (client.bound()) {
            client.close_after();
        }
        if (origin_complete(c) < 0) {
            PyErr_WriteUnraisable(origin_object(c));
        }
        return;
    }
    if (client.bound()) {
        Py_INCREF(client.obj);
        if (retry_request(c, client)) {
            Py_DECREF(client.obj);
            return;  // no failure: the origin never saw this request through
        }
        if (move_request(c, 502, ProxyError::kConnectionTerminated, false)) {
            Py_DECREF(client.obj);
            return;
        }
        fail_client(c, 502, ProxyError::kConnectionTerminated);
        Py_DECREF(client.obj);
    }
    record_failure(&c->table->sel, c->index, now_seconds(c->table->clock));
    c->table->hooks->release_origin(c, 0);
}

}  // namespace

int origin_finish(UpstreamConnection *conn, OriginEnd cause) {
    // Whatever ends the exchange ends its kernel relays first.
    splice_body_cancel(conn);
    switch (cause) {
    case OriginEnd::kComplete: return origin_complete(conn);
    case OriginEnd::kRetired:
    case OriginEnd::kUnsolicited:
        conn->closed_by_proxy = cause == OriginEnd::kRetired;
        retire(conn);
        return 0;
    case OriginEnd::kTimedOut:
        // The proxy ends it: the silence counts against the entry (while the
        // head is awaited), not as an origin that drops its connections.
        fail_exchange(conn, 504, ProxyError::kConnectionReadTimeout, true);
        return 0;
    case OriginEnd::kProtocolError:
        // Framing errors of a body are not held against the entry.
        fail_exchange(conn, 502, ProxyError::kHttpProtocolError, false);
        return 0;
    case OriginEnd::kTunnelRefused:
        fail_client(conn, 503, ProxyError::kConnectionLimitReached);
        drop(conn, true);
        return 0;
    case OriginEnd::kClientLost: drop(conn, true); return 0;
    case OriginEnd::kTunnelEnd:
    case OriginEnd::kTunnelIdle: end_tunnel(conn, cause == OriginEnd::kTunnelIdle); return 0;
    case OriginEnd::kOriginClosed:
        if (conn->state == kUpstreamTunnel) {
            end_tunnel(conn, false);  // no failure: the origin may end a tunnel
        } else {
            settle_lost_exchange(conn);
        }
        return 0;
    case OriginEnd::kTableClosing: link_close(&conn->link); return 0;
    }
    return 0;
}
