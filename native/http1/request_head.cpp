/*
 * Finds, validates and indexes an HTTP/1 request head inside the receive buffer. find_request_head
 * is called as bytes arrive until it gives the head's end; parse_request_head then reads the
 * request line and the field lines, applying the per-field rules as it goes, and finishes with the
 * checks that need the whole section and the keep-alive decision. Results are offsets from the
 * buffer's start, so they hold only while those bytes stay put. rescan_request_head rebuilds the
 * spans of an accepted head without judging it again.
 */
#include "http1/request_head.h"

#include <cstring>
#include <string_view>

#include "http/field_line.h"
#include "http/framing.h"
#include "http/incremental.h"
#include "http/syntax.h"

namespace {

// Request-target bytes of origin-form: everything but controls, SP, DEL and
// "#" (the fragment never travels, RFC 9112 section 3.2). Bytes 0x80-0xFF
// pass through untouched.
struct TargetBytes {
    bool ok[256];
    constexpr TargetBytes() : ok() {
        for (unsigned c = 0; c < 256; c++) {
            ok[c] = c > 0x20 && c != 0x7F && c != '#';
        }
    }
};
constexpr TargetBytes kTarget{};

constexpr std::string_view kHttp10 = "HTTP/1.0";
constexpr std::string_view kHttp11 = "HTTP/1.1";
constexpr std::string_view kHeadMethod = "HEAD";

// Null when `c` is not in [from, to). `to` itself is not searched, so a caller that wants a final
// CR included passes one past it.
const char *find_byte(const char *from, const char *to, char c) {
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(to - from)));
}

// Request line: method SP origin-form-target SP HTTP-version CR LF.
// `cr` is the line's first CR; the byte after it must be LF, as for every
// other line: a bare CR is no line end (RFC 9112 section 2.2), and guessing
// one here would let two parsers disagree about where the fields start.
bool parse_request_line(const char *data, ssize pos, const char *cr, RequestHead *head) {
    const char *line = data + pos;
    const char *p = line;
    while (p < cr && is_tchar(static_cast<unsigned char>(*p))) {
        p++;
    }
    if (p == line || p == cr || *p != ' ') {
        return false;
    }
    head->method_off = pos;
    head->method_len = p - line;
    p++;
    // Only origin-form passes: "OPTIONS * HTTP/1.1" and a target that starts with a scheme are
    // refused here.
    if (p == cr || *p != '/') {
        return false;
    }
    const char *target = p;
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    while (kTarget.ok[static_cast<unsigned char>(*p)]) {
        p++;  // stops at the CR at the latest
    }
    if (*p != ' ') {
        return false;
    }
    head->target_off = target - data;
    head->target_len = p - target;
    p++;
    // Exactly eight bytes must remain before the CR, so a trailing space is refused and the
    // comparisons below stay within the line.
    if (cr - p != static_cast<ssize>(kHttp11.size())) {
        return false;
    }
    if (std::memcmp(p, kHttp11.data(), kHttp11.size()) == 0) {
        head->http10 = 0;
    } else if (std::memcmp(p, kHttp10.data(), kHttp10.size()) == 0) {
        head->http10 = 1;
    } else {
        return false;
    }
    return cr[1] == '\n';
}

