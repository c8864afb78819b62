// Differential: a request accepted by the head parser (and its chunked body
// decoded by the body decoder as the request side does), rewritten by the
// upstream head writer, then parsed again as an origin would (the same strict
// parser), yields the same method, target, pass-through fields in order, and
// body; the only other fields are the proxy's own (host = the origin, one
// content-length when there is a body, the forwarding fields), and no framing
// or hop-by-hop field survives.
//
// Input: byte 0 selects the client address and body limit, the rest is the
// client's stream (head, then body).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_buffer.h"
#include "fuzz_support.h"
#include "http/body.h"
#include "http/syntax.h"
#include "http1/request_head.h"
#include "http1/upstream_head.h"

namespace {

using Field = std::pair<std::string, std::string>;

std::string str(const char *d, ssize off, ssize len) {
    return len > 0 ? std::string(d + off, static_cast<size_t>(len)) : std::string();
}

// The chunked body as the request side decodes it (the body decoder with the
// request's limits); false when it is incomplete or refused.
bool dechunk(const char *p, ssize avail, ssize max_body, std::string *body) {
    const BodyLimits limits = request_body_limits(max_body);
    BodyDecoder d;
    body_begin(&d, BodyFraming::kChunked, 0);
    while (true) {
        const BodyStep step = body_next(&d, &limits, p, avail);
        switch (step.event) {
        case BodyEvent::kDone: return true;
        case BodyEvent::kNeedMore:
        case BodyEvent::kError: return false;
        case BodyEvent::kData: body->append(p, static_cast<size_t>(step.len)); break;
        default: break;  // framing is dropped
        }
        body_commit(&d, step);
        p += step.len;
        avail -= step.len;
    }
}

std::string quoted(const std::string &s) {
    std::string q;
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    static const char *const kAddrs[] = {"", "127.0.0.1", "::1", "a\"b\\c"};
    const std::string client_addr = kAddrs[data[0] & 3];
    const ssize max_body = (data[0] & 4) != 0 ? 64 : 1 << 20;
    ExactCopy buf(data + 1, size - 1);
    char *d = buf.data();
    const ssize len = buf.size();

    ssize scan_from = 0, head_end = 0;
    if (find_request_head(d, 0, len, &scan_from, &head_end) != HeadSearch::kFound) return 0;
    static RequestHead head;
    if (parse_request_head(d, 0, head_end, &head) != HeadResult::kOk) return 0;

    std::string body;
    const ssize body_at = head_end + 4;
    const bool chunked = head_is_chunked(head);
    if (chunked) {
        if (!dechunk(d + body_at, len - body_at, max_body, &body)) return 0;
    } else if (head.content_length > 0) {
        if (head.content_length > max_body || len - body_at < head.content_length) return 0;
        body.assign(d + body_at, static_cast<size_t>(head.content_length));
    }
    const int write_cl = chunked || head.content_length_count > 0 ? 1 : 0;

    // What the origin must see: the fields that are neither managed nor named
    // by a Connection value, in order.
    std::vector<Field> expected;
    std::string via_chain;
    for (ssize k = 0; k < head.field_count; k++) {
        const FieldSpan &f = head.fields[k];
        const char *name = d + f.name_off;
        if (f.name_len == 3 && std::memcmp(name, "via", 3) == 0) {
            via_chain += str(d, f.value_off, f.value_len) + ", ";
        }
        bool listed = false;
        for (ssize c = 0; c < head.connection_count; c++) {
            const FieldSpan &v = head.connection_values[c];
            listed = listed || connection_lists(d + v.value_off, v.value_len, name, f.name_len);
        }
        // Managed in either spelling: "_" is read as "-".
        std::string dashed = str(d, f.name_off, f.name_len);
        for (char &ch : dashed) ch = ch == '_' ? '-' : ch;
        if (!is_managed_header(dashed.data(), f.name_len) && !listed) {
            expected.emplace_back(str(d, f.name_off, f.name_len), str(d, f.value_off, f.value_len));
        }
    }
    via_chain += "1.1 edge";

    const ForwardIdentity id = {"origin.test:8080",
                                16,
                                "https",
                                5,
                                "1.1 edge",
                                8,
                                client_addr.data(),
                                static_cast<ssize>(client_addr.size()),
                                nullptr,
                                0,
                                {}};
    ByteBuffer out{};
    const ssize cl =
        chunked ? static_cast<ssize>(body.size()) : std::max<ssize>(head.content_length, 0);
    FUZZ_CHECK(write_upstream_head(&out, d, head, id, cl, write_cl) == 0);
    const ssize out_head_len = out.len;
    FUZZ_CHECK(buffer_append(&out, body.data(), static_cast<ssize>(body.size())) == 0);
    ExactCopy sent(reinterpret_cast<const std::uint8_t *>(out.data), static_cast<size_t>(out.len));
    buffer_free(&out);
    char *o = sent.data();

    // The origin's side.
    ssize o_scan = 0, o_end = 0;
    FUZZ_CHECK(find_request_head(o, 0, sent.size(), &o_scan, &o_end) == HeadSearch::kFound);
    FUZZ_CHECK(o_end + 4 == out_head_len);
    static RequestHead got;
    const HeadResult result = parse_request_head(o, 0, o_end, &got);
    if (result == HeadResult::kFieldsTooLarge) {
        // 128 fields passed through plus the proxy's own exceed the parser's
        // own line limit; nothing else may make the origin refuse.
        const ssize own =
            4 + write_cl + (client_addr.empty() ? 0 : 1) + (head.host_len > 0 ? 1 : 0);
        FUZZ_CHECK(static_cast<ssize>(expected.size()) + own > kMaxFieldLines);
        return 0;
    }
    FUZZ_CHECK(result == HeadResult::kOk);
    FUZZ_CHECK(str(o, got.method_off, got.method_len) == str(d, head.method_off, head.method_len));
    FUZZ_CHECK(str(o, got.target_off, got.target_len) == str(d, head.target_off, head.target_len));
    FUZZ_CHECK(!got.http10 && !head_is_chunked(got) && got.connection_count == 0);
    FUZZ_CHECK(str(o, got.host_off, got.host_len) == "origin.test:8080");
    FUZZ_CHECK(got.content_length == (write_cl ? static_cast<ssize>(body.size()) : -1));
    FUZZ_CHECK(str(o, o_end + 4, sent.size() - o_end - 4) == body);

    const std::string host = head.host_count == 1 ? str(d, head.host_off, head.host_len) : "";
    std::string forwarded;
    if (!client_addr.empty()) {
        // RFC 7239 section 6: an IPv6 node (a colon before any dot) in brackets.
        const bool v6 = client_addr.substr(0, client_addr.find('.')).find(':') != std::string::npos;
        forwarded += "for=\"" + std::string(v6 ? "[" : "") + quoted(client_addr) +
                     std::string(v6 ? "]" : "") + "\"; ";
    }
    forwarded += "proto=https";
    if (!host.empty()) forwarded += "; host=\"" + quoted(host) + "\"";

    std::vector<Field> passed;
    std::vector<Field> own;
    for (ssize k = 0; k < got.field_count; k++) {
        const FieldSpan &f = got.fields[k];
        Field field{str(o, f.name_off, f.name_len), str(o, f.value_off, f.value_len)};
        (is_managed_header(o + f.name_off, f.name_len) ? own : passed).push_back(field);
    }
    FUZZ_CHECK(passed == expected);
    std::vector<Field> want_own = {{"host", "origin.test:8080"}};
    if (write_cl) want_own.emplace_back("content-length", std::to_string(body.size()));
    if (!client_addr.empty()) want_own.emplace_back("x-forwarded-for", client_addr);
    want_own.emplace_back("x-forwarded-proto", "https");
    if (!host.empty()) want_own.emplace_back("x-forwarded-host", host);
    want_own.emplace_back("forwarded", forwarded);
    want_own.emplace_back("via", via_chain);
    FUZZ_CHECK(own == want_own);
    return 0;
}
