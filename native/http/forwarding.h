// The forwarding fields the proxy adds to every request it forwards
// (Python-free): x-forwarded-for, x-forwarded-proto, x-forwarded-host,
// forwarded and via, composed in one place for the native head writer and
// for request_headers() of the interpreter path, so both produce the same
// bytes. The client's own versions are dropped by the callers (a client can
// claim any address); only Via is chained, and x-forwarded-for when the
// peer is a trusted proxy (http1/real_client.h).
#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "http/syntax.h"

// Bytes that belong to someone else; `data` null = not known (an empty but
// known value has a non-null `data`).
struct ByteSpan {
    const char *data;
    ssize len;
};

// What the proxy knows about one forwarded request.
struct ForwardingFacts {
    ByteSpan client;  // the peer's address text; data null when unknown
    ByteSpan scheme;  // the scheme the client used
    ByteSpan host;    // the request's Host value; data null without one
    ByteSpan via;     // the proxy's own via entry, last in the chain
    ByteSpan peer;    // a trusted peer, after the kept x-forwarded-for chain;
                      // data null when the chain is replaced by `client`
};

// No inbound values: the x-forwarded-for chain of a peer nobody trusts.
struct NoInboundValues {
    bool empty() const { return true; }
    template <typename F>
    void each(F) const {}
};

enum class ForwardingField { kXForwardedFor, kXForwardedProto, kXForwardedHost, kForwarded, kVia };

// Between two entries of a chain (via, x-forwarded-for).
inline constexpr std::string_view kViaSeparator = ", ";

// The forwarded value (RFC 7239 section 4): for="<client>"; proto=<scheme>;
// host="<host>", the for and host parts only when known, their values as
// escaped quoted-string content, an IPv6 client in brackets (section 6);
// the scheme neither quoted nor escaped. Its exact size, or -1 when that
// would exceed the largest signed size.
ssize forwarded_value_size(const ForwardingFacts &f);

// A cheap upper bound of the same size (escaped values counted at twice
// their length); no overflow check, for values already held in memory twice.
ssize forwarded_value_bound(const ForwardingFacts &f);

// Writes the value at `dst` (room for its size) and returns the end.
char *write_forwarded_value(char *dst, const ForwardingFacts &f);

// A chained field: every inbound value followed by ", ", then `own`.
template <typename Values, typename Sink>
bool compose_chain(ForwardingField field, std::string_view name, const Values &inbound,
                   ByteSpan own, Sink &sink) {
    const auto size = [&] {
        ssize total = own.len;
        inbound.each([&](ByteSpan v) {
            total = total < 0 ? -1 : add_sizes(total, v.len);
            total = total < 0 ? -1 : add_sizes(total, static_cast<ssize>(kViaSeparator.size()));
        });
        return total;
    };
    const auto write = [&](char *dst) {
        ByteWriter w{dst};
        inbound.each([&](ByteSpan v) {
            w.put(v.data, v.len);
            w.put(kViaSeparator);
        });
        w.put(own.data, own.len);
        return w.p;
    };
    return sink.composed(field, name, size, write);
}

// Hands the forwarding fields, in their fixed order, to `sink`:
//   x-forwarded-for    the client address unescaped      when known; with a
//                      `peer` and inbound values, each value followed by
//                      ", ", then the peer
//   x-forwarded-proto  the scheme                        always
//   x-forwarded-host   the Host value unchanged          when there is one
//   forwarded          the value above                   always
//   via                the inbound via values, each followed by ", ", then
//                      the proxy's own entry             always
// `inbound_vias` and `inbound_chain` (the x-forwarded-for values) offer
// `bool empty() const` and `void each(F) const`, which calls F(ByteSpan) for
// every inbound value in order. `sink` offers
//   bool plain(ForwardingField, std::string_view name, ByteSpan value)
//   bool composed(ForwardingField, std::string_view name, Size, Write)
// where Size() answers the exact value size (-1 beyond the largest size) and
// Write(char *dst) writes the value and returns its end. Stops at the first
// false from the sink and answers false; true when every field was handed.
template <typename Chain, typename Vias, typename Sink>
bool compose_forwarding(const ForwardingFacts &f, const Chain &inbound_chain,
                        const Vias &inbound_vias, Sink &sink) {
    if (f.peer.data != nullptr && !inbound_chain.empty()) {
        if (!compose_chain(ForwardingField::kXForwardedFor, kXForwardedForName, inbound_chain,
                           f.peer, sink)) {
            return false;
        }
    } else if (f.client.data != nullptr &&
               !sink.plain(ForwardingField::kXForwardedFor, kXForwardedForName, f.client)) {
        return false;
    }
    if (!sink.plain(ForwardingField::kXForwardedProto, kXForwardedProtoName, f.scheme)) {
        return false;
    }
    if (f.host.data != nullptr &&
        !sink.plain(ForwardingField::kXForwardedHost, kXForwardedHostName, f.host)) {
        return false;
    }
    if (!sink.composed(
            ForwardingField::kForwarded, kForwardedName, [&] { return forwarded_value_size(f); },
            [&](char *dst) { return write_forwarded_value(dst, f); })) {
        return false;
    }
    if (inbound_vias.empty()) {
        return sink.plain(ForwardingField::kVia, kViaName, f.via);
    }
    return compose_chain(ForwardingField::kVia, kViaName, inbound_vias, f.via, sink);
}
