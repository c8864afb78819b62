// The response state loop: head, body relay in the origin's framing, and the
// end of the exchange.
#include "upstream/relay.h"

#include <cstring>

#include "http/body.h"
#include "http1/response_head.h"
#include "loop/clock.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"

namespace {

PyObject *as_object(UpstreamConnection *conn) { return reinterpret_cast<PyObject *>(conn); }

ssize available(const UpstreamConnection *conn) { return conn->in.len - conn->in.pos; }

// Writes n bytes from the read cursor to the bound client, if any. The
// cursor does not move. 0, or -1 with the transport's error set.
int relay_to_client(UpstreamConnection *conn, ssize n) {
    const ClientPeer &client = conn->client;
    if (!client.bound()) {
        return 0;
    }
    return client.send(conn->in.data + conn->in.pos, n);
}

// The request id line of the bound request, written into `line`; null when
// it has none. Its value lives in the client: read only while it is bound.
const AddedField *request_id_line(const UpstreamConnection *conn, AddedField *line) {
    PyObject *name = conn->table->settings.request_ids.name;
    if (name == nullptr || conn->request.request_id_len == 0) [[likely]] {
        return nullptr;
    }
    *line = {{PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name)},
             {conn->request.request_id, conn->request.request_id_len}};
    return line;
}

// Framing bytes reach the client only when the body is relayed chunked; an
// HTTP/1.0 client gets the chunk data alone.
int relay_framing(UpstreamConnection *conn, ssize n) {
    return conn->chunked ? relay_to_client(conn, n) : 0;
}

// The body bytes of a Content-Length response that arrived with its head go
// out in the head's write when they fit in the free room of `out`: a small
// response then costs the client side one send instead of two, and nothing
// is allocated for it. The bytes and their order are those of two writes.
// For a head that announced a Content-Length body.
void take_first_slice(UpstreamConnection *conn) {
    const ssize avail = available(conn);
    const ssize n = avail < conn->decoder.remaining ? avail : conn->decoder.remaining;
    if (n <= 0 || n > conn->out.cap - conn->out.len) {
        return;
    }
    std::memcpy(conn->out.data + conn->out.len, conn->in.data + conn->in.pos,
                static_cast<std::size_t>(n));
    conn->out.len += n;
    conn->in.pos += n;
    body_commit(&conn->decoder, {BodyEvent::kData, BodyError::kNone, n, 0});
    if (body_done(&conn->decoder)) {
        conn->state = kUpstreamComplete;
        conn->scan_from = conn->in.pos;
    }
}

// The head's decision turned into the next state; a body starts its decoder.
void begin_after_head(UpstreamConnection *conn, const ResponseHead &head) {
    switch (head.body) {
    case ResponseBody::kNextHead: conn->state = kUpstreamAwaitHead; return;
    case ResponseBody::kNone: conn->state = kUpstreamComplete; return;
    case ResponseBody::kTunnel: conn->state = kUpstreamTunnel; return;
    case ResponseBody::kLength:
        body_begin(&conn->decoder, BodyFraming::kLength, head.remaining);
        break;
    case ResponseBody::kChunked: body_begin(&conn->decoder, BodyFraming::kChunked, 0); break;
    case ResponseBody::kUntilClose: body_begin(&conn->decoder, BodyFraming::kUntilClose, 0); break;
    }
    conn->state = kUpstreamBody;
}

