/*
 * Converts address text to bytes with inet_pton, choosing the family by the presence of a colon.
 * Mapped IPv6 is folded to IPv4, so later comparisons see one form. On failure the output may be
 * partly written.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool parse_ip_address(const char *text, ssize len, IpAddress *out) {
    if (len <= 0 || len > kMaxAddressText) {
        return false;
    }
    // inet_pton wants a C string; the text may hold a NUL, which it must not
    // see as the end.
    if (std::memchr(text, '\0', static_cast<size_t>(len)) != nullptr) {
        return false;
    }
    char z[kMaxAddressText + 1];
    std::memcpy(z, text, static_cast<size_t>(len));
    z[len] = '\0';
    std::memset(out->bytes, 0, sizeof out->bytes);
    if (std::memchr(z, ':', static_cast<size_t>(len)) == nullptr) {
        out->v4 = true;
        return inet_pton(AF_INET, z, out->bytes) == 1;
    }
    if (inet_pton(AF_INET6, z, out->bytes) != 1) {
        return false;
    }
    out->v4 = std::memcmp(out->bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
    if (out->v4) {
        // The four address bytes move to the front and the rest is zeroed, giving the same bytes
        // as the plain IPv4 text.
        std::memmove(out->bytes, out->bytes + 12, 4);
        std::memset(out->bytes + 4, 0, 12);
    }
    return true;
}

bool parse_peer_address(const char *text, ssize len, IpAddress *out) {
    // "fe80::1%eth0" is cut to "fe80::1". A negative length searches nothing and is then refused.
    const void *zone = std::memchr(text, '%', static_cast<size_t>(len > 0 ? len : 0));
    const ssize n = zone != nullptr ? static_cast<const char *>(zone) - text : len;
    return parse_ip_address(text, n, out);
}
