// The request state loop of a client connection: heads, bodies, routing and
// hand-over. The byte-level work is done by the Python-free parsers; this
// file moves the client record between states and talks to the table.
#include "edge/request_reader.h"

#include <algorithm>

#include "core/clock.h"
#include "edge/request_head.h"
#include "edge/request_semantics.h"
#include "edge/send_error.h"
#include "edge/upstream_head.h"
#include "http/framing.h"
#include "http/syntax.h"
#include "table/binding.h"
#include "table/selection.h"

namespace {

Py_ssize_t available(const EdgeProtocol *client) { return client->in.len - client->in.pos; }

// An entry with an idle connection first, then any that can take a request.
Py_ssize_t choose_entry(UpstreamTable *table) {
    const Py_ssize_t idle = select_upstream(&table->sel, now_seconds(), 1);
    if (idle >= 0) {
        return idle;
    }
    return select_upstream(&table->sel, now_seconds(), 0);
}

// Chooses the origin and writes the rewritten head into `out`. 1 done,
// 0 refused with 502 (state 7), -1 exception set.
int route_and_rewrite(EdgeProtocol *client, const RequestHead &head, Py_ssize_t content_length,
                      int write_content_length) {
    UpstreamTable *table = client->table;
    const Py_ssize_t index = choose_entry(table);
    if (index < 0) {
        return send_error(client, 502, kDestinationUnavailable);
    }
    client->upstream_index = index;
    PyObject *authority = table_entry(table, index)->authority;
    const ForwardIdentity id = {
        PyBytes_AS_STRING(authority), PyBytes_GET_SIZE(authority),
        PyBytes_AS_STRING(table->scheme), PyBytes_GET_SIZE(table->scheme),
        PyBytes_AS_STRING(table->via), PyBytes_GET_SIZE(table->via),
        client->client_addr, client->client_addr_len,
    };
    if (write_upstream_head(&client->out, client->in.data, head, id, content_length,
                            write_content_length) < 0) {
        return -1;
    }
    return 1;
}

int error_status(EdgeProtocol *client, unsigned status) { return send_error(client, status, nullptr); }

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Expect (RFC 9110 section 10.1.1), when the table answers it itself: any
// other expectation is refused with 417; 100-continue is taken off the head
// (the origin receives the complete request) and, for an HTTP/1.1 request
// with a body to come, *ask_body is set so that the client is told to send
// it once the head is accepted. 1 go on, 0 refused (state 7), -1 error.
int judge_expectation(EdgeProtocol *client, RequestHead *head, bool *ask_body) {
    *ask_body = false;
    if (!client->table->expect_continue) {
        return 1;
    }
    switch (find_expectation(client->in.data, *head)) {
    case Expectation::kNone:
        return 1;
    case Expectation::kOther:
        return error_status(client, 417);
    case Expectation::kContinue:
        break;
    }
    drop_fields(client->in.data, head, kExpectName);
    *ask_body = !head->http10 && (head_is_chunked(*head) || head->content_length > 0);
    return 1;
}

int ask_for_body(EdgeProtocol *client) {
    return link_write(&client->link, kContinue, sizeof kContinue - 1) < 0 ? -1 : 1;
}

// State 1: the Content-Length body goes straight behind the head in `out`.
int read_length_body(EdgeProtocol *client) {
    const Py_ssize_t n = std::min(available(client), client->remaining);
    if (buffer_append(&client->out, client->in.data + client->in.pos, n) < 0) {
        return -1;
    }
    client->in.pos += n;
    client->remaining -= n;
    if (client->remaining > 0) {
        return 0;
    }
    client->scan_from = client->in.pos;
    client->state = kClientInFlight;
    return dispatch_request(client) < 0 ? -1 : 1;
}

// State 2: one chunk-size line (RFC 9112 section 7.1). The LF may lie at most
// 8192 bytes after the line start.
int read_chunk_size(EdgeProtocol *client) {
    const ChunkSizeLine line =
        parse_chunk_size_line(client->in.data + client->in.pos, available(client),
                              kRequestChunkLineMaxLf);
    switch (line.result) {
    case LineResult::kNeedMore:
        return 0;
    case LineResult::kTooLong:
        return error_status(client, 413);
    case LineResult::kMalformed:
        return error_status(client, 400);
    case LineResult::kOk:
        break;
    }
    client->in.pos += line.line_len;
    if (line.size == 0) {
        client->state = kClientTrailers;
        return 1;
    }
    if (client->chunk_count == kMaxChunks) {
        return error_status(client, 413);
    }
    client->chunk_count++;
    if (line.size > client->table->max_body - client->body.len) {
        return error_status(client, 413);
    }
    client->remaining = line.size;
    client->state = kClientChunkData;
    return 1;
}

// State 3: chunk data into `body`, one append per slice.
int read_chunk_data(EdgeProtocol *client) {
    const Py_ssize_t n = std::min(available(client), client->remaining);
    if (buffer_append(&client->body, client->in.data + client->in.pos, n) < 0) {
        return -1;
    }
    client->in.pos += n;
    client->remaining -= n;
    if (client->remaining == 0) {
        client->state = kClientChunkEnd;
    }
    return 1;
}

// State 4: the CR LF that closes chunk data.
int read_chunk_end(EdgeProtocol *client) {
    if (available(client) < 2) {
        return 0;
    }
    const char *p = client->in.data + client->in.pos;
    if (p[0] != '\r' || p[1] != '\n') {
        return error_status(client, 400);
    }
    client->in.pos += 2;
    client->state = kClientChunkSize;
    return 1;
}

// State 5: trailer lines are counted and dropped; the empty line completes
// the request.
int read_trailer(EdgeProtocol *client) {
    const TrailerLine line = parse_trailer_line(client->in.data + client->in.pos, available(client),
                                                client->trailer_bytes);
    switch (line.result) {
    case TrailerResult::kNeedMore:
        return 0;
    case TrailerResult::kTooLarge:
        return error_status(client, 413);
    case TrailerResult::kMalformed:
    case TrailerResult::kOverflow:
        return error_status(client, 400);
    case TrailerResult::kEnd:
        client->trailer_bytes += line.line_len;
        client->in.pos += line.line_len;
        return edge_finish_chunked(client) < 0 ? -1 : 0;
    case TrailerResult::kField:
        break;
    }
    client->trailer_bytes += line.line_len;
    client->in.pos += line.line_len;
    if (client->trailer_count == kMaxTrailerLines) {
        return error_status(client, 413);
    }
    client->trailer_count++;
    return 1;
}

}  // namespace

