/*
 * Turns network text into an address and a prefix length, and tests addresses against such
 * networks bit by bit. parse_cidr settles the address first, because its family decides how large
 * the prefix may be, and then refuses leftover host bits. The matching functions rely on the IPv4
 * folding done by parse_ip_address, so a mapped peer matches a plain IPv4 network.
 */
#include "net/cidr.h"

#include <cstring>

namespace {

constexpr int kBits4 = 32;
constexpr int kBits6 = 128;
// The bits an IPv4-mapped IPv6 address spends on its ::ffff: prefix.
constexpr int kMappedBits = 96;

// The prefix digits after "/": 1-3 decimal digits, no leading zero.
bool parse_prefix(const char *p, ssize len, int *out) {
    // Three digits at most also keep the sum below from overflowing.
    if (len < 1 || len > 3 || (p[0] == '0' && len > 1)) {
        return false;
    }
    int v = 0;
    for (ssize i = 0; i < len; i++) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// True when no bit at or after `prefix` is set.
bool host_bits_clear(const IpAddress &a, int prefix, int bits) {
    for (int i = prefix; i < bits; i++) {
        if ((a.bytes[i / 8] >> (7 - i % 8)) & 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

CidrError parse_cidr(const char *text, ssize len, Cidr *out) {
    if (len <= 0 || len > kMaxCidrText) {
        return CidrError::kAddress;
    }
    const void *slash = std::memchr(text, '/', static_cast<size_t>(len));
    const ssize addr_len = slash != nullptr ? static_cast<const char *>(slash) - text : len;
    if (!parse_ip_address(text, addr_len, &out->network)) {
        return CidrError::kAddress;
    }
    // A mapped address was folded to IPv4: its prefix counts the mapping.
    const bool mapped = out->network.v4 && std::memchr(text, ':', static_cast<size_t>(addr_len));
    const int bits = out->network.v4 && !mapped ? kBits4 : kBits6;
    int prefix = bits;
    if (slash != nullptr && !parse_prefix(text + addr_len + 1, len - addr_len - 1, &prefix)) {
        return CidrError::kPrefix;
    }
    if (prefix > bits) {
        return CidrError::kPrefix;
    }
    if (mapped) {
        if (prefix < kMappedBits) {
            return CidrError::kAddress;
        }
        prefix -= kMappedBits;
    }
    out->prefix = prefix;
    return host_bits_clear(out->network, prefix, out->network.v4 ? kBits4 : kBits6)
               ? CidrError::kOk
               : CidrError::kHostBits;
}

bool cidr_contains(const Cidr &network, const IpAddress &address) {
    if (network.network.v4 != address.v4) {
        return false;
    }
    const int whole = network.prefix / 8;
    if (std::memcmp(network.network.bytes, address.bytes, static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = network.prefix % 8;
    // Also keeps a /128 from reading bytes[16], one past the array.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (network.network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool cidr_list_contains(const Cidr *networks, ssize count, const IpAddress &address) {
    for (ssize i = 0; i < count; i++) {
        if (cidr_contains(networks[i], address)) {
            return true;
        }
    }
    return false;
}
