// The PROXY protocol header a load balancer sends before the client's bytes
// (Python-free): version 1 (one text line) and version 2 (binary). It names
// the client the balancer accepted; the proxy reads it once, before the
// first request head.
#pragma once
#include "net/ip_address.h"

// The longest version 1 line, "PROXY" to CR LF included.
inline constexpr ssize kProxyV1MaxLine = 107;
// Version 2: the fixed part, and the most bytes read after it (the
// addresses of any family and room for a few TLVs, which are skipped).
inline constexpr ssize kProxyV2Fixed = 16;
inline constexpr ssize kProxyV2MaxLength = 520;

enum class ProxyParse {
    kNeedMore,  // a prefix of a header that may still be valid
    kDone,      // complete: `consumed` bytes are the header
    kInvalid,   // not a PROXY header, or one beyond the limits
};

struct ProxyHeader {
    ssize consumed;
    // Whether the header names the client: false for the LOCAL command, an
    // UNKNOWN (v1) or unspecified, UNIX or datagram (v2) family; the socket
    // peer is then the client.
    bool has_client;
    char client[kMaxAddressText + 1];  // the source address text, NUL-ended
    ssize client_len;
};

// Judges the `len` bytes at `p`, the start of a connection. The answer
// depends only on the bytes, never on how they were split: kNeedMore for
// every proper prefix of a header that parses, and kInvalid as soon as no
// continuation can parse (a v1 line over 107 bytes, a v2 length over the
// bound). v1: "PROXY TCP4|TCP6 <src> <dst> <sport> <dport>\r\n" with single
// spaces, addresses of the named family and ports 0-65535 without leading
// zeros, or "PROXY UNKNOWN" and anything up to CR LF. v2: the signature,
// version 2, command LOCAL or PROXY, a known family and protocol byte, and
// for PROXY over TCP the addresses the length must hold.
ProxyParse parse_proxy_header(const char *p, ssize len, ProxyHeader *out);