// Parses one response head at the read cursor and writes its rewritten form
// to the bound client. kGo head consumed (state set), kWait incomplete,
// kStop malformed (the exchange failed: kProtocolError), kError.
Step upstream_parse_head(UpstreamConnection *conn) {
    const ClientPeer client = conn->client;
    if (client.bound() && conn->table->settings.exchange.retry_idempotent) {
        // The answer has begun, so the request will not be sent again: the
        // copy kept for a retry (binding.cpp) goes.
        client.answer_begun();
    }
    // The request's HEAD-ness and version were recorded at binding: a client
    // that has left takes its own flags with it, and a HEAD response must still
    // be read as bodiless.
    // A draining table closes every client after its response.
    AddedField rid_line;
    const ResponseContext ctx{
        conn->request.is_head,
        conn->request.http10,
        client.bound() ? conn->request.close | conn->table->drain.active : 0,
        conn->request.route,
        conn->request.upgrade,
        conn->table->settings.tunnels.protocols,
        conn->request.upgrade_offer,
        {conn->table->settings.answers.added, conn->table->settings.answers.added_count},
        client.bound() ? request_id_line(conn, &rid_line) : nullptr};
    ResponseHead head;
    switch (parse_response_head(conn->in.data, conn->in.pos, conn->in.len, &conn->scan_from,
                                &conn->interim_count, ctx, &conn->out, &head)) {
    case ResponseHeadResult::kIncomplete: return Step::kWait;
    case ResponseHeadResult::kMalformed:
        origin_finish(conn, OriginEnd::kProtocolError);
        return Step::kStop;
    case ResponseHeadResult::kNoMemory: return Step::kError;
    case ResponseHeadResult::kHead: break;
    }
    if (head.body == ResponseBody::kTunnel && table_tunnels_full(conn->table)) {
        // Upgrades answered at once filled the last places since this
        // request was let through: the tunnel is refused, not opened.
        table_note_tunnel_refused(conn->table);
        origin_finish(conn, OriginEnd::kTunnelRefused);
        return Step::kStop;
    }
    if (client.bound()) {
        client.note_status(head.status);
    }
    begin_after_head(conn, head);
    conn->close_after = head.close_after;
    // A final answer that came while part of the request was still unsent:
    // the origin may never read the rest, or read it as its next request,
    // so the connection is not reused.
    if (!conn->close_after && head.status >= 200 && link_write_pending(&conn->link) > 0) {
        conn->close_after = 1;
    }
    conn->chunked = head.chunked;
    conn->in.pos = head.next;
    conn->scan_from = head.next;
    Step rc = Step::kGo;
    if (client.bound()) {
        if (head.client_close) {
            client.close_after();
        }
        if (head.relay) {
            if (head.body == ResponseBody::kLength) {
                take_first_slice(conn);
            }
            if (client.send(conn->out.data, conn->out.len) < 0) {
                rc = Step::kError;
            }
        }
    }
    buffer_reset(&conn->out);
    if (rc == Step::kGo && conn->state == kUpstreamTunnel && tunnel_open(conn) < 0) {
        rc = Step::kError;
    }
    return rc;
}

// kUpstreamBody: the body through the record's decoder, relayed span by span as it is
// consumed. Data always reaches the client; framing only when the body is
// relayed chunked (an HTTP/1.0 client gets the chunk data alone).
// A response is relayed without a size limit; its non-empty chunks are
// counted against the table's response_chunk_limit when one is set. kGo
// complete (kUpstreamComplete), kWait, kStop broken (kProtocolError), kError.
Step step_body(UpstreamConnection *conn) {
    BodyLimits limits = kResponseBodyLimits;
    limits.max_chunks = conn->table->settings.limits.response_chunk_limit > 0
                            ? conn->table->settings.limits.response_chunk_limit
                            : kBodyNoLimit;
    BodyDecoder *d = &conn->decoder;
    ByteBuffer *in = &conn->in;
    Step step = Step::kGo;
    for (bool more = true; more;) {
        const BodyStep s = body_next(d, &limits, in->data + in->pos, in->len - in->pos);
        switch (s.event) {
        case BodyEvent::kNeedMore:
            step = Step::kWait;  // also the end of what is at hand of a body ending at close
            more = false;
            continue;
        case BodyEvent::kError:
            step = Step::kStop;
            more = false;
            continue;
        case BodyEvent::kDone:
            conn->scan_from = in->pos;
            more = false;
            continue;
        case BodyEvent::kData:
            if (relay_to_client(conn, s.len) < 0) {
                step = Step::kError;
                more = false;
                continue;
            }
            break;
        default:
            if (relay_framing(conn, s.len) < 0) {
                step = Step::kError;
                more = false;
                continue;
            }
            break;
        }
        body_commit(d, s);
        in->pos += s.len;
    }
    if (body_done(d)) {
        conn->state = kUpstreamComplete;
    }
    if (step == Step::kStop) {
        origin_finish(conn, OriginEnd::kProtocolError);
    }
    return step;
}

}  // namespace

