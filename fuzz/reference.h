// Reference models for the fuzz drivers, written straight from the grammar
// and the limits, independently of the code under test and as plainly as
// possible: where they disagree with it, one of the two is wrong.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// chunk-ext = 1*( BWS ";" BWS ext-name [ BWS "=" BWS ( token /
// quoted-string ) ] ), with trailing whitespace allowed only after a final
// bare name (RFC 9112 section 7.1.1).
namespace ref {

inline bool tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

inline bool text_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

struct Reader {
    const unsigned char *p;
    std::ptrdiff_t n;
    std::ptrdiff_t i = 0;

    bool at_end() const { return i >= n; }
    unsigned char peek() const { return p[i]; }
    void bws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) i++;
    }
    bool token() {
        const std::ptrdiff_t start = i;
        while (!at_end() && tchar(peek())) i++;
        return i > start;
    }
    bool quoted_string() {
        i++;  // the opening DQUOTE
        while (!at_end()) {
            const unsigned char c = peek();
            if (c == '"') {
                i++;
                return true;
            }
            if (c == '\\') {
                if (i + 1 >= n || !text_byte(p[i + 1])) return false;
                i += 2;
            } else if (text_byte(c)) {
                i++;
            } else {
                return false;
            }
        }
        return false;
    }
};

inline bool chunk_ext(const unsigned char *p, std::ptrdiff_t n) {
    if (n == 0) return true;
    Reader r{p, n};
    while (true) {
        r.bws();
        if (r.at_end() || r.peek() != ';') return false;
        r.i++;
        r.bws();
        if (!r.token()) return false;
        r.bws();
        if (r.at_end()) return true;  // bare final name, trailing BWS allowed
        if (r.peek() == ';') continue;
        if (r.peek() != '=') return false;
        r.i++;
        r.bws();
        if (r.at_end()) return false;
        if (r.peek() == '"') {
            if (!r.quoted_string()) return false;
        } else if (!r.token()) {
            return false;
        }
        if (r.at_end()) return true;  // no trailing BWS after a value
    }
}

}  // namespace ref

// ---- chunk-size and trailer lines -----------------------------------------
namespace ref {

enum class Line { kNeedMore, kTooLong, kMalformed, kOk };

struct ChunkLine {
    Line result;
    std::uint64_t size;
    std::ptrdiff_t line_len;
};

inline int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// chunk-size [ chunk-ext ] CRLF; the LF at most `max_lf` bytes after the line
// start; sizes up to 2^59 - 1 with any number of leading zeros; more than
// `wait` bytes without LF is too long.
inline ChunkLine chunk_line(const unsigned char *p, std::ptrdiff_t avail, std::ptrdiff_t max_lf,
                            std::ptrdiff_t wait) {
    std::ptrdiff_t lf = -1;
    for (std::ptrdiff_t i = 0; i < avail; i++) {
        if (p[i] == '\n') {
            lf = i;
            break;
        }
    }
    if (lf < 0) return {avail > wait ? Line::kTooLong : Line::kNeedMore, 0, 0};
    if (lf < 1 || lf > max_lf || p[lf - 1] != '\r') return {Line::kMalformed, 0, 0};
    const std::ptrdiff_t cr = lf - 1;
    std::ptrdiff_t i = 0;
    while (i < cr && p[i] == '0') i++;
    const std::ptrdiff_t zeros = i;
    std::ptrdiff_t significant = 0;
    std::uint64_t size = 0;
    while (i < cr && hex(p[i]) >= 0) {
        if (++significant > 15) return {Line::kMalformed, 0, 0};
        size = size * 16 + static_cast<std::uint64_t>(hex(p[i]));
        i++;
    }
    if (zeros + significant == 0) return {Line::kMalformed, 0, 0};
    if (size > 0x7FFFFFFFFFFFFFFull) return {Line::kMalformed, 0, 0};
    if (!chunk_ext(p + i, cr - i)) return {Line::kMalformed, 0, 0};
    return {Line::kOk, size, lf + 1};
}

enum class Trailer { kNeedMore, kTooLarge, kMalformed, kOverflow, kField, kEnd };

// One line of the trailer section, given the section's bytes so far and its
// limit (each line's CR LF counted, the final empty line included).
inline Trailer trailer_line(const unsigned char *p, std::ptrdiff_t avail, std::ptrdiff_t so_far,
                            std::ptrdiff_t limit, std::ptrdiff_t *line_len) {
    const void *lf = avail > 0 ? std::memchr(p, '\n', static_cast<std::size_t>(avail)) : nullptr;
    if (lf == nullptr) return so_far + avail > limit ? Trailer::kTooLarge : Trailer::kNeedMore;
    const std::ptrdiff_t at = static_cast<const unsigned char *>(lf) - p;
    if (at == 0 || p[at - 1] != '\r') return Trailer::kMalformed;
    if (so_far + at + 1 > limit) return Trailer::kOverflow;
    *line_len = at + 1;
    return at == 1 ? Trailer::kEnd : Trailer::kField;
}

}  // namespace ref
