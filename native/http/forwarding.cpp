#include "http/forwarding.h"

namespace {

constexpr std::string_view kFor = "for=\"";
constexpr std::string_view kForEnd = "\"; ";
constexpr std::string_view kProto = "proto=";
constexpr std::string_view kHost = "; host=\"";
constexpr std::string_view kHostEnd = "\"";
// The brackets around an IPv6 node.
constexpr ssize kBrackets = 2;

constexpr ssize len_of(std::string_view s) { return static_cast<ssize>(s.size()); }

// RFC 7239 section 6: an IPv6 address as a Forwarded node is written in
// brackets ("[::1]"), inside the quotes its colons require. An IPv6 text has
// a colon before any dot (also "::ffff:192.0.2.1"); an IPv4 text has a dot
// within its first four bytes. So the scan stops at the first of the two.
bool node_is_ipv6(ByteSpan node) {
    for (ssize i = 0; i < node.len; i++) {
        if (node.data[i] == ':') {
            return true;
        }
        if (node.data[i] == '.') {
            return false;
        }
    }
    return false;
}

// Fixed bytes around a known host, and around a known client.
constexpr ssize kHostFrame = len_of(kHost) + len_of(kHostEnd);
ssize client_frame(ByteSpan client) {
    return len_of(kFor) + (node_is_ipv6(client) ? kBrackets : 0) + len_of(kForEnd);
}

// Size of `fixed` bytes around an escaped value, or -1.
ssize escaped_piece_size(ssize fixed, ByteSpan value) {
    const ssize escaped = escaped_size(value.len, count_escapes(value.data, value.len));
    return escaped < 0 ? -1 : add_sizes(escaped, fixed);
}

}  // namespace

ssize forwarded_value_size(const ForwardingFacts &f) {
    ssize total = add_sizes(len_of(kProto), f.scheme.len);
    if (f.client.data != nullptr && total >= 0) {
        const ssize piece = escaped_piece_size(client_frame(f.client), f.client);
        total = piece < 0 ? -1 : add_sizes(total, piece);
    }
    if (f.host.data != nullptr && total >= 0) {
        const ssize piece = escaped_piece_size(kHostFrame, f.host);
        total = piece < 0 ? -1 : add_sizes(total, piece);
    }
    return total;
}

ssize forwarded_value_bound(const ForwardingFacts &f) {
    return len_of(kFor) + kBrackets + 2 * f.client.len + len_of(kForEnd) + len_of(kProto) +
           f.scheme.len + kHostFrame + 2 * f.host.len;
}

char *write_forwarded_value(char *dst, const ForwardingFacts &f) {
    ByteWriter w{dst};
    if (f.client.data != nullptr) {
        const bool ipv6 = node_is_ipv6(f.client);
        w.put(kFor);
        if (ipv6) {
            w.put('[');
        }
        w.put_escaped(f.client.data, f.client.len);
        if (ipv6) {
            w.put(']');
        }
        w.put(kForEnd);
    }
    w.put(kProto);
    w.put(f.scheme.data, f.scheme.len);
    if (f.host.data != nullptr) {
        w.put(kHost);
        w.put_escaped(f.host.data, f.host.len);
        w.put(kHostEnd);
    }
    return w.p;
}