int edge_parse_head(EdgeProtocol *client) {
    ByteBuffer *in = &client->in;
    const Py_ssize_t pos = in->pos;
    Py_ssize_t head_end = 0;
    switch (find_request_head(in->data, pos, in->len, &client->scan_from, &head_end)) {
    case HeadSearch::kIncomplete:
        return 0;
    case HeadSearch::kTooLarge:
        return error_status(client, 431);
    case HeadSearch::kBareLf:
        return error_status(client, 400);
    case HeadSearch::kFound:
        break;
    }
    client->head_end = head_end;
    client->chunk_count = 0;
    client->trailer_bytes = 0;
    client->trailer_count = 0;

    RequestHead head;
    const HeadResult result = parse_request_head(in->data, pos, head_end, &head);
    if (result != HeadResult::kOk) {
        return send_error(client, head_result_status(result), head_result_token(result));
    }
    client->is_head = head.is_head;
    client->keep_alive = head.keep_alive;
    client->close_after = head.keep_alive ? 0 : 1;
    client->http10 = head.http10;
    client->idempotent = method_is_idempotent(in->data + head.method_off, head.method_len);
    client->retried = 0;
    bool ask_body = false;
    const int judged = judge_expectation(client, &head, &ask_body);
    if (judged <= 0) {
        return judged;
    }

    if (head_is_chunked(head)) {
        // The head stays where it is until the body is complete; pinning
        // keeps its offsets valid across receives.
        client->state = kClientChunkSize;
        client->remaining = 0;
        client->head_start = pos;
        buffer_reset(&client->body);
        in->pos = head_end + 4;
        in->pinned = 1;
        // Routing waits for the whole body here, so the client is asked
        // for it as soon as the head is accepted.
        return ask_body ? ask_for_body(client) : 1;
    }

    if (head.content_length > client->table->max_body) {
        return error_status(client, 413);
    }
    const int routed = route_and_rewrite(client, head, std::max<Py_ssize_t>(head.content_length, 0),
                                         head.content_length_count > 0);
    if (routed <= 0) {
        return routed;
    }
    client->remaining = std::max<Py_ssize_t>(head.content_length, 0);
    in->pos = head_end + 4;
    client->scan_from = in->pos;
    if (client->remaining > 0) {
        client->state = kClientLengthBody;
        return ask_body ? ask_for_body(client) : 1;
    }
    client->state = kClientInFlight;
    return dispatch_request(client);
}

int edge_finish_chunked(EdgeProtocol *client) {
    RequestHead head;
    if (!rescan_request_head(client->in.data, client->head_start, client->head_end, &head)) {
        return error_status(client, 400);
    }
    if (client->table->expect_continue) {
        drop_fields(client->in.data, &head, kExpectName);  // answered at the head already
    }
    const int routed = route_and_rewrite(client, head, client->body.len, 1);
    if (routed <= 0) {
        return routed;
    }
    if (buffer_append(&client->out, client->body.data, client->body.len) < 0) {
        return -1;
    }
    client->scan_from = client->in.pos;
    client->in.pinned = 0;
    buffer_reset(&client->body);
    client->state = kClientInFlight;
    return dispatch_request(client);
}

int edge_pump(EdgeProtocol *client) {
    // Each step answers 1 to go on, 0 to stop (waiting, handed over or
    // refused) and -1 with an exception set. The record is re-read on every
    // pass: dispatch and error responses change it.
    while (true) {
        int step = 0;
        switch (client->state) {
        case kClientHead:
            step = available(client) > 0 ? edge_parse_head(client) : 0;
            break;
        case kClientLengthBody:
            step = available(client) > 0 ? read_length_body(client) : 0;
            break;
        case kClientChunkSize:
            step = available(client) > 0 ? read_chunk_size(client) : 0;
            break;
        case kClientChunkData:
            step = available(client) > 0 ? read_chunk_data(client) : 0;
            break;
        case kClientChunkEnd:
            step = read_chunk_end(client);
            break;
        case kClientTrailers:
            step = read_trailer(client);
            break;
        default:
            return 0;  // in flight or closed: bytes wait in `in`
        }
        if (step <= 0) {
            return step < 0 ? -1 : 0;
        }
    }
}
