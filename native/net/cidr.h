// Networks in CIDR notation and lists of them (Python-free): which peers
// are trusted proxies.
#pragma once
#include "net/ip_address.h"

struct Cidr {
    IpAddress network;  // host bits zero
    int prefix;         // 0-32 for IPv4, 0-128 for IPv6
};

// The longest network text read: an IPv6 address text, "/" and 3 digits.
inline constexpr ssize kMaxCidrText = kMaxAddressText + 4;

enum class CidrError { kOk, kAddress, kPrefix, kHostBits };

// Parses "address/prefix" or a bare address (the whole address: /32 or
// /128). The prefix is decimal without a sign or leading zeros. Host bits
// set below the prefix are refused (kHostBits): "10.0.0.1/8" is a typo more
// often than a wish. An IPv4-mapped IPv6 network is refused as an address
// (kAddress) unless its prefix covers the mapping (/96 or longer), and then
// reads as the IPv4 network it maps.
CidrError parse_cidr(const char *text, ssize len, Cidr *out);

// True when `address` lies in `network`; families never mix.
bool cidr_contains(const Cidr &network, const IpAddress &address);

// True when `address` lies in any of the `count` networks.
bool cidr_list_contains(const Cidr *networks, ssize count, const IpAddress &address);
