#include "http/syntax.h"

#include <cstring>
#include <string_view>

namespace {

constexpr bool is_trim(unsigned char c) { return c <= 0x20; }
constexpr bool is_ws(char c) { return c == ' ' || c == '\t'; }

// Calls `test(element, length)` for each trimmed comma-list element until it
// answers true. No quoted-string awareness: every "," separates.
template <typename Test>
int for_each_element(const char *value, ssize len, Test test) {
    if (len <= 0) {
        return 0;
    }
    ssize start = 0;
    while (true) {
        const void *comma = std::memchr(value + start, ',', static_cast<size_t>(len - start));
        const ssize end = comma != nullptr ? static_cast<const char *>(comma) - value : len;
        ssize a = start;
        ssize b = end;
        while (a < b && is_trim(static_cast<unsigned char>(value[a]))) {
            a++;
        }
        while (b > a && is_trim(static_cast<unsigned char>(value[b - 1]))) {
            b--;
        }
        if (test(value + a, b - a)) {
            return 1;
        }
        if (comma == nullptr || end + 1 >= len) {
            return 0;
        }
        start = end + 1;
    }
}

struct Managed {
    std::string_view names[2];
};

// Managed names by length 0..19.
constexpr Managed kManaged[20] = {
    {}, {}, {{"te"}}, {{"via"}}, {{"host"}}, {}, {}, {{"trailer", "upgrade"}}, {},
    {{"forwarded"}}, {{"connection", "keep-alive"}}, {}, {}, {}, {{"content-length"}},
    {{"x-forwarded-for"}}, {{"x-forwarded-host"}}, {{"transfer-encoding", "x-forwarded-proto"}},
    {{"proxy-authenticate"}}, {{"proxy-authorization"}},
};

// Per length, one bit per first byte (its low five bits) of the managed
// names: turns away nearly every client name before any compare.
struct FirstByteMasks {
    unsigned bits[20];
};

FirstByteMasks managed_first_bytes() {
    FirstByteMasks masks{};
    for (size_t len = 0; len < 20; len++) {
        for (size_t k = 0; k < 2; k++) {
            const std::string_view m = kManaged[len].names[k];
            if (!m.empty()) {
                masks.bits[len] |= 1U << (static_cast<unsigned char>(m[0]) & 31U);
            }
        }
    }
    return masks;
}

const FirstByteMasks kManagedFirst = managed_first_bytes();

// The compare behind the first-byte test, kept apart so that the common early
// return above saves no registers.
[[gnu::noinline]] int is_managed_name(const char *name, ssize len) {
    const std::string_view candidate(name, static_cast<size_t>(len));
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
[[gnu::noinline]] int is_managed_name_dashed(const char *name, ssize len) {
    // The usual spelling first: plain compares, and no second look at names
    // without an underscore.
    const std::string_view candidate(name, static_cast<size_t>(len));
    for (std::string_view m : kManaged[len].names) {
        if (!m.empty() && m == candidate) {
            return 1;
        }
    }
    if (candidate.find('_') == std::string_view::npos) {
        return 0;
    }
    for (std::string_view m : kManaged[len].names) {
        size_t i = 0;
        while (i < m.size() && (name[i] == m[i] || (name[i] == '_' && m[i] == '-'))) {
            i++;
        }
        if (!m.empty() && i == m.size()) {
            return 1;
        }
    }
    return 0;
}

// The length and first-byte test shared by both spellings. Every managed name
// starts with a letter, so the underscore reading does not change it.
bool may_be_managed(const char *name, ssize len) {
    return len >= 2 && len <= 19 &&
           (kManagedFirst.bits[len] >> (static_cast<unsigned char>(name[0]) & 31U) & 1U) != 0;
}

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

bool equals_folded(const char *p, ssize len, const char *lower, ssize lower_len) {
    if (len != lower_len) {
        return false;
    }
    for (ssize i = 0; i < len; i++) {
        if (fold_ascii(p[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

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

int is_managed_header(const char *name, ssize len) {
    if (!may_be_managed(name, len)) {
        return 0;
    }
    return is_managed_name(name, len);
}

int is_managed_request_field(const char *name, ssize len) {
    if (!may_be_managed(name, len)) {
        return 0;
    }
    return is_managed_name_dashed(name, len);
}

int connection_lists(const char *value, ssize value_len, const char *name, ssize name_len) {
    return for_each_element(value, value_len, [&](const char *e, ssize n) {
        if (n == 0 || equals_folded(e, n, "close", 5) || equals_folded(e, n, "keep-alive", 10)) {
            return false;
        }
        return equals_folded(e, n, name, name_len);
    });
}

int list_has_token(const char *value, ssize value_len, const char *token, ssize token_len) {
    return for_each_element(value, value_len, [&](const char *e, ssize n) {
        return equals_folded(e, n, token, token_len);
    });
}

int is_chunk_ext(const char *p, ssize len) {
    if (len <= 0) {
        return 1;
    }
    ssize i = 0;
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
