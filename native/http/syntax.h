// Byte-level predicates of HTTP/1.1 field syntax (RFC 9110 section 5),
// shared by every parser of the proxy so that both sides and the interpreter
// path accept exactly the same bytes. Python-free; answers are 1 or 0, no
// allocation, no errors.
#pragma once
#include <cstdint>

#include "core/ssize.h"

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
bool equals_folded(const char *p, ssize len, const char *lower, ssize lower_len);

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
int is_managed_header(const char *name, ssize len);

// is_managed_header with every "_" of the name read as "-": the test for
// request fields, which CGI-style origins see under one variable for both
// spellings (x_forwarded_for, content_length, proxy_authorization ...).
int is_managed_request_field(const char *name, ssize len);

// 1 if the comma list `value` names the lowercase field `name`, ignoring the
// elements "close" and "keep-alive" (RFC 9110 section 7.6.1).
int connection_lists(const char *value, ssize value_len, const char *name, ssize name_len);

// 1 if some element of the comma list equals the lowercase `token`,
// case-insensitively.
int list_has_token(const char *value, ssize value_len, const char *token, ssize token_len);

// 1 if the bytes are empty or a well-formed chunk-ext list (RFC 9112
// section 7.1.1), allowing whitespace only after a final bare name.
int is_chunk_ext(const char *p, ssize len);
