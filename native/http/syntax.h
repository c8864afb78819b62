// Byte-level predicates of HTTP/1.1 field syntax (RFC 9110 section 5),
// shared by every parser of the proxy so that both sides and the interpreter
// path accept exactly the same bytes. Python-free; answers are 1 or 0, no
// allocation, no errors.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ssize.h"

// Field names the proxy acts on, lowercase. The managed ones are the set
// is_managed_header answers for.
inline constexpr std::string_view kTeName = "te";
inline constexpr std::string_view kViaName = "via";
inline constexpr std::string_view kHostName = "host";
inline constexpr std::string_view kExpectName = "expect";
inline constexpr std::string_view kTrailerName = "trailer";
inline constexpr std::string_view kUpgradeName = "upgrade";
inline constexpr std::string_view kHttp2SettingsName = "http2-settings";
inline constexpr std::string_view kForwardedName = "forwarded";
inline constexpr std::string_view kConnectionName = "connection";
inline constexpr std::string_view kKeepAliveName = "keep-alive";
inline constexpr std::string_view kIncrementalName = "incremental";
inline constexpr std::string_view kContentLengthName = "content-length";
inline constexpr std::string_view kXForwardedForName = "x-forwarded-for";
inline constexpr std::string_view kXForwardedHostName = "x-forwarded-host";
inline constexpr std::string_view kTransferEncodingName = "transfer-encoding";
inline constexpr std::string_view kXForwardedProtoName = "x-forwarded-proto";
inline constexpr std::string_view kProxyAuthenticateName = "proxy-authenticate";
inline constexpr std::string_view kProxyAuthorizationName = "proxy-authorization";

// List elements the proxy acts on, lowercase: Connection options and the one
// transfer coding it understands.
inline constexpr std::string_view kCloseToken = "close";
inline constexpr std::string_view kKeepAliveToken = "keep-alive";
inline constexpr std::string_view kChunkedToken = "chunked";
inline constexpr std::string_view kUpgradeToken = "upgrade";

namespace syntax_detail {

// Bit 0: tchar. Bit 1: field-value byte.
constexpr std::uint8_t kTchar = 1;
constexpr std::uint8_t kFieldValue = 2;

constexpr std::uint8_t classify(unsigned c) {
    std::uint8_t bits = 0;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool punct = false;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) {
        punct = punct || c == static_cast<unsigned char>(*p);
    }
    if (alnum || punct) {
        bits |= kTchar;
    }
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) {
        bits |= kFieldValue;
    }
    return bits;
}

struct ByteClasses {
    std::uint8_t bits[256];
    constexpr ByteClasses() : bits() {
        for (unsigned c = 0; c < 256; c++) {
            bits[c] = classify(c);
        }
    }
};

inline constexpr ByteClasses kClasses{};

// Managed names are looked up by length, 0 to that of the longest.
inline constexpr std::size_t kManagedLengths = kProxyAuthorizationName.size() + 1;

// Per length, one bit per first byte (its low five bits) of the managed
// names: turns away nearly every field name before any compare.
struct FirstByteMasks {
    unsigned bits[kManagedLengths];
};
extern const FirstByteMasks kManagedFirst;

// The length and first-byte test shared by both spellings. Every managed name
// starts with a letter, so the underscore reading does not change it. Inline,
// so that the common refusal costs no call.
inline bool may_be_managed(const char *name, ssize len) {
    return len >= static_cast<ssize>(kTeName.size()) && len < static_cast<ssize>(kManagedLengths) &&
           (kManagedFirst.bits[len] >> (static_cast<unsigned char>(name[0]) & 31U) & 1U) != 0;
}

// The compares behind the first-byte test, out of line.
int is_managed_name(const char *name, ssize len);
int is_managed_name_dashed(const char *name, ssize len);

}  // namespace syntax_detail

// tchar: digits, letters and "!#$%&'*+-.^_`|~".
inline int is_tchar(unsigned char c) {
    return syntax_detail::kClasses.bits[c] & syntax_detail::kTchar;
}

