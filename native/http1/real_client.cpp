/*
 * Decides whether a request's client is its peer or an address read from its x-forwarded-for
 * fields, which count only when the peer parses and lies in the given networks.
 */
#include "http1/real_client.h"

#include "net/client_chain.h"
#include "net/ip_address.h"

RealClient resolve_real_client(const char *in, const RequestHead &head, const Cidr *networks,
                               ssize network_count, ByteSpan peer) {
    const RealClient as_peer = {peer, false};
    IpAddress a;
    if (network_count == 0 || peer.data == nullptr ||
        !parse_peer_address(peer.data, peer.len, &a) ||
        !cidr_list_contains(networks, network_count, a)) {
        return as_peer;
    }
    ChainWalk walk(networks, network_count);
    // Last field first: proxies append, so the entry nearest the peer comes last. A false from
    // feed ends the walk, leaving earlier fields unread.
    for (ssize i = head.field_count - 1; i >= 0; i--) {
        const FieldSpan &f = head.fields[i];
        if (equals_folded(in + f.name_off, f.name_len, kXForwardedForName) &&
            !walk.feed({in + f.value_off, f.value_len})) {
            break;
        }
    }
    switch (walk.verdict()) {
    case ChainVerdict::kClient:
    case ChainVerdict::kAllTrusted: return {walk.client(), true};
    case ChainVerdict::kNoChain:
    case ChainVerdict::kMalformed: break;
    }
    return as_peer;
}
