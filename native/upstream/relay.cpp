// The response state loop: head and body relay in the origin's framing; the
// exchange's end is origin_finish's (upstream/finish.cpp).
#include "upstream/relay.h"

#include <cstring>

#include "http/body.h"
#include "http1/response_head.h"
#include "loop/clock.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"
#include "upstream/complete.h"
#include "upstream/tunnel.h"

namespace {

ssize unread(const UpstreamConnection *conn) { return conn->in.len - conn->in.pos; }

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
    const ssize avail = unread(conn);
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
    if (client.bound() && table_log_wants(conn->table, kLogWantsFirstByte | kLogWantsConnectTime))
        [[unlikely]] {
        // The connect counts toward the first exchange only, as a reused
        // connection costs none.
        client.note_origin_times(now_seconds(conn->table->clock) - conn->started_at,
                                 conn->responses == 0 ? conn->connect_seconds : 0.0);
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
    if (client.bound() && conn->table->settings.exchange.keeps_request) {
        // A head is relayed (an interim one too), so the request will not be
        // sent again: the copy kept for that (binding.cpp) goes. Until then,
        // bytes of an unfinished head have reached the proxy alone.
        client.answer_begun();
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
            step = unread(conn) > 0 ? upstream_parse_head(conn) : Step::kWait;
            break;
        case kUpstreamBody: step = step_body(conn); break;
        case kUpstreamTunnel: step = tunnel_from_origin(conn); break;
        case kUpstreamComplete:
            if (origin_complete(conn) < 0) {  // origin_finish's kComplete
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
