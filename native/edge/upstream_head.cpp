#include "edge/upstream_head.h"

#include <cstring>
#include <string_view>

#include "http/escape.h"
#include "http/syntax.h"

namespace {

constexpr std::string_view kVersionHost = " HTTP/1.1\r\nhost: ";
constexpr std::string_view kContentLength = "content-length: ";
constexpr std::string_view kXForwardedFor = "x-forwarded-for: ";
constexpr std::string_view kXForwardedProto = "x-forwarded-proto: ";
constexpr std::string_view kXForwardedHost = "x-forwarded-host: ";
constexpr std::string_view kForwarded = "forwarded: ";
constexpr std::string_view kForwardedFor = "for=\"";
constexpr std::string_view kForwardedForEnd = "\"; ";
constexpr std::string_view kForwardedProto = "proto=";
constexpr std::string_view kForwardedHost = "; host=\"";
constexpr std::string_view kVia = "via: ";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kEnd = "\r\n\r\n";
constexpr ssize kDecimalDigits = 20;

// Writes into storage reserved up front; the size pass below bounds it.
struct Writer {
    char *p;
    void put(const char *src, ssize n) {
        std::memcpy(p, src, static_cast<size_t>(n));
        p += n;
    }
    void put(std::string_view s) { put(s.data(), static_cast<ssize>(s.size())); }
    void put_quoted(const char *src, ssize n) {
        // Addresses and hosts almost never hold either byte: then one copy.
        const auto len = static_cast<size_t>(n);
        if (std::memchr(src, '"', len) == nullptr && std::memchr(src, '\\', len) == nullptr) {
            put(src, n);
            return;
        }
        for (ssize i = 0; i < n; i++) {
            if (src[i] == '"' || src[i] == '\\') {
                *p++ = '\\';
            }
            *p++ = src[i];
        }
    }
    void put_decimal(ssize value) {
        char digits[kDecimalDigits];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (count > 0) {
            *p++ = digits[--count];
        }
    }
};

constexpr ssize len_of(std::string_view s) { return static_cast<ssize>(s.size()); }

bool is_via(const char *in, const FieldSpan &f) {
    return f.name_len == 3 && std::memcmp(in + f.name_off, "via", 3) == 0;
}

// True for a Connection value that cannot name a field: exactly "close" or
// "keep-alive" (any case), the usual values. Saves a list scan per field.
bool lists_no_field(const char *value, ssize len) {
    static constexpr std::string_view kWords[] = {"close", "keep-alive"};
    for (std::string_view word : kWords) {
        if (static_cast<size_t>(len) != word.size()) {
            continue;
        }
        ssize i = 0;
        while (i < len && fold_ascii(value[i]) == word[static_cast<size_t>(i)]) {
            i++;
        }
        if (i == len) {
            return true;
        }
    }
    return false;
}

// A client field the origin sees: neither produced by the proxy itself (in
// either spelling) nor declared hop-by-hop by one of the client's Connection
// values.
bool passes_through(const char *in, const FieldSpan *listing, ssize listing_count,
                    const FieldSpan &f) {
    const char *name = in + f.name_off;
    if (is_managed_request_field(name, f.name_len)) {
        return false;
    }
    for (ssize i = 0; i < listing_count; i++) {
        if (connection_lists(in + listing[i].value_off, listing[i].value_len, name, f.name_len)) {
            return false;
        }
    }
    return true;
}

// Writes "name: value\r\n". Most lines already have that form in `in` (one
// SP after the colon, CR LF right after the value): then one copy, else the
// parts one by one. The bytes written are the same either way.
void put_field_line(Writer &w, const char *in, const FieldSpan &f) {
    const char *name = in + f.name_off;
    const char *value_end = in + f.value_off + f.value_len;
    if (f.value_off == f.name_off + f.name_len + 2 && name[f.name_len] == ':' &&
        name[f.name_len + 1] == ' ') {
        if (value_end[0] == '\r' && value_end[1] == '\n') {
            w.put(name, value_end + 2 - name);
            return;
        }
        w.put(name, value_end - name);
        w.put(kCrlf);
        return;
    }
    w.put(name, f.name_len);
    w.put(": ", 2);
    w.put(in + f.value_off, f.value_len);
    w.put(kCrlf);
}

}  // namespace

