#include "http1/response_head.h"

#include <cstring>
#include <string_view>

#include "http/field_line.h"
#include "http/framing.h"
#include "http/head_writer.h"
#include "http/syntax.h"

namespace {

struct Span {
    ssize off;
    ssize len;
};

// One field line of the head: its name, trimmed value and ending CR.
struct FieldLine {
    ssize cr;
    Span name;
    Span value;
};

FieldLine as_field_line(const FieldLineSpans &f) {
    return {f.cr, {f.name_off, f.name_len}, {f.value_off, f.value_len}};
}

bool name_is(const char *data, Span name, const char *lit, ssize lit_len) {
    return name.len == lit_len &&
           std::memcmp(data + name.off, lit, static_cast<size_t>(lit_len)) == 0;
}

// The CR that ends the line starting at `line`; the head's end (a CR) bounds
// the search. -1 when that CR is not followed by LF: a bare CR is no line end
// and would otherwise swallow the byte after it (RFC 9112 section 2.2).
ssize line_end(const char *data, ssize line, ssize head_end) {
    const void *cr = std::memchr(data + line, '\r', static_cast<size_t>(head_end - line + 1));
    const ssize at = static_cast<const char *>(cr) - data;
    return data[at + 1] == '\n' ? at : -1;
}

// Everything the first pass learns about the fields.
struct FieldSummary {
    ssize lines;
    ssize content_length;  // -1 until seen
    int content_length_fields;
    int transfer_encoding_fields;
    int chunked;
    int close;
    int keep_alive;  // a Connection field lists keep-alive
    int connection_fields;
    int upgrade_fields;
    Span upgrade;  // the last Upgrade field's value
    Span connection[kMaxConnectionFields];
};

// First pass: validates every field line, lowercases names in place and
// collects framing and Connection fields. False on any malformation.
bool scan_fields(char *data, ssize first, ssize head_end, FieldSummary *s) {
    for (ssize line = first; line < head_end;) {
        FieldLineSpans scanned;
        if (!scan_field_line(data, line, head_end, &scanned)) {
            return false;
        }
        const FieldLine f = as_field_line(scanned);
        const char *value = data + f.value.off;
        if (name_is(data, f.name, "content-length", 14)) {
            const ssize n = parse_content_length(value, f.value.len);
            if (n < 0) {
                return false;
            }
            s->content_length = n;
            s->content_length_fields++;
        } else if (name_is(data, f.name, "transfer-encoding", 17)) {
            // Only a lone "chunked" is relayed; other codings are not
            // understood here, so the framing could not be checked.
            if (!is_lone_chunked(value, f.value.len)) {
                return false;
            }
            s->chunked = 1;
            s->transfer_encoding_fields++;
        } else if (name_is(data, f.name, "connection", 10)) {
            if (s->connection_fields == kMaxConnectionFields) {
                return false;
            }
            s->connection[s->connection_fields++] = f.value;
            if (list_has_token(value, f.value.len, "close", 5)) {
                s->close = 1;
            }
            if (list_has_token(value, f.value.len, "keep-alive", 10)) {
                s->keep_alive = 1;
            }
        } else if (name_is(data, f.name, "upgrade", 7)) {
            s->upgrade_fields++;
            s->upgrade = f.value;
        }
        s->lines++;
        line = f.cr + 2;
    }
    // Duplicates are refused even when they agree (RFC 9112 section 6.3).
    const int framing = s->content_length_fields + s->transfer_encoding_fields;
    return framing <= 1;
}

bool dropped(const char *data, Span name, const FieldSummary &s, const Route *route) {
    if (is_managed_header(data + name.off, name.len) && !name_is(data, name, "host", 4) &&
        !name_is(data, name, "content-length", 14)) {
        return true;
    }
    if (route != nullptr && route->remove_response_count > 0 &&
        route_names_field(route->remove_response, route->remove_response_count, data + name.off,
                          name.len)) {
        return true;
    }
    for (int i = 0; i < s.connection_fields; i++) {
        if (connection_lists(data + s.connection[i].off, s.connection[i].len, data + name.off,
                             name.len)) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view kStatusLineStart = "HTTP/1.1 ";
constexpr std::string_view kChunkedLine = "transfer-encoding: chunked\r\n";
constexpr std::string_view kCloseLine = "connection: close\r\n";
constexpr std::string_view kUpgradeLine = "connection: upgrade\r\n";

constexpr ssize response_len_of(std::string_view s) { return static_cast<ssize>(s.size()); }

void decide_body(int status, const FieldSummary &s, const ResponseContext &ctx, ResponseHead *h) {
    h->close_after = s.close;
    h->chunked = 0;
    h->remaining = 0;
    h->client_close = ctx.client_close;
    if (status == 101) {
        // Both connections become a tunnel: the origin connection is never
        // reused, and the client's connection ends with the tunnel.
        h->body = ResponseBody::kTunnel;
        h->close_after = 1;
        h->client_close = 0;
        h->relay = 1;
        return;
    }
    if (status < 200) {
        h->body = ResponseBody::kNextHead;
    } else if (status == 204 || status == 304 || ctx.request_is_head) {
        // HEAD-ness comes from the request as bound, not from the client
        // object: a client that left before the head arrived takes its
        // is_head with it, and the response must still end after its head.
        h->body = ResponseBody::kNone;
    } else if (s.chunked) {
        h->body = ResponseBody::kChunked;
        if (ctx.client_http10) {
            // An HTTP/1.0 client cannot read chunked framing: it gets the
            // chunk data alone and the close marks the end of the body.
            h->client_close = 1;
        } else {
            h->chunked = 1;
        }
    } else if (s.content_length > 0) {
        h->body = ResponseBody::kLength;
        h->remaining = s.content_length;
    } else if (s.content_length == 0) {
        h->body = ResponseBody::kNone;
    } else {
        h->body = ResponseBody::kUntilClose;
        h->close_after = 1;
        h->client_close = 1;
    }
    // HTTP/1.0 has no interim responses; a 100 Continue would be taken for
    // the final response.
    h->relay = !(status < 200 && ctx.client_http10);
}

}  // namespace

ResponseHeadResult parse_response_head(char *data, ssize pos, ssize len, ssize *scan_from,
                                       int *interim_count, const ResponseContext &ctx,
                                       ByteBuffer *out, ResponseHead *head) {
    const ssize from = head_search_start(pos, *scan_from);
    const ssize end = find_head_end(data, from, len);
    if (end < 0) {
        *scan_from = len;
        // A head whose lines end in a bare LF never reaches CR LF CR LF:
        // refused as soon as one is seen rather than waited out.
        if (has_bare_lf(data, pos, from, len)) {
            return ResponseHeadResult::kMalformed;
        }
        return len - pos > kMaxResponseHeadWait ? ResponseHeadResult::kMalformed
                                                : ResponseHeadResult::kIncomplete;
    }

    // Status line: anything before the first SP is not examined; three digits
    // follow it, then the reason phrase, relayed as received.
    const ssize cr = line_end(data, pos, end);
    if (cr < 0) {
        return ResponseHeadResult::kMalformed;
    }
    const void *sp_at = std::memchr(data + pos, ' ', static_cast<size_t>(cr - pos));
    if (sp_at == nullptr) {
        return ResponseHeadResult::kMalformed;
    }
    const ssize sp = static_cast<const char *>(sp_at) - data;
    if (cr - sp - 1 < 3) {
        return ResponseHeadResult::kMalformed;
    }
    int status = 0;
    for (ssize i = sp + 1; i < sp + 4; i++) {
        if (data[i] < '0' || data[i] > '9') {
            return ResponseHeadResult::kMalformed;
        }
        status = status * 10 + (data[i] - '0');
    }
    // 101 switches protocols: only as the answer to a request that asked
    // for an upgrade the proxy tunnels.
    if (status < 100 || (status == 101 && !ctx.upgrade_asked)) {
        return ResponseHeadResult::kMalformed;
    }
    // The reason phrase is copied into the client's head: a control byte
    // there would let an origin split the response (RFC 9112 section 4).
    if (!is_field_value(data + sp + 4, cr - sp - 4)) {
        return ResponseHeadResult::kMalformed;
    }
    if (status < 200 && ++*interim_count > kMaxInterimHeads) {
        return ResponseHeadResult::kMalformed;
    }

    FieldSummary s;
    s.lines = 0;
    s.content_length = -1;
    s.content_length_fields = 0;
    s.transfer_encoding_fields = 0;
    s.chunked = 0;
    s.close = 0;
    s.keep_alive = 0;
    s.connection_fields = 0;
    s.upgrade_fields = 0;
    s.upgrade = {0, 0};
    const ssize first = cr + 2;
    if (!scan_fields(data, first, end, &s)) {
        return ResponseHeadResult::kMalformed;
    }
    // A 101 names the protocol it switches to (RFC 9110 section 15.2.2), once.
    if (status == 101 &&
        (s.upgrade_fields != 1 || !is_protocol_list(data + s.upgrade.off, s.upgrade.len))) {
        return ResponseHeadResult::kMalformed;
    }
    // and only to a protocol the request asked for, when the table lists them.
    if (status == 101 && ctx.upgrade_protocols != nullptr &&
        !upgrade_answer_fits(*ctx.upgrade_protocols, ctx.upgrade_offer, data + s.upgrade.off,
                             s.upgrade.len)) {
        return ResponseHeadResult::kMalformed;
    }
    // The protocol word is looked at for persistence only: an HTTP/1.0
    // origin closes after its response unless it offered to keep the
    // connection (RFC 9112 section 9.3), and reusing it would send the next
    // request into a connection about to close. The client still gets HTTP/1.1.
    if (sp - pos == 8 && std::memcmp(data + pos, "HTTP/1.0", 8) == 0 && !s.keep_alive) {
        s.close = 1;
    }
    head->status = status;
    head->next = end + 4;
    decide_body(status, s, ctx, head);

    // Each field line grows by at most one byte (the SP after the colon).
    const ssize status_text_len = cr - sp - 1;  // the code and the reason phrase
    const ssize field_bytes = first < end ? end + response_len_of(kCrlf) - first : 0;
    const AddedField *const rid = ctx.request_id;
    const ssize bound = response_len_of(kStatusLineStart) + status_text_len +
                        response_len_of(kCrlf) + field_bytes + s.lines +
                        response_len_of(kChunkedLine) + response_len_of(kUpgradeLine) +
                        response_len_of(kCrlf);
    // Interim heads and the 101 of a tunnel are relayed as they are.
    const bool adds = status >= 200;
    const AddedFields route_added =
        ctx.route != nullptr ? AddedFields{ctx.route->add_response, ctx.route->add_response_count}
                             : AddedFields{};
    // Whether any line is added at all, tested once: by default none is.
    const bool extra = rid != nullptr || (adds && (ctx.added.count != 0 || route_added.count != 0));
    ssize added_bytes = 0;
    if (extra) [[unlikely]] {
        if (rid != nullptr) {
            added_bytes += rid->name.len + rid->value.len + kFieldLineExtra;
        }
        if (adds) {
            added_bytes += added_fields_size(ctx.added) + added_fields_size(route_added);
        }
    }
    buffer_reset(out);
    if (buffer_reserve(out, bound + added_bytes) < 0) {
        return ResponseHeadResult::kNoMemory;
    }
    HeadWriter w = HeadWriter::at_end(out);
    w.put(kStatusLineStart);
    w.put(data + sp + 1, status_text_len);
    w.put(kCrlf);
    for (ssize line = first; line < end;) {
        FieldLineSpans split;
        split_field_line(data, line, end, &split);  // validated by the first pass
        const FieldLine f = as_field_line(split);
        if ((!dropped(data, f.name, s, ctx.route) ||
             (status == 101 && name_is(data, f.name, "upgrade", 7))) &&
            (rid == nullptr || !name_is(data, f.name, rid->name.data, rid->name.len))) [[likely]] {
            w.copy_field(data, f.name.off, f.name.len, f.value.off, f.value.len);
        }
        line = f.cr + 2;
    }
    if (extra) [[unlikely]] {
        if (rid != nullptr) {
            w.field(rid->name.data, rid->name.len, rid->value.data, rid->value.len);
        }
        if (adds) {
            put_added_fields(w, ctx.added);
            put_added_fields(w, route_added);
        }
    }
    if (head->chunked) {
        w.put(kChunkedLine);
    }
    if (head->body == ResponseBody::kTunnel) {
        w.put(kUpgradeLine);
    } else if (head->client_close) {
        w.put(kCloseLine);
    }
    w.put(kCrlf);
    w.finish(out);
    return ResponseHeadResult::kHead;
}