// Rules for the fields the proxy itself judges. kOk or the refusal.
HeadResult apply_field_rules(const char *data, const FieldSpan &f, RequestHead *head) {
    const char *name = data + f.name_off;
    const char *value = data + f.value_off;
    // The length picks the one name worth comparing, so a field of another length costs no
    // comparison. The judged names must differ in length: a new one as long as an existing one has
    // to share its case, because duplicate labels do not compile.
    switch (f.name_len) {
    case kHostName.size():
        if (name_equals(name, f.name_len, kHostName)) {
            head->host_count++;
            head->host_off = f.value_off;
            head->host_len = f.value_len;
        }
        break;
    case kConnectionName.size():
        if (name_equals(name, f.name_len, kConnectionName)) {
            // Refusing rather than skipping the surplus field keeps the stored list complete,
            // which decide_persistence and find_upgrade rely on when they look for tokens.
            if (head->connection_count == kMaxConnectionFields) {
                return HeadResult::kFieldsTooLarge;
            }
            head->connection_values[head->connection_count++] = f;
        }
        break;
    case kIncrementalName.size():
        if (name_equals(name, f.name_len, kIncrementalName)) {
            head->incremental_count++;
            head->incremental_true = parse_incremental(value, f.value_len);
        }
        break;
    case kContentLengthName.size():
        if (name_equals(name, f.name_len, kContentLengthName)) {
            const ssize n = parse_content_length(value, f.value_len);
            // Differing duplicates are refused on the spot (RFC 9112 section 6.3).
            if (n < 0 || (head->content_length_count > 0 && n != head->content_length)) {
                return HeadResult::kBadRequest;
            }
            head->content_length_count++;
            head->content_length = n;
        }
        break;
    case kTransferEncodingName.size():
        if (name_equals(name, f.name_len, kTransferEncodingName)) {
            // Only a lone "chunked" is understood; any other coding, or a
            // list, is not implemented (RFC 9112 section 6.1).
            if (!is_lone_chunked(value, f.value_len)) {
                return HeadResult::kNotImplemented;
            }
            head->transfer_encoding_count++;
        }
        break;
    default: break;
    }
    return HeadResult::kOk;
}

// Checks over the whole field section, in their fixed order.
HeadResult check_head(const RequestHead &head) {
    if (head.host_count > 1 || (head.host_count == 0 && !head.http10)) {
        return HeadResult::kBadRequest;  // RFC 9112 section 3.2
    }
    // Equal duplicates get past apply_field_rules and are refused here: two fields of "5" leave a
    // count of 2.
    if (head.content_length_count > 1) {
        return HeadResult::kBadRequest;
    }
    if (head.transfer_encoding_count > 0 && head.content_length_count > 0) {
        return HeadResult::kBadRequest;  // ambiguous framing, RFC 9112 section 6.1
    }
    // Only a single Incremental field can cause this refusal; with two, the count is 2 and the
    // request goes on whatever they say.
    if (head.incremental_count == 1 && head.incremental_true) {
        return HeadResult::kIncrementalRefused;
    }
    return HeadResult::kOk;
}

// Starts from the version's default, then lets the Connection fields change it: HTTP/1.0 with
// "keep-alive" ends at 1, HTTP/1.1 with "close" at 0. "close" wins in any order, because it is
// tested first within a field and ends the loop before a later "keep-alive" could undo it.
void decide_persistence(const char *data, RequestHead *head) {
    head->is_head = name_equals(data + head->method_off, head->method_len, kHeadMethod);
    head->keep_alive = head->http10 ? 0 : 1;
    for (ssize i = 0; i < head->connection_count; i++) {
        const FieldSpan &v = head->connection_values[i];
        const char *value = data + v.value_off;
        if (list_has_token(value, v.value_len, kCloseToken)) {
            head->keep_alive = 0;
            break;
        }
        if (list_has_token(value, v.value_len, kKeepAliveToken)) {
            head->keep_alive = 1;
        }
    }
}

// Method, target and both arrays keep their old contents. That is harmless on success, since both
// callers set the method and target spans themselves and the counts bound what may be read from
// the arrays.
void reset_head(RequestHead *head) {
    head->host_off = 0;
    head->host_len = 0;
    head->content_length = -1;
    head->field_count = 0;
    head->connection_count = 0;
    head->http10 = 0;
    head->host_count = 0;
    head->content_length_count = 0;
    head->transfer_encoding_count = 0;
    head->incremental_count = 0;
    head->incremental_true = 0;
    head->is_head = 0;
    head->keep_alive = 1;
}

}  // namespace

// The size limit is judged only when no terminator is found, so a complete head gives kFound
// whatever its length. Without one, 65536 buffered bytes still mean kIncomplete and 65537 mean
// kTooLarge. The caller keeps `*scan_from` between calls for the same head.
HeadSearch find_request_head(const char *data, ssize pos, ssize len, ssize *scan_from,
                             ssize *head_end) {
    const ssize from = head_search_start(pos, *scan_from);
    const ssize found = find_head_end(data, from, len);
    if (found < 0) {
        *scan_from = len;
        if (has_bare_lf(data, pos, from, len)) {
            return HeadSearch::kBareLf;
        }
        return len - pos > kMaxHeadBytes ? HeadSearch::kTooLarge : HeadSearch::kIncomplete;
    }
    *head_end = found;
    return HeadSearch::kFound;
}

