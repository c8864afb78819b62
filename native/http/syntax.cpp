/*
 * Checks and searches header bytes without allocating: managed field names, tokens, comma lists,
 * Upgrade values and chunk extensions. Managed names sit in a table indexed by length, from which
 * a mask of first bytes is derived at compile time; the inline test in the header consults that
 * mask and calls the compares here only on a hit. List questions are small tests passed to
 * for_each_list_element, where answering true stops the walk. lowercase_token is the one function
 * that writes to its input.
 */
#include "http/syntax.h"

#include <cstring>
#include <string_view>

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\t'; }

struct Managed {
    std::string_view names[2];
};

// Managed names by length, 0 to that of the longest.
using syntax_detail::kManagedLengths;
// The row number is the name's length, so a new name must go in the row of its size. Unused slots
// are empty views, which every lookup has to skip.
constexpr Managed kManaged[kManagedLengths] = {
    {},
    {},
    {{kTeName}},
    {{kViaName}},
    {{kHostName}},
    {},
    {},
    {{kTrailerName, kUpgradeName}},
    {},
    {{kForwardedName}},
    {{kConnectionName, kKeepAliveName}},
    {},
    {},
    {},
    {{kContentLengthName}},
    {{kXForwardedForName}},
    {{kXForwardedHostName}},
    {{kTransferEncodingName, kXForwardedProtoName}},
    {{kProxyAuthenticateName}},
    {{kProxyAuthorizationName}},
};

constexpr bool rows_match_lengths() {
    for (std::size_t len = 0; len < kManagedLengths; len++) {
        for (std::size_t k = 0; k < 2; k++) {
            const std::size_t size = kManaged[len].names[k].size();
            if (size != 0 && size != len) {
                return false;
            }
        }
    }
    return true;
}
// The compares rely on this: they read as many bytes as the table name has, which is within the
// candidate only when both lengths agree.
static_assert(rows_match_lengths(), "a managed name sits in the row of another length");

constexpr syntax_detail::FirstByteMasks managed_first_bytes() {
    syntax_detail::FirstByteMasks masks{};
    for (std::size_t len = 0; len < kManagedLengths; len++) {
        for (std::size_t k = 0; k < 2; k++) {
            const std::string_view m = kManaged[len].names[k];
            if (!m.empty()) {
                // The low five bits of a letter give 1 to 26: "t" is 0x74, so "te" sets bit 20 of
                // row 2. Other bytes can share a bit ("T" does), so a hit means only that a full
                // compare is needed.
                masks.bits[len] |= 1U << (static_cast<unsigned char>(m[0]) & 31U);
            }
        }
    }
    return masks;
}

}  // namespace

// The initialiser is a constant expression, so the masks are in place before any dynamic
// initialisation runs.
const syntax_detail::FirstByteMasks syntax_detail::kManagedFirst = managed_first_bytes();

int syntax_detail::is_managed_name(const char *name, ssize len) {
    const std::string_view candidate(name, static_cast<size_t>(len));
    // len indexes the table unchecked: callers must first pass may_be_managed, which bounds it.
    for (std::string_view m : kManaged[len].names) {
        if (!m.empty() && m == candidate) {
            return 1;
        }
    }
    return 0;
}

// As is_managed_name, with "_" in the name read as "-": CGI and WSGI gateways
// map both to the same variable (X_Forwarded_For becomes HTTP_X_FORWARDED_FOR),
// so an underscore spelling would reach such an origin as the proxy's own field.
int syntax_detail::is_managed_name_dashed(const char *name, ssize len) {
    // The usual spelling first: plain compares, and no second look at names
    // without an underscore.
    if (is_managed_name(name, len)) {
        return 1;
    }
    if (std::memchr(name, '_', static_cast<size_t>(len)) == nullptr) {
        return 0;
    }
    for (std::string_view m : kManaged[len].names) {
        size_t i = 0;
        // Either spelling may appear at each position, so "x_forwarded-for" matches too. A "_"
        // stands only for "-", no other byte.
        while (i < m.size() && (name[i] == m[i] || (name[i] == '_' && m[i] == '-'))) {
            i++;
        }
        if (!m.empty() && i == m.size()) {
            return 1;
        }
    }
    return 0;
}

