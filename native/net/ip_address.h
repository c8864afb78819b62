// Numeric IP addresses from their text (Python-free): the peer's host text
// and the entries of a forwarded-for chain are compared with trusted
// networks as numbers, never as text.
#pragma once
#include <cstdint>

#include "core/ssize.h"

struct IpAddress {
    std::uint8_t bytes[16];  // network order; an IPv4 address in the first 4
    bool v4;
};

// The longest address text read: an IPv6 address with an IPv4 tail.
inline constexpr ssize kMaxAddressText = 45;

// Parses a bare IPv4 (dotted decimal, four parts, no leading zeros) or IPv6
// address (RFC 4291 section 2.2 text). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) reads as the IPv4 address it maps, so that one network
// list serves both socket families. No brackets, port or zone. False for
// anything else.
bool parse_ip_address(const char *text, ssize len, IpAddress *out);

// The same for a socket's host text, which may end with a zone ("%eth0"):
// the zone is not part of the number.
bool parse_peer_address(const char *text, ssize len, IpAddress *out);
