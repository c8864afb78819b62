// The client behind trusted proxies, from a forwarded-for chain
// (Python-free). Each proxy appends the address it received the request
// from, so the chain is read from its end: entries written by trusted
// proxies are skipped, and the first untrusted one is the client. Entries
// before it were written by parties nobody vouches for and are not read.
#pragma once
#include "http/forwarding.h"
#include "net/cidr.h"

enum class ChainVerdict {
    kNoChain,     // no entry seen at all
    kClient,      // `client` is the first untrusted entry from the end
    kAllTrusted,  // every entry is trusted; `client` is the first of them
    kMalformed,   // an entry before the client is not a bare address
};

// Walks the chain's values from the last to the first. An entry is one
// comma-separated element, spaces and tabs around it dropped, and must be a
// bare IPv4 or IPv6 address (no port, brackets or "unknown"); an empty
// element is malformed too.
class ChainWalk {
public:
    ChainWalk(const Cidr *trusted, ssize trusted_count)
        : trusted_(trusted), count_(trusted_count) {}

    // Feeds one field value; false once the walk is decided (a client or a
    // malformed entry), when earlier values need not be fed.
    bool feed(ByteSpan value);

    ChainVerdict verdict() const { return verdict_; }
    // The entry named by the verdict, inside a fed value.
    ByteSpan client() const { return client_; }

private:
    const Cidr *trusted_;
    ssize count_;
    ChainVerdict verdict_ = ChainVerdict::kNoChain;
    ByteSpan client_ = {nullptr, 0};
};