int upstream_pump(UpstreamConnection *conn) {
    for (;;) {
        Step step = Step::kWait;
        switch (conn->state) {
        case kUpstreamAwaitHead:
            step = available(conn) > 0 ? upstream_parse_head(conn) : Step::kWait;
            break;
        case kUpstreamBody: step = step_body(conn); break;
        case kUpstreamTunnel: step = tunnel_from_origin(conn); break;
        case kUpstreamComplete:
            if (origin_finish(conn, OriginEnd::kComplete) < 0) {
                return -1;
            }
            // Still bound only if a waiting client took the connection over.
            step = conn->state == kUpstreamIdle ? Step::kStop : Step::kGo;
            break;
        default: return 0;
        }
        if (step != Step::kGo) {
            return step == Step::kError ? -1 : 0;
        }
    }
}

namespace {

// A connection that is not reused is closed; one that still holds unsent
// request bytes is aborted, since a close would wait for an origin that may
// never read them.
void close_link(UpstreamConnection *conn) {
    if (link_write_pending(&conn->link) > 0) {
        link_abort(&conn->link);
    } else {
        link_close(&conn->link);
    }
}

// Ends the bound client's exchange after the origin side failed: while the
// response head is awaited it gets the error response `status` with `error`;
// once the head is out it can only see the response cut off (client_fail).
// Nothing without a client; errors are reported as unraisable.
void fail_client(UpstreamConnection *conn, unsigned status, ProxyError error) {
    if (conn->client.bound()) {
        conn->client.fail(conn->state != kUpstreamAwaitHead, status, error, as_object(conn));
    }
}

// The response is complete: the exchange is recorded, the connection
// released (or closed) and the client goes on with its next request.
int complete(UpstreamConnection *conn) {
    const double now = now_seconds(conn->table->clock);
    record_success(table_entry(conn->table, conn->index), now - conn->started_at);
    conn->responses++;
    // One request is in flight at a time, so bytes beyond a complete response
    // answer nothing; parsed as the next response they would reach the wrong
    // client. Such a connection is not reused and its bytes are discarded.
    const int stray = available(conn) > 0;
    // An origin the host holds out keeps no connection after its exchange.
    // An origin that answered before the whole request body went out
    // would read the rest as its next request: not reused either.
    const int close = conn->close_after || stray || conn->file_body.left > 0 ||
                      table_entry(conn->table, conn->index)->held;
    const ClientPeer client = conn->client;
    conn->active_at = now;   // parked on the idle list below: idle from now on
    Py_XINCREF(client.obj);  // release_upstream drops the pair's references
    conn->table->hooks->release_upstream(conn, !close);
    if (close) {
        // Neither the origin's close nor its stray bytes: the hold, the proxy's doing.
        conn->closed_by_proxy = !conn->close_after && !stray;
        conn->file_body.left = 0;
        conn->in.pos = conn->in.len;
        close_link(conn);
    }
    const int rc = client.bound() ? client.response_done(now) : 0;
    Py_XDECREF(client.obj);
    return rc;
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
    link_close(&conn->link);                        // what either side sent last is still delivered
    conn->table->hooks->release_upstream(conn, 0);  // kUpstreamIdle, the pair let go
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
    conn->table->hooks->release_upstream(conn, 0);
    close_link(conn);
}

// The exchange failed on the origin's side: the client gets `status` (or is
// cut off after the head); while the head was awaited, the entry a failure.
void fail_exchange(UpstreamConnection *conn, unsigned status, ProxyError error, bool by_proxy) {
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
    c->table->hooks->release_upstream(c, 0);
    if (client.retry() == Step::kError) {
        PyErr_WriteUnraisable(as_object(c));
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
        if (complete(c) < 0) {
            PyErr_WriteUnraisable(as_object(c));
        }
        return;
    }
    if (client.bound()) {
        Py_INCREF(client.obj);
        if (retry_request(c, client)) {
            Py_DECREF(client.obj);
            return;  // no failure: the origin never saw this request through
        }
        fail_client(c, 502, ProxyError::kConnectionTerminated);
        Py_DECREF(client.obj);
    }
    record_failure(&c->table->sel, c->index, now_seconds(c->table->clock));
    c->table->hooks->release_upstream(c, 0);
}

}  // namespace

int origin_finish(UpstreamConnection *conn, OriginEnd cause) {
    switch (cause) {
    case OriginEnd::kComplete: return complete(conn);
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
