// The response state loop: head, body relay in the origin's framing, and the
// end of the exchange.
#include "upstream/relay.h"

#include <cstring>

#include "core/clock.h"
#include "edge/client.h"
#include "edge/send_error.h"
#include "http/body.h"
#include "table/binding.h"
#include "table/selection.h"
#include "upstream/response_head.h"

namespace {

PyObject *as_object(UpstreamConnection *conn) { return reinterpret_cast<PyObject *>(conn); }

ssize available(const UpstreamConnection *conn) { return conn->in.len - conn->in.pos; }

// Writes n bytes from the read cursor to the bound client, if any. The
// cursor does not move. 0, or -1 with the transport's error set.
int relay_to_client(UpstreamConnection *conn, ssize n) {
    EdgeProtocol *client = conn->client;
    if (client == nullptr) {
        return 0;
    }
    return client_send(client, conn->in.data + conn->in.pos, n);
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
void take_first_slice(UpstreamConnection *conn) {
    if (conn->state != kUpstreamBody || conn->decoder.framing != BodyFraming::kLength) {
        return;
    }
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

// The origin broke its head: 502 for the client, a failure for the entry.
void head_failure(UpstreamConnection *conn) {
    fail_client(conn, 502, ProxyError::kHttpProtocolError);
    record_failure(&conn->table->sel, conn->index, now_seconds());
    origin_drop(conn, EndCause::kOrigin);
}

// The origin broke its body after the head went out: the client can only be
// cut off. Framing errors are not held against the entry.
void body_failure(UpstreamConnection *conn) {
    fail_client(conn, 502, ProxyError::kHttpProtocolError);
    origin_drop(conn, EndCause::kOrigin);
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
// kStop malformed (the exchange failed: head_failure), kError.
Step upstream_parse_head(UpstreamConnection *conn) {
    EdgeProtocol *client = conn->client;
    if (client != nullptr && conn->table->retry_idempotent) {
        // The answer has begun, so the request will not be sent again: the
        // copy kept for a retry (binding.cpp) goes.
        client_answer_begun(client);
    }
    // The request's HEAD-ness and version were recorded at binding: a client
    // that has left takes its own flags with it, and a HEAD response must still
    // be read as bodiless.
    // A draining table closes every client after its response.
    const ResponseContext ctx{conn->request_is_head,
                              conn->request_http10,
                              client != nullptr ? client->close_after | conn->table->draining : 0,
                              conn->route,
                              conn->request_upgrade,
                              conn->table->upgrade_protocols,
                              conn->upgrade_offer};
    ResponseHead head;
    switch (parse_response_head(conn->in.data, conn->in.pos, conn->in.len, &conn->scan_from,
                                &conn->interim_count, ctx, &conn->out, &head)) {
    case ResponseHeadResult::kIncomplete: return Step::kWait;
    case ResponseHeadResult::kMalformed: head_failure(conn); return Step::kStop;
    case ResponseHeadResult::kNoMemory: return Step::kError;
    case ResponseHeadResult::kHead: break;
    }
    if (head.body == ResponseBody::kTunnel && table_tunnels_full(conn->table)) {
        // Upgrades answered at once filled the last places since this
        // request was let through: the tunnel is refused, not opened.
        table_note_tunnel_refused(conn->table);
        fail_client(conn, 503, ProxyError::kConnectionLimitReached);
        origin_drop(conn, EndCause::kProxy);
        return Step::kStop;
    }
    if (client != nullptr) {
        client_note_status(client, head.status);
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
    if (client != nullptr) {
        if (head.client_close) {
            client_close_after(client);
        }
        if (head.relay) {
            take_first_slice(conn);
            if (client_send(client, conn->out.data, conn->out.len) < 0) {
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

}  // namespace

// A connection that is not reused is closed; one that still holds unsent
// request bytes is aborted, since a close would wait for an origin that may
// never read them.
void close_origin_link(UpstreamConnection *conn) {
    if (link_write_pending(&conn->link) > 0) {
        link_abort(&conn->link);
    } else {
        link_close(&conn->link);
    }
}

namespace {

// kUpstreamBody: the body through the record's decoder, relayed span by span as it is
// consumed. Data always reaches the client; framing only when the body is
// relayed chunked (an HTTP/1.0 client gets the chunk data alone).
// A response is relayed without a size limit; its non-empty chunks are
// counted against the table's response_chunk_limit when one is set. kGo
// complete (kUpstreamComplete), kWait, kStop broken (body_failure), kError.
Step step_body(UpstreamConnection *conn) {
    BodyLimits limits = kResponseBodyLimits;
    limits.max_chunks =
        conn->table->response_chunk_limit > 0 ? conn->table->response_chunk_limit : kBodyNoLimit;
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
        body_failure(conn);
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
            if (finish_response(conn) < 0) {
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

int finish_response(UpstreamConnection *conn) {
    const double now = now_seconds();
    record_success(table_entry(conn->table, conn->index), now - conn->started_at);
    conn->responses++;
    // One request is in flight at a time, so bytes beyond a complete response
    // answer nothing; parsed as the next response they would reach the wrong
    // client. Such a connection is not reused and its bytes are discarded.
    const int stray = available(conn) > 0;
    // An origin the host holds out keeps no connection after its exchange.
    // An origin that answered before the whole request body went out
    // would read the rest as its next request: not reused either.
    const int close = conn->close_after || stray || conn->body_left > 0 ||
                      table_entry(conn->table, conn->index)->held;
    EdgeProtocol *client = conn->client;
    conn->active_at = now;  // parked on the idle list below: idle from now on
    Py_XINCREF(client);     // release_upstream drops the pair's references
    release_upstream(conn, !close);
    if (close) {
        // Neither the origin's close nor its stray bytes: the hold, the proxy's doing.
        conn->closed_by_proxy = !conn->close_after && !stray;
        conn->body_left = 0;
        conn->in.pos = conn->in.len;
        close_origin_link(conn);
    }
    const int rc = client != nullptr ? client_response_done(client, now) : 0;
    Py_XDECREF(client);
    return rc;
}

void origin_retire(UpstreamConnection *conn, EndCause cause) {
    conn->closed_by_proxy = cause == EndCause::kProxy;
    table_unpark(conn);
    conn->in.len = 0;
    conn->in.pos = 0;
    conn->scan_from = 0;
    link_close(&conn->link);
}

void origin_drop(UpstreamConnection *conn, EndCause cause) {
    conn->closed_by_proxy = cause == EndCause::kProxy;
    if (conn->state == kUpstreamTunnel) {
        origin_tunnel_close(conn);
        return;
    }
    release_upstream(conn, 0);
    close_origin_link(conn);
}

void origin_time_out(UpstreamConnection *conn, unsigned status, ProxyError error) {
    const bool awaiting_head = conn->state == kUpstreamAwaitHead;
    fail_client(conn, status, error);
    if (awaiting_head) {
        record_failure(&conn->table->sel, conn->index, now_seconds());
    }
    origin_drop(conn, EndCause::kProxy);  // the origin's silence is held against its entry
}

void fail_client(UpstreamConnection *conn, unsigned status, ProxyError error) {
    if (conn->client != nullptr) {
        client_fail(conn->client, conn->state != kUpstreamAwaitHead, status, error,
                    as_object(conn));
    }
}
