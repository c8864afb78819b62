/*
 * Decides whether a configured field line may be added to a response or a forwarded request,
 * answering nullptr when it may and otherwise a phrase that reads on from the field's name. Both
 * checks go in the same order: token syntax, names reserved to the proxy, then the value, and the
 * first failure is the one reported. The caller's bytes are only read; folding happens in a local
 * copy or byte by byte.
 */
#include "http1/added_fields.h"

#include <string_view>

#include "http/syntax.h"

namespace {

// Fields of the proxy's own answers, and the origin's date it relays.
constexpr std::string_view kOwnNames[] = {"proxy-status", "date", "content-type"};

// Case and "_" are folded on the caller's side only, so "Content_Type" equals "content-type" and
// is refused.
bool is_own_name(const char *name, ssize len) {
    for (std::string_view own : kOwnNames) {
        if (len != static_cast<ssize>(own.size())) {
            continue;
        }
        bool same = true;
        for (ssize i = 0; i < len && same; i++) {
            const char c = fold_ascii(name[i]);
            same = (c == '_' ? '-' : c) == own[static_cast<std::size_t>(i)];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

// The value's part of both checks.
const char *added_value_problem(const char *value, ssize value_len) {
    for (ssize k = 0; k < value_len; k++) {
        const auto c = static_cast<unsigned char>(value[k]);
        // These three would fail the field-value test below as well; testing them first gives them
        // the more exact message.
        if (c == '\r' || c == '\n' || c == 0) {
            return "has a value with CR, LF or NUL";
        }
        if (!is_field_value_byte(c)) {
            return "has a value with a control byte";
        }
    }
    // The length test keeps both index reads inside the value; an empty value passes.
    if (value_len > 0 && (value[0] == ' ' || value[0] == '\t' || value[value_len - 1] == ' ' ||
                          value[value_len - 1] == '\t')) {
        return "has a value that starts or ends with whitespace";
    }
    return nullptr;
}

// Whether the name, lowercased, is one the proxy manages in requests; the
// host, which is managed too, only where `host` says.
bool is_managed_name(const char *name, ssize name_len, bool *host) {
    // Sized for "proxy-authorization", 19 bytes, the longest managed name. A longer name returns
    // before *host is written, so callers set it to false first.
    char lower[kProxyAuthorizationName.size()];
    if (name_len > static_cast<ssize>(sizeof lower)) {
        return false;
    }
    for (ssize k = 0; k < name_len; k++) {
        lower[k] = fold_ascii(name[k]);
    }
    *host = name_equals(lower, name_len, kHostName);
    return is_managed_request_field(lower, name_len);
}

}  // namespace

const char *added_response_field_problem(const char *name, ssize name_len, const char *value,
                                         ssize value_len) {
    if (!is_token(name, name_len)) {
        return "is not a field name (letters, digits and !#$%&'*+-.^_`|~)";
    }
    bool host = false;
    if (is_managed_name(name, name_len, &host)) {
        return "is managed by the proxy and cannot be added";
    }
    if (is_own_name(name, name_len)) {
        return "is written by the proxy itself and cannot be added";
    }
    return added_value_problem(value, value_len);
}

const char *added_request_field_problem(const char *name, ssize name_len, const char *value,
                                        ssize value_len) {
    if (!is_token(name, name_len)) {
        return "is not a field name (letters, digits and !#$%&'*+-.^_`|~)";
    }
    bool host = false;
    // The call stands first because it fills host, which then picks the message.
    if (is_managed_name(name, name_len, &host) || host) {
        return host ? "is the proxy's own (the origin's authority, or a route's preserve_host)"
                    : "is managed by the proxy and cannot be added";
    }
    return added_value_problem(value, value_len);
}