namespace {

// Stops at len at the latest, so callers compare the result with len before reading the byte
// there.
ssize skip_ws(const char *p, ssize i, ssize len) {
    while (i < len && is_ws(p[i])) {
        i++;
    }
    return i;
}

ssize skip_tchars(const char *p, ssize i, ssize len) {
    while (i < len && is_tchar(static_cast<unsigned char>(p[i]))) {
        i++;
    }
    return i;
}

// qdtext / quoted-pair byte: HTAB, 0x20-0x7E, 0x80-0xFF.
bool is_qd_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

int is_field_value(const char *p, ssize len) {
    for (ssize i = 0; i < len; i++) {
        if (!is_field_value_byte(static_cast<unsigned char>(p[i]))) {
            return 0;
        }
    }
    return 1;
}

int lowercase_token(char *p, ssize len) {
    if (len <= 0) {
        return 0;
    }
    for (ssize i = 0; i < len; i++) {
        if (!is_tchar(static_cast<unsigned char>(p[i]))) {
            return 0;
        }
        // Folding follows the check byte by byte, which is why a refused name can be left partly
        // folded.
        p[i] = fold_ascii(p[i]);
    }
    return 1;
}

int is_token(const char *p, ssize len) {
    if (len <= 0) {
        return 0;
    }
    for (ssize i = 0; i < len; i++) {
        if (!is_tchar(static_cast<unsigned char>(p[i]))) {
            return 0;
        }
    }
    return 1;
}

int connection_lists(const char *value, ssize value_len, const char *name, ssize name_len) {
    return for_each_list_element(value, value_len, [&](const char *e, ssize n) {
        // These two are passed over before the name is compared, so asking for "keep-alive"
        // answers 0 even when the list contains it.
        if (n == 0 || equals_folded(e, n, kCloseToken) || equals_folded(e, n, kKeepAliveToken)) {
            return false;
        }
        return equals_folded(e, n, name, name_len);
    });
}

int list_has_token(const char *value, ssize value_len, const char *token, ssize token_len) {
    return for_each_list_element(value, value_len, [&](const char *e, ssize n) {
        return equals_folded(e, n, token, token_len);
    });
}

int is_protocol_list(const char *value, ssize len) {
    int protocols = 0;
    // The test answers true for a malformed element, so the walk stops at the first one and a
    // result of 1 means refusal.
    const int bad = for_each_list_element(value, len, [&](const char *e, ssize n) {
        if (n == 0) {
            return false;
        }
        const void *slash = std::memchr(e, '/', static_cast<std::size_t>(n));
        const ssize name_len = slash != nullptr ? static_cast<const char *>(slash) - e : n;
        // "websocket/13" splits into 9 and 2 bytes. "websocket/" fails on its empty version, and
        // "a/b/c" fails because the version "b/c" contains "/", which is no tchar.
        if (!is_token(e, name_len) ||
            (slash != nullptr && !is_token(e + name_len + 1, n - name_len - 1))) {
            return true;
        }
        protocols++;
        return false;
    });
    // A value such as ", ," has no bad element but names nothing, so it is refused as well.
    return !bad && protocols > 0;
}

int is_chunk_ext(const char *p, ssize len) {
    if (len <= 0) {
        return 1;
    }
    ssize i = 0;
    // Each pass reads one extension, beginning at its ";". Whitespace after a value is skipped
    // here and must lead to another ";", so ";a=b " is refused while ";a " is accepted below.
    while (true) {
        i = skip_ws(p, i, len);
        if (i == len || p[i] != ';') {
            return 0;
        }
        i = skip_ws(p, i + 1, len);
        if (i == len) {
            return 0;
        }
        const ssize name_end = skip_tchars(p, i, len);
        if (name_end == i) {
            return 0;
        }
        i = skip_ws(p, name_end, len);
        if (i == len) {
            return 1;  // a bare name, possibly followed by whitespace, ends the list
        }
        if (p[i] == ';') {
            // i stays on the ";", which the next pass expects to find.
            continue;
        }
        if (p[i] != '=') {
            return 0;
        }
        i = skip_ws(p, i + 1, len);
        if (i == len) {
            return 0;
        }
        if (p[i] == '"') {
            i++;
            while (true) {
                if (i == len) {
                    return 0;
                }
                const auto c = static_cast<unsigned char>(p[i]);
                if (c == '"') {
                    i++;
                    break;
                }
                if (c == '\\') {
                    // The escaped byte is consumed together with its backslash, so an escaped
                    // quote does not close the string. A backslash as the last byte has nothing to
                    // escape and is refused.
                    if (i + 1 == len || !is_qd_byte(static_cast<unsigned char>(p[i + 1]))) {
                        return 0;
                    }
                    i += 2;
                    continue;
                }
                if (!is_qd_byte(c)) {
                    return 0;
                }
                i++;
            }
        } else {
            const ssize value_end = skip_tchars(p, i, len);
            if (value_end == i) {
                return 0;
            }
            i = value_end;
        }
        if (i == len) {
            return 1;
        }
    }
}
