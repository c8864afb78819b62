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

// ---- request heads ----------------------------------------------------------
namespace ref {

enum class Verdict { kOk, k400, k431, k501, k501Incremental };

inline bool field_value_byte(unsigned char c) { return text_byte(c); }

inline bool folds_to(const unsigned char *p, std::ptrdiff_t n, const char *lower) {
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(std::strlen(lower));
    if (n != m) return false;
    for (std::ptrdiff_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

// The decision on one complete request head d[pos, head_end] (head_end = the
// CR of the final CR LF CR LF), in the order of the rules: request line, each
// field line in turn (its own rules before the line count), then the
// head-level checks. `incremental` judges an Incremental value.
template <typename Incremental>
Verdict request_head(const unsigned char *d, std::ptrdiff_t pos, std::ptrdiff_t head_end,
                     Incremental incremental) {
    std::ptrdiff_t cr = pos;
    while (d[cr] != '\r') cr++;  // head_end is a CR: stops there at the latest
    // method SP
    std::ptrdiff_t i = pos;
    while (i < cr && tchar(d[i])) i++;
    if (i == pos || i == cr || d[i] != ' ') return Verdict::k400;
    i++;
    if (i == cr || d[i] != '/') return Verdict::k400;
    while (i < cr && d[i] > 0x20 && d[i] != 0x7F && d[i] != '#') i++;
    if (i == cr || d[i] != ' ') return Verdict::k400;
    i++;
    if (cr - i != 8) return Verdict::k400;
    bool http10;
    if (std::memcmp(d + i, "HTTP/1.1", 8) == 0) {
        http10 = false;
    } else if (std::memcmp(d + i, "HTTP/1.0", 8) == 0) {
        http10 = true;
    } else {
        return Verdict::k400;
    }
    if (d[cr + 1] != '\n') return Verdict::k400;

    int lines = 0, connections = 0, hosts = 0, lengths = 0, codings = 0, incrementals = 0;
    bool incremental_true = false;
    long long length = -1;
    for (std::ptrdiff_t line = cr + 2; line < head_end;) {
        std::ptrdiff_t end = line;
        while (d[end] != '\r') end++;
        if (d[end + 1] != '\n') return Verdict::k400;
        if (d[line] == ' ' || d[line] == '\t') return Verdict::k400;
        std::ptrdiff_t colon = line;
        while (colon < end && d[colon] != ':') colon++;
        if (colon == end || colon == line) return Verdict::k400;
        for (std::ptrdiff_t k = line; k < colon; k++) {
            if (!tchar(d[k])) return Verdict::k400;
        }
        std::ptrdiff_t v = colon + 1, e = end;
        while (v < e && (d[v] == ' ' || d[v] == '\t')) v++;
        while (e > v && (d[e - 1] == ' ' || d[e - 1] == '\t')) e--;
        for (std::ptrdiff_t k = v; k < e; k++) {
            if (!field_value_byte(d[k])) return Verdict::k400;
        }
        const unsigned char *name = d + line;
        const std::ptrdiff_t name_len = colon - line;
        if (folds_to(name, name_len, "host")) {
            hosts++;
        } else if (folds_to(name, name_len, "connection")) {
            if (connections == 128) return Verdict::k431;
            connections++;
        } else if (folds_to(name, name_len, "content-length")) {
            if (e - v < 1 || e - v > 18) return Verdict::k400;
            long long n = 0;
            for (std::ptrdiff_t k = v; k < e; k++) {
                if (d[k] < '0' || d[k] > '9') return Verdict::k400;
                n = n * 10 + (d[k] - '0');
            }
            if (length >= 0 && n != length) return Verdict::k400;
            length = n;
            lengths++;
        } else if (folds_to(name, name_len, "transfer-encoding")) {
            if (!folds_to(d + v, e - v, "chunked")) return Verdict::k501;
            codings++;
        } else if (folds_to(name, name_len, "incremental")) {
            incrementals++;
            incremental_true = incremental(d + v, e - v);
        }
        if (lines == 128) return Verdict::k431;
        lines++;
        line = end + 2;
    }
    if (hosts > 1 || (!http10 && hosts == 0)) return Verdict::k400;
    if (lengths > 1) return Verdict::k400;
    if (codings > 0 && lengths > 0) return Verdict::k400;
    if (incrementals == 1 && incremental_true) return Verdict::k501Incremental;
    return Verdict::kOk;
}

}  // namespace ref
