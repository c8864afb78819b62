// Who the client of a request is, when its peer may be a trusted proxy
// (Python-free).
#pragma once
#include "http/forwarding.h"
#include "http1/request_head.h"
#include "net/cidr.h"

struct RealClient {
    ByteSpan client;  // the peer, or an entry of the request's chain
    bool keep_chain;  // the origin sees the incoming chain, then the peer
};

// With a trusted peer (its host text in `networks`) and a well-formed
// x-forwarded-for chain, the client is read from the chain
// (net/client_chain.h), or its first entry when every entry is trusted, and
// the chain is kept. Otherwise the client is the peer and the chain is
// replaced: no chain, an untrusted or unreadable peer, or a malformed entry
// before the client (a chain that cannot be read is not passed on either).
RealClient resolve_real_client(const char *in, const RequestHead &head, const Cidr *networks,
                               ssize network_count, ByteSpan peer);
