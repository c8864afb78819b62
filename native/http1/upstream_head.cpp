#include "http1/upstream_head.h"

#include <cstring>
#include <string_view>

#include "http/forwarding.h"
#include "http/head_writer.h"
#include "http/syntax.h"

namespace {

constexpr std::string_view kVersionHost = " HTTP/1.1\r\nhost: ";
constexpr std::string_view kContentLength = "content-length: ";
constexpr std::string_view kConnectionUpgrade = "connection: upgrade\r\n";

constexpr ssize upstream_len_of(std::string_view s) { return static_cast<ssize>(s.size()); }
static_assert(upstream_len_of(kVersionHost) == kBeforeAuthority);

bool is_via(const char *in, const FieldSpan &f) {
    return std::string_view(in + f.name_off, static_cast<size_t>(f.name_len)) == kViaName;
}

// True for a Connection value that cannot name a field: exactly "close" or
// "keep-alive" (any case), the usual values. Saves a list scan per field.
bool lists_no_field(const char *value, ssize len) {
    return equals_folded(value, len, kCloseToken) || equals_folded(value, len, kKeepAliveToken);
}

// A client field the origin sees: neither produced by the proxy itself (in
// either spelling) nor declared hop-by-hop by one of the client's Connection
// values.
bool passes_through(const char *in, const FieldSpan *listing, ssize listing_count,
                    const FieldSpan &f) {
    const char *name = in + f.name_off;
    if (is_managed_request_field(name, f.name_len)) {
        return false;
    }
    for (ssize i = 0; i < listing_count; i++) {
        if (connection_lists(in + listing[i].value_off, listing[i].value_len, name, f.name_len)) {
            return false;
        }
    }
    return true;
}

// The client's via values, in order, for the chain: only looked for when the
// pass over the fields dropped one.
struct InboundVias {
    const char *in;
    const RequestHead &head;
    bool any;
    bool empty() const { return !any; }
    template <typename F>
    void each(F f) const {
        for (ssize i = 0; i < head.field_count; i++) {
            const FieldSpan &v = head.fields[i];
            if (is_via(in, v)) {
                f(ByteSpan{in + v.value_off, v.value_len});
            }
        }
    }
};

// The client's x-forwarded-for values, in order, for a kept chain.
struct InboundChain {
    const char *in;
    const RequestHead &head;
    bool keep;
    bool empty() const { return !keep; }
    template <typename F>
    void each(F f) const {
        for (ssize i = 0; i < head.field_count; i++) {
            const FieldSpan &v = head.fields[i];
            if (equals_folded(in + v.name_off, v.name_len, kXForwardedForName)) {
                f(ByteSpan{in + v.value_off, v.value_len});
            }
        }
    }
};

// Forwarding fields as lines of the head, written in place.
struct LineSink {
    HeadWriter &w;
    bool plain(ForwardingField, std::string_view name, ByteSpan value) {
        w.field(name.data(), upstream_len_of(name), value.data, value.len);
        return true;
    }
    template <typename Size, typename Write>
    bool composed(ForwardingField, std::string_view name, Size, Write write) {
        w.begin_field(name);
        w.p = write(w.p);
        w.end_line();
        return true;
    }
};

}  // namespace