HeadResult parse_request_head(char *data, ssize pos, ssize head_end, RequestHead *head) {
    reset_head(head);
    const char *end = data + head_end;  // a CR, so every line search below stops
    const char *cr = find_byte(data + pos, end + 1, '\r');
    if (!parse_request_line(data, pos, cr, head)) {
        return HeadResult::kBadRequest;
    }
    for (ssize line = cr + 2 - data; line < head_end;) {
        FieldLineSpans scanned;
        if (!scan_field_line(data, line, head_end, &scanned)) {
            return HeadResult::kBadRequest;
        }
        const FieldSpan f{scanned.name_off, scanned.name_len, scanned.value_off, scanned.value_len};
        const HeadResult rule = apply_field_rules(data, f, head);
        if (rule != HeadResult::kOk) {
            return rule;
        }
        // This follows the field's own rules, so a 129th line with a bad Content-Length gives
        // kBadRequest, not kFieldsTooLarge.
        if (head->field_count == kMaxFieldLines) {
            return HeadResult::kFieldsTooLarge;
        }
        head->fields[head->field_count++] = f;
        line = scanned.cr + 2;
    }
    const HeadResult checked = check_head(*head);
    if (checked != HeadResult::kOk) {
        return checked;
    }
    decide_persistence(data, head);
    return HeadResult::kOk;
}

unsigned head_result_status(HeadResult result) {
    switch (result) {
    case HeadResult::kOk: return 200;
    case HeadResult::kBadRequest: return 400;
    case HeadResult::kFieldsTooLarge: return 431;
    case HeadResult::kNotImplemented:
    case HeadResult::kIncrementalRefused: return 501;
    }
    return 500;
}

// kNotImplemented shares status 501 with kIncrementalRefused but carries no token, so the status
// alone does not tell them apart.
ProxyError head_result_token(HeadResult result) {
    return result == HeadResult::kIncrementalRefused ? ProxyError::kIncrementalRefused
                                                     : ProxyError::kNone;
}

// Only spans, their counts and http10 are filled. Content length, the Host, framing and
// Incremental counts, is_head and keep_alive stay at their reset values, so head_is_chunked is
// false afterwards; whatever is needed of the first parse must be saved before its RequestHead is
// reused here.
bool rescan_request_head(const char *data, ssize head_start, ssize head_end, RequestHead *head) {
    reset_head(head);
    const char *end = data + head_end;
    const char *cr = find_byte(data + head_start, end + 1, '\r');
    if (cr == nullptr) {
        return false;
    }
    const char *sp1 = find_byte(data + head_start, cr, ' ');
    const char *sp2 = sp1 != nullptr ? find_byte(sp1 + 1, cr, ' ') : nullptr;
    if (sp2 == nullptr) {
        return false;
    }
    head->method_off = head_start;
    head->method_len = sp1 - (data + head_start);
    head->target_off = sp1 + 1 - data;
    head->target_len = sp2 - (sp1 + 1);
    // The accepted version is "HTTP/1.0" or "HTTP/1.1", so its last byte settles which.
    head->http10 = cr[-1] == '0';
    // The limits here and on Connection fields guard the fixed arrays; lines beyond them are left
    // out, not reported.
    for (ssize line = cr + 2 - data; line < head_end && head->field_count < kMaxFieldLines;) {
        FieldLineSpans split;
        split_field_line(data, line, head_end, &split);
        const FieldSpan f{split.name_off, split.name_len, split.value_off, split.value_len};
        const char *name = data + f.name_off;
        if (name_equals(name, f.name_len, kHostName)) {
            head->host_off = f.value_off;
            head->host_len = f.value_len;
        } else if (name_equals(name, f.name_len, kConnectionName) &&
                   head->connection_count < kMaxConnectionFields) {
            head->connection_values[head->connection_count++] = f;
        }
        head->fields[head->field_count++] = f;
        line = split.cr + 2;
    }
    return true;
}
