#include "http1/added_fields.h"

#include <string_view>

#include "http/syntax.h"

namespace {

// Fields of the proxy's own answers, and the origin's date it relays.
constexpr std::string_view kOwnNames[] = {"proxy-status", "date", "content-type"};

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

}  // namespace

const char *added_response_field_problem(const char *name, ssize name_len, const char *value,
                                         ssize value_len) {
    if (!is_token(name, name_len)) {
        return "is not a field name (letters, digits and !#$%&'*+-.^_`|~)";
    }
    char lower[kProxyAuthorizationName.size()];
    if (name_len <= static_cast<ssize>(sizeof lower)) {
        for (ssize k = 0; k < name_len; k++) {
            lower[k] = fold_ascii(name[k]);
        }
        if (is_managed_request_field(lower, name_len)) {
            return "is managed by the proxy and cannot be added";
        }
    }
    if (is_own_name(name, name_len)) {
        return "is written by the proxy itself and cannot be added";
    }
    for (ssize k = 0; k < value_len; k++) {
        const auto c = static_cast<unsigned char>(value[k]);
        if (c == '\r' || c == '\n' || c == 0) {
            return "has a value with CR, LF or NUL";
        }
        if (!is_field_value_byte(c)) {
            return "has a value with a control byte";
        }
    }
    if (value_len > 0 && (value[0] == ' ' || value[0] == '\t' || value[value_len - 1] == ' ' ||
                          value[value_len - 1] == '\t')) {
        return "has a value that starts or ends with whitespace";
    }
    return nullptr;
}
