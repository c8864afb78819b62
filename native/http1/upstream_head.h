// The rewritten request head an origin receives (Python-free).
#pragma once
#include "core/byte_buffer.h"
#include "http/request_id.h"
#include "http/route_match.h"
#include "http/upgrade_protocols.h"
#include "http1/added_fields.h"
#include "http1/request_head.h"

// Who forwards the request and to where, as plain byte spans.
struct ForwardIdentity {
    const char *authority;  // the chosen origin: written as the host line
    ssize authority_len;
    const char *scheme;  // x-forwarded-proto and the proto= of forwarded
    ssize scheme_len;
    const char *via;  // the proxy's own via entry, appended to the chain
    ssize via_len;
    const char *client_addr;  // the client's address text; client_addr_len 0 = unknown
    ssize client_addr_len;
    // A trusted peer's host text, appended to the request's own
    // x-forwarded-for chain, which is then kept (http1/real_client.h);
    // peer_len 0 = the chain is replaced by the client address.
    const char *peer;
    ssize peer_len;
    // The request id line, after the fields passed through (the client's
    // own fields of that name are left out); null = none.
    const AddedField *request_id;
};

// Bytes between the target and the origin's authority in the head
// write_upstream_head writes: " HTTP/1.1", CR LF, "host: ".
inline constexpr ssize kBeforeAuthority = 17;

// Whether the head carries the client's own host rather than the origin's
// authority: a route's preserve_host, for a request that named a host.
inline bool upstream_keeps_client_host(const RequestHead &head, const Route *route) {
    return route != nullptr && route->preserve_host && head.host_len > 0;
}

// Where write_upstream_head puts the origin's authority in `out`, or -1
// when the head carries the client's host instead.
inline ssize upstream_authority_at(const RequestHead &head, const Route *route) {
    return upstream_keeps_client_host(head, route)
               ? -1
               : head.method_len + 1 + head.target_len + kBeforeAuthority;
}

// Puts `authority` in place of the `old_len` bytes at `at` of a head that
// write_upstream_head wrote at the front of `out` (upstream_authority_at):
// the same request for another origin. What follows (the rest of the head,
// a body) moves with it. 0, or -1 when `out` cannot grow (the allocator's
// error is set; `out` is then unchanged).
int rehost_upstream_head(ByteBuffer *out, ssize at, ssize old_len, const char *authority,
                         ssize len);

// Resets `out` and writes the whole head for the request whose spans `head`
// holds into `in`: the request line as HTTP/1.1, host = the origin's
// authority, an optional content-length line, every field that is neither
// managed by the proxy nor named by a Connection value, then
// x-forwarded-for, x-forwarded-proto, x-forwarded-host, forwarded and the
// via chain, and the blank line. With a `route`, its header control
// applies: the client's host (when it sent one) instead of the authority
// under preserve_host, the client's fields of its remove names left out,
// its added fields after the client's. `out` is reserved once and then filled.
// 0, or -1 when `out` cannot grow (the allocator's error is set; `out` then
// holds nothing usable). A request that asks for a protocol upgrade the
// proxy tunnels (`upgrade`, its Upgrade field, else null) keeps that field
// and says "connection: upgrade", after the fields passed through; with a
// list of `allowed` protocols, the field keeps only the listed ones. The
// table's `added` fields for every request come after the client's fields,
// before a route's.
int write_upstream_head(ByteBuffer *out, const char *in, const RequestHead &head,
                        const ForwardIdentity &id, ssize content_length, int write_content_length,
                        const Route *route = nullptr, const FieldSpan *upgrade = nullptr,
                        const UpgradeProtocols *allowed = nullptr, const AddedFields &added = {});