// field-value byte: HTAB, 0x20-0x7E, 0x80-0xFF.
inline int is_field_value_byte(unsigned char c) {
    return (syntax_detail::kClasses.bits[c] & syntax_detail::kFieldValue) >> 1;
}

inline char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// True when the bytes equal the lowercase `lower` with A-Z folded to a-z.
inline bool equals_folded(const char *p, ssize len, const char *lower, ssize lower_len) {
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
inline bool equals_folded(const char *p, ssize len, std::string_view lower) {
    return equals_folded(p, len, lower.data(), static_cast<ssize>(lower.size()));
}

// True when the bytes are exactly `name` (no folding: names are lowercased
// where they are parsed).
inline bool name_equals(const char *p, ssize len, std::string_view name) {
    return static_cast<std::size_t>(len) == name.size() &&
           std::memcmp(p, name.data(), name.size()) == 0;
}

// 1 if every byte is a field-value byte (also for len <= 0).
int is_field_value(const char *p, ssize len);

// 1 if the bytes are a non-empty token; folds A-Z to a-z in place. On 0 the
// bytes before the offending one may already be folded.
int lowercase_token(char *p, ssize len);

// 1 if the bytes are a non-empty token; reads only (for names that belong to
// someone else and must not be folded).
int is_token(const char *p, ssize len);

// 1 if the (lowercase) bytes are exactly one of the 15 names the proxy
// manages itself (host, connection, via, forwarded, ...).
inline int is_managed_header(const char *name, ssize len) {
    return syntax_detail::may_be_managed(name, len) ? syntax_detail::is_managed_name(name, len) : 0;
}

// is_managed_header with every "_" of the name read as "-": the test for
// request fields, which CGI-style origins see under one variable for both
// spellings (x_forwarded_for, content_length, proxy_authorization ...).
inline int is_managed_request_field(const char *name, ssize len) {
    return syntax_detail::may_be_managed(name, len)
               ? syntax_detail::is_managed_name_dashed(name, len)
               : 0;
}

// Calls `test(element, length)` for each element of a comma list until it
// answers true; 1 then, else 0 (also for an empty value). No quoted-string
// awareness: every "," separates. Each element is trimmed of bytes 0x00-0x20
// at both ends (an element of only such bytes becomes empty); a "," at the
// very end adds no element.
template <typename Test>
int for_each_list_element(const char *value, ssize len, Test test) {
    if (len <= 0) {
        return 0;
    }
    const auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    ssize start = 0;
    while (true) {
        const void *comma = std::memchr(value + start, ',', static_cast<std::size_t>(len - start));
        const ssize end = comma != nullptr ? static_cast<const char *>(comma) - value : len;
        ssize a = start;
        ssize b = end;
        while (a < b && is_trim(value[a])) {
            a++;
        }
        while (b > a && is_trim(value[b - 1])) {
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

// 1 if the comma list `value` names the lowercase field `name`, ignoring the
// elements "close" and "keep-alive" (RFC 9110 section 7.6.1).
int connection_lists(const char *value, ssize value_len, const char *name, ssize name_len);

// 1 if some element of the comma list equals the lowercase `token`,
// case-insensitively.
int list_has_token(const char *value, ssize value_len, const char *token, ssize token_len);
inline int list_has_token(const char *value, ssize value_len, std::string_view token) {
    return list_has_token(value, value_len, token.data(), static_cast<ssize>(token.size()));
}

// 1 if the value is an Upgrade protocol list (RFC 9110 section 7.8): one or
// more elements protocol-name ["/" protocol-version], each part a token;
// empty elements between them are allowed.
int is_protocol_list(const char *value, ssize len);

// 1 if the bytes are empty or a well-formed chunk-ext list (RFC 9112
// section 7.1.1), allowing whitespace only after a final bare name.
int is_chunk_ext(const char *p, ssize len);