int write_upstream_head(ByteBuffer *out, const char *in, const RequestHead &head,
                        const ForwardIdentity &id, ssize content_length,
                        int write_content_length) {
    buffer_reset(out);
    // Size pass: an upper bound (quoted parts at twice their length) so that
    // the head is written with one reservation and plain copies. Fields
    // dropped below are counted too; the bound only has to be large enough.
    ssize size = head.method_len + 1 + head.target_len + len_of(kVersionHost) +
                 id.authority_len + len_of(kCrlf);
    size += len_of(kContentLength) + kDecimalDigits + len_of(kCrlf);
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        size += f.name_len + 2 + f.value_len + len_of(kCrlf) + len_of(kSeparator);
    }
    size += len_of(kXForwardedFor) + id.client_addr_len + len_of(kCrlf);
    size += len_of(kXForwardedProto) + id.scheme_len + len_of(kCrlf);
    size += len_of(kXForwardedHost) + head.host_len + len_of(kCrlf);
    size += len_of(kForwarded) + len_of(kForwardedFor) + 2 * id.client_addr_len + 2 +
            len_of(kForwardedForEnd) + len_of(kForwardedProto) + id.scheme_len +
            len_of(kForwardedHost) + 2 * head.host_len + 1 + len_of(kCrlf);
    size += len_of(kVia) + id.via_len + len_of(kEnd);
    if (buffer_reserve(out, size) < 0) {
        return -1;
    }

    Writer w{out->data};
    w.put(in + head.method_off, head.method_len);
    w.put(" ", 1);
    w.put(in + head.target_off, head.target_len);
    w.put(kVersionHost);  // every request leaves as HTTP/1.1
    w.put(id.authority, id.authority_len);
    w.put(kCrlf);
    if (write_content_length) {
        w.put(kContentLength);
        w.put_decimal(content_length);
        w.put(kCrlf);
    }
    // The Connection values that may name fields, in order.
    FieldSpan listing[kMaxConnectionFields];
    ssize listing_count = 0;
    for (ssize i = 0; i < head.connection_count; i++) {
        const FieldSpan &v = head.connection_values[i];
        if (!lists_no_field(in + v.value_off, v.value_len)) {
            listing[listing_count++] = v;
        }
    }
    bool has_via = false;
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        if (passes_through(in, listing, listing_count, f)) {
            put_field_line(w, in, f);
        } else {
            has_via = has_via || is_via(in, f);
        }
    }
    // Forwarding fields come from what the proxy knows; the client's own are
    // dropped above (a client can claim any address). Only Via is chained.
    if (id.client_addr_len > 0) {
        w.put(kXForwardedFor);
        w.put(id.client_addr, id.client_addr_len);
        w.put(kCrlf);
    }
    w.put(kXForwardedProto);
    w.put(id.scheme, id.scheme_len);
    w.put(kCrlf);
    if (head.host_len > 0) {
        w.put(kXForwardedHost);
        w.put(in + head.host_off, head.host_len);
        w.put(kCrlf);
    }
    // RFC 7239 section 4: quoted-string values, escaped; x-forwarded-for
    // above keeps the bare address.
    w.put(kForwarded);
    if (id.client_addr_len > 0) {
        const bool ipv6 = forwarded_node_is_ipv6(id.client_addr, id.client_addr_len);
        w.put(kForwardedFor);
        if (ipv6) {
            w.put("[", 1);
        }
        w.put_quoted(id.client_addr, id.client_addr_len);
        if (ipv6) {
            w.put("]", 1);
        }
        w.put(kForwardedForEnd);
    }
    w.put(kForwardedProto);
    w.put(id.scheme, id.scheme_len);
    if (head.host_len > 0) {
        w.put(kForwardedHost);
        w.put_quoted(in + head.host_off, head.host_len);
        w.put("\"", 1);
    }
    w.put(kCrlf);
    w.put(kVia);
    for (ssize i = 0; has_via && i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        if (is_via(in, f)) {
            w.put(in + f.value_off, f.value_len);
            w.put(kSeparator);
        }
    }
    w.put(id.via, id.via_len);
    w.put(kEnd);
    out->len = w.p - out->data;
    return 0;
}