int write_upstream_head(ByteBuffer *out, const char *in, const RequestHead &head,
                        const ForwardIdentity &id, ssize content_length, int write_content_length,
                        const Route *route, const FieldSpan *upgrade,
                        const UpgradeProtocols *allowed, const AddedFields &added) {
    // Forwarding fields come from what the proxy knows; the client's own are
    // dropped below. A length of 0 stands for "not known" here.
    const ForwardingFacts facts = {
        {id.client_addr_len > 0 ? id.client_addr : nullptr, id.client_addr_len},
        {id.scheme, id.scheme_len},
        {head.host_len > 0 ? in + head.host_off : nullptr, head.host_len},
        {id.via, id.via_len},
        {id.peer_len > 0 ? id.peer : nullptr, id.peer_len},
    };
    buffer_reset(out);
    // Size pass: an upper bound, so that the head is written with one
    // reservation and plain copies. Fields dropped below are counted too,
    // each with room for a via separator; the bound only has to be large
    // enough.
    ssize size = head.method_len + 1 + head.target_len + upstream_len_of(kVersionHost) +
                 id.authority_len + upstream_len_of(kCrlf);
    // A route's header control: the client's host kept, fields added.
    const bool own_host = upstream_keeps_client_host(head, route);
    size += added_fields_size(added);
    if (route != nullptr) {
        size += head.host_len;
        for (ssize i = 0; i < route->add_request_count; i++) {
            size +=
                route->add_request[i].name_len + route->add_request[i].value_len + kFieldLineExtra;
        }
    }
    size += upstream_len_of(kContentLength) + kMaxDecimalDigits + upstream_len_of(kCrlf);
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        size += f.name_len + f.value_len + kFieldLineExtra + upstream_len_of(kViaSeparator);
    }
    // A kept chain is the client's fields, counted above, and the peer.
    size += upstream_len_of(kXForwardedForName) + id.client_addr_len + kFieldLineExtra;
    size += id.peer_len + upstream_len_of(kViaSeparator);
    size += upstream_len_of(kXForwardedProtoName) + id.scheme_len + kFieldLineExtra;
    size += upstream_len_of(kXForwardedHostName) + head.host_len + kFieldLineExtra;
    size += upstream_len_of(kForwardedName) + forwarded_value_bound(facts) + kFieldLineExtra;
    size += upstream_len_of(kViaName) + id.via_len + kFieldLineExtra;
    if (upgrade != nullptr) {
        // Kept elements are at most one byte longer each (", " for ",").
        size += upstream_len_of(kUpgradeName) + 2 * upgrade->value_len + kFieldLineExtra +
                upstream_len_of(kConnectionUpgrade);
    }
    const AddedField *const rid = id.request_id;
    if (rid != nullptr) [[unlikely]] {
        size += rid->name.len + rid->value.len + kFieldLineExtra;
    }
    size += upstream_len_of(kCrlf);
    if (buffer_reserve(out, size) < 0) {
        return -1;
    }

    HeadWriter w = HeadWriter::at_end(out);
    w.put(in + head.method_off, head.method_len);
    w.put(' ');
    w.put(in + head.target_off, head.target_len);
    w.put(kVersionHost);  // every request leaves as HTTP/1.1
    if (own_host) {
        w.put(in + head.host_off, head.host_len);
    } else {
        w.put(id.authority, id.authority_len);
    }
    w.put(kCrlf);
    if (write_content_length) {
        w.put(kContentLength);
        w.put_decimal(content_length);
        w.put(kCrlf);
    }
    // The Connection values that may name fields, in order.
    FieldSpan listing[kMaxConnectionFields];
    ssize listing_count = 0;
    for (ssize i = 0; i < head.connection_count; i++) {
        const FieldSpan &v = head.connection_values[i];
        if (!lists_no_field(in + v.value_off, v.value_len)) {
            listing[listing_count++] = v;
        }
    }
    const ssize removes = route != nullptr ? route->remove_request_count : 0;
    // Whether a route or the request id removes any field, tested once per
    // field: by default neither does.
    const bool removes_any = removes != 0 || rid != nullptr;
    bool has_via = false;
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        if (passes_through(in, listing, listing_count, f)) {
            if (!removes_any ||
                ((removes == 0 || !route_names_field(route->remove_request, removes,
                                                     in + f.name_off, f.name_len)) &&
                 (rid == nullptr ||
                  !equals_folded(in + f.name_off, f.name_len, rid->name.data, rid->name.len)))) {
                w.copy_field(in, f.name_off, f.name_len, f.value_off, f.value_len);
            }
        } else {
            has_via = has_via || is_via(in, f);
        }
    }
    put_added_fields(w, added);
    if (route != nullptr) {
        for (ssize i = 0; i < route->add_request_count; i++) {
            const RouteField &a = route->add_request[i];
            w.field(a.name, a.name_len, a.value, a.value_len);
        }
    }
    if (rid != nullptr) [[unlikely]] {
        w.field(rid->name.data, rid->name.len, rid->value.data, rid->value.len);
    }
    if (upgrade != nullptr) {
        if (allowed == nullptr) {
            w.field(kUpgradeName.data(), upstream_len_of(kUpgradeName), in + upgrade->value_off,
                    upgrade->value_len);
        } else {
            w.begin_field(kUpgradeName);
            w.p += write_upgrade_offer(*allowed, in + upgrade->value_off, upgrade->value_len, w.p);
            w.end_line();
        }
        w.put(kConnectionUpgrade);
    }
    LineSink sink{w};
    compose_forwarding(facts, InboundChain{in, head, id.peer_len > 0},
                       InboundVias{in, head, has_via}, sink);
    w.put(kCrlf);
    w.finish(out);
    return 0;
}

int rehost_upstream_head(ByteBuffer *out, ssize at, ssize old_len, const char *authority,
                         ssize len) {
    if (len > old_len && buffer_reserve(out, len - old_len) < 0) {
        return -1;
    }
    char *tail = out->data + at + old_len;
    std::memmove(out->data + at + len, tail, static_cast<size_t>(out->len - at - old_len));
    std::memcpy(out->data + at, authority, static_cast<size_t>(len));
    out->len += len - old_len;
    return 0;
}
