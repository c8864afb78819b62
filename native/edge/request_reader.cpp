// The request state loop of a client connection: heads, bodies, routing and
// hand-over. The byte-level work is done by the Python-free parsers; this
// file moves the client record between states and talks to the table.
#include "edge/request_reader.h"

#include <algorithm>
#include <cstring>

#include "edge/body_budget.h"
#include "edge/body_spool.h"
#include "edge/log_texts.h"
#include "edge/proxy_intake.h"
#include "edge/request_ids.h"
#include "edge/send_error.h"
#include "http/body.h"
#include "http/syntax.h"
#include "http1/real_client.h"
#include "http1/request_head.h"
#include "http1/request_semantics.h"
#include "http1/upstream_head.h"
#include "loop/clock.h"
#include "select/selection.h"
#include "table/balancing.h"
#include "table/routes.h"

namespace {

Py_ssize_t available(const EdgeProtocol *client) { return client->in.len - client->in.pos; }

// An entry with an idle connection first, then any that can take a request.
Py_ssize_t choose_entry(UpstreamTable *table) {
    const Py_ssize_t idle = select_upstream(&table->sel, now_seconds(table->clock), 1);
    if (idle >= 0) {
        return idle;
    }
    return select_upstream(&table->sel, now_seconds(table->clock), 0);
}

// The same among a route's entries.
Py_ssize_t choose_route_entry(UpstreamTable *table, Route *route) {
    const double now = now_seconds(table->clock);
    const Py_ssize_t idle = select_upstream_among(&table->sel, route->entries, route->entry_count,
                                                  &route->rr_cursor, now, 1);
    if (idle >= 0) {
        return idle;
    }
    return select_upstream_among(&table->sel, route->entries, route->entry_count, &route->rr_cursor,
                                 now, 0);
}

// The route of the request (with routes set), or a refusal: kGo with
// client->request.route_index set, kStop refused with 400 (not a host, or a target
// above the root) or 404 (no route) in kClientClosed, kError.
Step find_route(EdgeProtocol *client, const char *data, const RequestHead &head) {
    if (table_route_request(client->table, data + head.host_off, head.host_len,
                            data + head.target_off, head.target_len,
                            &client->request.route_index) < 0) {
        return Step::kError;
    }
    if (client->request.route_index == kRouteRefused) {
        client->request.route_index = -1;
        return stop_or_error(send_error(client, 400, ProxyError::kNone));
    }
    if (client->request.route_index == kNoRoute) {
        return stop_or_error(send_error(client, 404, ProxyError::kDestinationNotFound));
    }
    return Step::kGo;
}

// With trusted proxies: the client read from a trusted peer's chain, kept
// for the access log (an address text fits; anything longer was not an
// address).
RealClient read_real_client(EdgeProtocol *client, const char *data, const RequestHead &head) {
    const AddressSettings &a = client->table->settings.addresses;
    const ByteSpan peer = {client->client_addr_len > 0 ? client->client_addr : nullptr,
                           client->client_addr_len};
    const RealClient real = resolve_real_client(data, head, a.trusted, a.trusted_count, peer);
    client->x.client_len = 0;
    if (real.client.data != nullptr && real.client.data != client->client_addr &&
        real.client.len < kClientAddrCapacity) {
        std::memcpy(client->x.client, real.client.data, static_cast<size_t>(real.client.len));
        client->x.client_len = real.client.len;
    }
    return real;
}

// The client `real` goes into `id`, with the peer when the chain is kept.
void apply_real_client(const EdgeProtocol *client, const RealClient &real, ForwardIdentity *id) {
    id->client_addr = real.client.data;
    id->client_addr_len = real.client.data != nullptr ? real.client.len : 0;
    id->peer = real.keep_chain && client->client_addr_len > 0 ? client->client_addr : nullptr;
    id->peer_len = real.keep_chain ? client->client_addr_len : 0;
}

// Chooses the route (with routes set) and the origin, and writes the
// rewritten head, whose spans point into `data`, into `out`. kGo done, kStop
// refused with 400 or 404 (find_route) or 502 (no origin) in kClientClosed,
// kError.
Step route_and_rewrite(EdgeProtocol *client, const char *data, const RequestHead &head,
                       Py_ssize_t content_length, int write_content_length,
                       const FieldSpan *upgrade = nullptr) {
    UpstreamTable *table = client->table;
    Route *route = nullptr;
    Py_ssize_t index = -1;
    // Behind trusted proxies the client is read before the origin is chosen:
    // the hash policy's client is that client too.
    const bool behind_proxy = table->settings.addresses.trusted_count > 0;
    RealClient real;  // read only behind trusted proxies
    if (behind_proxy) [[unlikely]] {
        real = read_real_client(client, data, head);
    }
    // Only the hash policy reads a key: the test is made here, not in a call.
    if (table->sel.policy == kPolicyHash) [[unlikely]] {
        if (!behind_proxy) {
            real = {{client->client_addr, client->client_addr_len}, false};
        }
        table_set_request_key(table, data, head,
                              real.client.data != nullptr ? real.client.data : client->client_addr,
                              real.client.data != nullptr ? real.client.len : 0);
        client->request.key = table->sel.key;  // the key of another origin's choice too
    }
    if (table->route_count == 0) {
        index = choose_entry(table);
    } else {
        const Step routed = find_route(client, data, head);
        if (routed != Step::kGo) {
            return routed;
        }
        route = &table->routes[client->request.route_index];
        index = choose_route_entry(table, route);
    }
    if (index < 0) {
        return stop_or_error(send_error(client, 502, table_down_error(table)));
    }
    if (upgrade != nullptr && route != nullptr && !route->upgrade) {
        upgrade = nullptr;  // the route forwards it as an ordinary request
        client->request.upgrade_asked = 0;
    }
    if (upgrade != nullptr && table_tunnels_full(table)) {
        table_note_tunnel_refused(table);
        return stop_or_error(send_error(client, 503, ProxyError::kConnectionLimitReached));
    }
    client->upstream_index = index;
    client->x.origin = index;
    PyObject *authority = table_entry(table, index)->authority;
    AddedField rid_line;
    ForwardIdentity id = {
        PyBytes_AS_STRING(authority),
        PyBytes_GET_SIZE(authority),
        PyBytes_AS_STRING(table->settings.forwarding.scheme),
        PyBytes_GET_SIZE(table->settings.forwarding.scheme),
        PyBytes_AS_STRING(table->settings.forwarding.via),
        PyBytes_GET_SIZE(table->settings.forwarding.via),
        client->client_addr,
        client->client_addr_len,
        nullptr,
        0,
        current_request_id(client, &rid_line),
    };
    if (behind_proxy) [[unlikely]] {
        apply_real_client(client, real, &id);
    }
    if (write_upstream_head(&client->out, data, head, id, content_length, write_content_length,
                            route, upgrade, table->settings.tunnels.protocols,
                            {table->settings.answers.added_request,
                             table->settings.answers.added_request_count}) < 0) {
        return Step::kError;
    }
    client->request.authority_at = upstream_authority_at(head, route);
    return Step::kGo;
}

// With the table's list of upgrade protocols, HTTP2-Settings reaches the
// origin only when h2c is listed (whatever Connection says of it).
void drop_unlisted_fields(const UpstreamTable *table, const char *data, RequestHead *head) {
    if (table->settings.tunnels.protocols != nullptr && !table->settings.tunnels.protocols->h2c) {
        drop_fields(data, head, kHttp2SettingsName);
    }
}

// The Upgrade field of a request the table tunnels (its index), or -1: the
// table's `upgrade` setting, then its list of protocols, of which the
// request must offer at least one (the offer is kept for the 101).
Py_ssize_t find_tunnelled_upgrade(EdgeProtocol *client, const char *data, const RequestHead &head) {
    const UpstreamTable *table = client->table;
    client->request.upgrade_offer = 0;
    const Py_ssize_t found = table->settings.tunnels.upgrade ? find_upgrade(data, head) : -1;
    if (found < 0 || table->settings.tunnels.protocols == nullptr) {
        return found;
    }
    const FieldSpan &f = head.fields[found];
    client->request.upgrade_offer =
        upgrade_offer(*table->settings.tunnels.protocols, data + f.value_off, f.value_len);
    return client->request.upgrade_offer != 0 ? found : -1;
}

// A complete request goes to the table: the client's reading is paused until
// the response is complete, then the request is bound or queued.
// kGo bound or queued, kStop refused, kError.
Step hand_over(EdgeProtocol *client) {
    if (link_set_reading(&client->link, 1) < 0) {
        return Step::kError;
    }
    return client->table->hooks->bind_or_queue(client);
}

// The method and target of the head for the access log, when it is on and
// the request line was read (also for a head refused after it).
void keep_request_text(EdgeProtocol *client, const char *data, Py_ssize_t pos, Py_ssize_t head_end,
                       const RequestHead &head) {
    if (!table_logs(client->table)) {
        return;
    }
    client->x.method_len = client->x.target_len = 0;
    const bool inside = head.method_off >= pos && head.method_len > 0 &&
                        head.target_off > head.method_off && head.target_len > 0 &&
                        head.target_off + head.target_len <= head_end;
    if (!inside) {
        return;
    }
    const Py_ssize_t m = std::min(head.method_len, kRequestTextCapacity);
    const Py_ssize_t t = std::min(head.target_len, kRequestTextCapacity - m);
    std::memcpy(client->x.request, data + head.method_off, static_cast<size_t>(m));
    std::memcpy(client->x.request + m, data + head.target_off, static_cast<size_t>(t));
    client->x.method_len = m;
    client->x.target_len = t;
}

// Refuses the request with `status`: kStop, or kError.
Step refuse(EdgeProtocol *client, unsigned status) {
    return stop_or_error(send_error(client, status, ProxyError::kNone));
}

// The body's file was refused (edge/body_spool.h): 503. kStop, or kError.
Step refuse_spool(EdgeProtocol *client) {
    return stop_or_error(send_error(client, 503, ProxyError::kBodySpoolUnavailable));
}

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Expect (RFC 9110 section 10.1.1), when the table answers it itself: any
// other expectation is refused with 417; 100-continue is taken off the head
// (the origin receives the complete request) and, for an HTTP/1.1 request
// with a body to come, *ask_body is set so that the client is told to send
// it once the head is accepted. kGo, kStop refused (kClientClosed), kError.
Step judge_expectation(EdgeProtocol *client, RequestHead *head, bool *ask_body) {
    *ask_body = false;
    if (!client->table->settings.exchange.expect_continue) {
        return Step::kGo;
    }
    switch (find_expectation(client->in.data, *head)) {
    case Expectation::kNone: return Step::kGo;
    case Expectation::kOther: return refuse(client, 417);
    case Expectation::kContinue: break;
    }
    drop_fields(client->in.data, head, kExpectName);
    *ask_body = !head->http10 && (head_is_chunked(*head) || head->content_length > 0);
    return Step::kGo;
}

Step ask_for_body(EdgeProtocol *client) {
    return link_write(&client->link, kContinue, sizeof kContinue - 1) < 0 ? Step::kError
                                                                          : Step::kGo;
}

// The loop's call once a body that waited for memory is admitted
// (edge/body_budget.h): the bytes that came meanwhile are read.
PyObject *resume_body(PyObject *self, PyObject *) {
    EdgeProtocol *client = as_edge(self);
    if (client->claim.waiting || client->state == kClientClosed) {
        Py_RETURN_NONE;
    }
    if (edge_pump(client) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A builtin bound to the client rather than a method of its type: the
// protocol's methods stay the asyncio callbacks.
PyMethodDef resume_body_def = {"_resume_body", resume_body, METH_NOARGS, nullptr};

Py_ssize_t retained_head(const EdgeProtocol *client) { return client->request.head_end + 4; }

// kClientBody: the body through the record's
// decoder, consumed from `in` as it is read. A Content-Length body goes
// straight behind the head in `out`; chunk data is collected in `body`
// behind the retained head, and the framing is dropped (the request is
// re-framed with a content-length once complete). The decoder stays in the
// record between reads, so its limits see the whole body whatever the read
// boundaries.
Step read_body(EdgeProtocol *client) {
    if (client->claim.waiting) {
        return Step::kWait;  // read once the body has its memory
    }
    const bool length = client->request.decoder.framing == BodyFraming::kLength;
    ByteBuffer *sink = length ? &client->out : &client->body;
    const BodyLimits limits = request_body_limits(client->table->settings.limits.max_body);
    BodyDecoder *d = &client->request.decoder;
    ByteBuffer *in = &client->in;
    for (;;) {
        const BodyStep s = body_next(d, &limits, in->data + in->pos, in->len - in->pos);
        switch (s.event) {
        case BodyEvent::kNeedMore: return Step::kWait;
        case BodyEvent::kError:
            // A refused chunk-size or trailer line is consumed first.
            in->pos += s.len;
            return refuse(client, body_error_status(s.error));
        case BodyEvent::kDone: break;
        case BodyEvent::kData:
            if (const Step put = spool_append(client, sink, in->data + in->pos, s.len);
                put != Step::kGo) {
                return put == Step::kStop ? refuse_spool(client) : put;
            }
            [[fallthrough]];
        default:
            body_commit(d, s);
            in->pos += s.len;
            continue;
        }
        break;
    }
    if (!length) {
        return edge_finish_chunked(client) == Step::kError ? Step::kError : Step::kStop;
    }
    client->scan_from = in->pos;
    client->state = kClientInFlight;
    return hand_over(client) == Step::kError ? Step::kError : Step::kGo;
}

// kClientTunnel: the client's bytes at hand go to the origin as they are.
Step tunnel_from_client(EdgeProtocol *client) {
    ByteBuffer *in = &client->in;
    const Py_ssize_t n = in->len - in->pos;
    if (n <= 0 || !client->origin.bound()) {
        in->pos = in->len;
        return Step::kWait;
    }
    const char *bytes = in->data + in->pos;
    in->pos = in->len;
    return client->origin.tunnel_send(bytes, n) < 0 ? Step::kError : Step::kWait;
}

}  // namespace

Step edge_parse_head(EdgeProtocol *client) {
    ByteBuffer *in = &client->in;
    const Py_ssize_t pos = in->pos;
    Py_ssize_t head_end = 0;
    switch (find_request_head(in->data, pos, in->len, &client->scan_from, &head_end)) {
    case HeadSearch::kIncomplete: return Step::kWait;
    case HeadSearch::kTooLarge: return refuse(client, 431);
    case HeadSearch::kBareLf: return refuse(client, 400);
    case HeadSearch::kFound: break;
    }
    client->request.head_end = head_end;
    client->request.route_index = -1;

    RequestHead head;
    const HeadResult result = parse_request_head(in->data, pos, head_end, &head);
    keep_request_text(client, in->data, pos, head_end, head);
    if (result != HeadResult::kOk) {
        return stop_or_error(
            send_error(client, head_result_status(result), head_result_token(result)));
    }
    choose_request_id(client, in->data, head);
    keep_log_texts(client, in->data, head);
    client->request.is_head = head.is_head;
    client->request.keep_alive = head.keep_alive;
    client->request.close_after = head.keep_alive ? 0 : 1;
    client->request.http10 = head.http10;
    client->request.idempotent = method_is_idempotent(in->data + head.method_off, head.method_len);
    client->request.retried = 0;
    client->request.moves = 0;
    drop_unlisted_fields(client->table, in->data, &head);
    // An upgrade the proxy tunnels keeps its Upgrade field (the table's
    // `upgrade` settings); any other request loses it with the hop-by-hop fields.
    const Py_ssize_t upgrade = find_tunnelled_upgrade(client, in->data, head);
    client->request.upgrade_asked = upgrade >= 0;
    bool ask_body = false;
    const Step judged = judge_expectation(client, &head, &ask_body);
    if (judged != Step::kGo) {
        return judged;
    }

    if (head_is_chunked(head)) {
        // A request routes cannot take is refused before its body is read;
        // the route itself is chosen once the body is complete.
        if (client->table->route_count > 0) {
            const Step routed = find_route(client, in->data, head);
            if (routed != Step::kGo) {
                return routed;
            }
        }
        // The head is kept at the front of `body` until the body is complete
        // (the chunk data follows it there), so `in` is consumed as the body
        // is read and compacts as usual.
        buffer_reset(&client->body);
        if (buffer_append(&client->body, in->data + pos, head_end + 4 - pos) < 0) {
            return Step::kError;
        }
        client->request.head_start = 0;
        client->request.head_end = head_end - pos;
        client->state = kClientBody;
        body_begin(&client->request.decoder, BodyFraming::kChunked, 0);
        in->pos = head_end + 4;
        if (budget_claim(client, spool_claim(client, client->table->settings.limits.max_body),
                         &resume_body_def) == Step::kError) {
            return Step::kError;
        }
        // Routing waits for the whole body here, so the client is asked
        // for it as soon as the head is accepted.
        return ask_body ? ask_for_body(client) : Step::kGo;
    }

    if (head.content_length > client->table->settings.limits.max_body) {
        return refuse(client, 413);
    }
    const Step routed = route_and_rewrite(
        client, in->data, head, std::max<Py_ssize_t>(head.content_length, 0),
        head.content_length_count > 0, upgrade >= 0 ? &head.fields[upgrade] : nullptr);
    if (routed != Step::kGo) {
        return routed;
    }
    const Py_ssize_t length = std::max<Py_ssize_t>(head.content_length, 0);
    client->x.received = length;
    in->pos = head_end + 4;
    client->scan_from = in->pos;
    if (length > 0) {
        client->state = kClientBody;
        body_begin(&client->request.decoder, BodyFraming::kLength, length);
        if (budget_claim(client, spool_claim(client, length), &resume_body_def) == Step::kError) {
            return Step::kError;
        }
        return ask_body ? ask_for_body(client) : Step::kGo;
    }
    client->state = kClientInFlight;
    return hand_over(client);
}

Step edge_finish_chunked(EdgeProtocol *client) {
    const char *kept = client->body.data;
    RequestHead head;
    if (!rescan_request_head(kept, client->request.head_start, client->request.head_end, &head)) {
        return refuse(client, 400);
    }
    if (client->table->settings.exchange.expect_continue) {
        drop_fields(kept, &head, kExpectName);  // answered at the head already
    }
    drop_unlisted_fields(client->table, kept, &head);
    const Py_ssize_t data = retained_head(client);
    const Py_ssize_t body_bytes = client->request.decoder.data_total;  // in memory and in the file
    const Step routed = route_and_rewrite(client, kept, head, body_bytes, 1);
    if (routed != Step::kGo) {
        return routed;
    }
    if (buffer_append(&client->out, client->body.data + data, client->body.len - data) < 0) {
        return Step::kError;
    }
    client->x.received = body_bytes;
    client->scan_from = client->in.pos;
    const Py_ssize_t held = client->body.len - data;  // the rest is in the file
    budget_shed(&client->body);
    budget_shrink(client, held);
    client->state = kClientInFlight;
    return hand_over(client);
}

int edge_pump(EdgeProtocol *client) {
    // The record is re-read on every pass: dispatch and error responses
    // change it.
    for (;;) {
        Step step = Step::kWait;
        switch (client->state) {
        case kClientHead:  // the usual state: checked first
            [[likely]] step = available(client) > 0 ? edge_parse_head(client) : Step::kWait;
            break;
        case kClientBody: step = read_body(client); break;
        case kClientTunnel: step = tunnel_from_client(client); break;
        default:
            if (client->state != kClientProxy) {
                return 0;  // in flight or closed: bytes wait in `in`
            }
            step = read_proxy_header(client);  // once, before the first head
            break;
        }
        if (step != Step::kGo) {
            return step == Step::kError ? -1 : 0;
        }
    }
}

int client_response_done(EdgeProtocol *client, double now) {
    // Constants: the call passes their address, nothing is built per response.
    static constexpr ClientFinish kDoneClose{Ending::kComplete, ProxyError::kNone,
                                             ClientClose::kAnswered};
    static constexpr ClientFinish kDoneOpen{Ending::kComplete, ProxyError::kNone,
                                            ClientClose::kOpen};
    if (client->request.close_after) {
        // Bytes the client already sent behind this request (a pipelined
        // request, the rest of a body) would turn a plain close into a reset
        // that can overtake the response: the close lingers as after an
        // error answer, when the table lingers at all.
        return client_finish(client, kDoneClose, now);
    }
    client_finish(client, kDoneOpen, now);
    if (client->state != kClientInFlight) {
        return 0;
    }
    if (link_set_reading(&client->link, 0) < 0) {
        return -1;
    }
    client->scan_from = client->in.pos;
    client->state = kClientHead;
    client->head_since = now;  // idle, or the next head, from here on
    if (available(client) > 0) {
        client_exchange_begin(client, now);  // a pipelined head is already here
    }
    // A pipelined request already received is served now.
    return edge_pump(client) < 0 ? -1 : 0;
}

int client_tunnel_begin(EdgeProtocol *client, bool read) {
    client->state = kClientTunnel;
    client->x.status = 101;  // the exchange is the tunnel's from here on
    client->scan_from = client->in.pos;
    if (read && link_set_reading(&client->link, 0) < 0) {
        return -1;
    }
    return edge_pump(client);
}

bool client_write_eof(EdgeProtocol *client) { return link_write_eof(&client->link); }

Step client_retry(EdgeProtocol *client) {
    client->request.retried = 1;
    return hand_over(client);
}

int client_turn_away(EdgeProtocol *client, unsigned status, ProxyError error) {
    client_leave_queue(client);
    client->upstream_index = -1;
    return send_error(client, status, error);
}
