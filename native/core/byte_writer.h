// The byte writers every composer of HTTP text shares (Python-free, no
// allocation): quoted-string escaping, decimal numbers, and a write cursor
// over storage reserved beforehand.
#pragma once
#include <cstring>
#include <string_view>

#include "core/ssize.h"

// Digits of the largest size, 9223372036854775807.
inline constexpr ssize kMaxDecimalDigits = 19;

// ---- quoted-string content (RFC 9110 section 5.6.4) ----------------------
// A backslash goes before every DQUOTE and every backslash; nothing else
// changes. A value of `len` bytes thus takes at most 2 * len escaped.

// Bytes of `p` that need a backslash.
ssize count_escapes(const char *p, ssize len);

// Size of a value of `len` bytes with `escapes` backslashes inserted, or -1
// when it would exceed the largest signed size.
ssize escaped_size(ssize len, ssize escapes);

// Sum of two sizes, or -1 when it would exceed the largest signed size (both
// must be 0 or more).
ssize add_sizes(ssize a, ssize b);

// write_escaped for a value that holds at least one byte to escape.
char *write_escaped_runs(char *dst, const char *p, ssize len);

// Writes `p` escaped at `dst` (room for its escaped size) and returns the
// end. Addresses and hosts almost never hold either byte: then one copy.
inline char *write_escaped(char *dst, const char *p, ssize len) {
    const auto n = static_cast<std::size_t>(len);
    if (std::memchr(p, '"', n) != nullptr || std::memchr(p, '\\', n) != nullptr) {
        return write_escaped_runs(dst, p, len);
    }
    std::memcpy(dst, p, n);
    return dst + len;
}

// Writes a value of 0 or more in decimal at `dst` (room for
// kMaxDecimalDigits) and returns the end: no sign, no leading zeros, "0" for 0.
inline char *write_decimal(char *dst, ssize value) {
    char digits[kMaxDecimalDigits];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *dst++ = digits[--count];
    }
    return dst;
}

// A write cursor over storage reserved beforehand. Nothing is checked: the
// caller's size pass bounds what is written.
struct ByteWriter {
    char *p;
    void put(const char *src, ssize n) {
        std::memcpy(p, src, static_cast<std::size_t>(n));
        p += n;
    }
    void put(std::string_view s) { put(s.data(), static_cast<ssize>(s.size())); }
    void put(char c) { *p++ = c; }
    void put_escaped(const char *src, ssize n) { p = write_escaped(p, src, n); }
    void put_decimal(ssize value) { p = write_decimal(p, value); }
};
