// Reference models for the fuzz drivers, written straight from the grammar
// and the limits, independently of the code under test and as plainly as
// possible: where they disagree with it, one of the two is wrong.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

inline bool text_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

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
    std::ptrdiff_t ext = 0;  // bytes between the last hex digit and the CR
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
    return {Line::kOk, size, lf + 1, cr - i};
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

// ---- response heads ---------------------------------------------------------
namespace ref {

struct Response {
    bool malformed;
    int status;
    int body;  // 1 next head, 2 length, 3 chunked, 7 until close, 8 none
    long long remaining;
    bool close_after, chunked, client_close, relay;
    std::string out;  // the head the client receives
};

inline std::string lower(const unsigned char *p, std::ptrdiff_t n) {
    std::string s(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n));
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// The elements of a comma-list value, trimmed of bytes 0x00-0x20 and folded.
inline std::vector<std::string> list_elements(const std::string &value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::size_t a = start, b = end;
        while (a < b && static_cast<unsigned char>(value[a]) <= 0x20) a++;
        while (b > a && static_cast<unsigned char>(value[b - 1]) <= 0x20) b--;
        std::string e = value.substr(a, b - a);
        for (char &c : e) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        out.push_back(e);
        if (end == value.size()) break;
        start = end + 1;
    }
    return out;
}

// Whether a comma-list value has an element equal to `token`.
inline bool lists_token(const std::string &value, const char *token) {
    for (const std::string &e : list_elements(value)) {
        if (e == token) return true;
    }
    return false;
}

// Comma-list element test of Connection values: "close" and "keep-alive"
// name no field.
inline bool lists(const std::string &value, const std::string &name, bool want_close) {
    if (want_close) return lists_token(value, "close");
    for (const std::string &e : list_elements(value)) {
        if (!e.empty() && e != "close" && e != "keep-alive" && e == name) return true;
    }
    return false;
}

// One complete response head d[pos, end] (end = the CR of its CR LF CR LF).
inline Response response_head(const unsigned char *d, std::ptrdiff_t pos, std::ptrdiff_t end,
                              int *interim, bool is_head, bool http10, bool client_close) {
    Response r{};
    r.malformed = true;
    std::ptrdiff_t cr = pos;
    while (d[cr] != '\r') cr++;
    if (d[cr + 1] != '\n') return r;
    std::ptrdiff_t sp = pos;
    while (sp < cr && d[sp] != ' ') sp++;
    if (sp == cr || cr - sp - 1 < 3) return r;
    int status = 0;
    for (int k = 1; k <= 3; k++) {
        if (d[sp + k] < '0' || d[sp + k] > '9') return r;
        status = status * 10 + (d[sp + k] - '0');
    }
    if (status < 100 || status == 101) return r;
    for (std::ptrdiff_t k = sp + 4; k < cr; k++) {
        if (!text_byte(d[k])) return r;
    }
    if (status < 200 && ++*interim > 16) return r;

    struct F {
        std::string name, value;
    };
    std::vector<F> fields;
    long long length = -1;
    int framing = 0, connections = 0;
    bool chunked = false, close = false, keep_alive = false;
    std::vector<std::string> connection_values;
    for (std::ptrdiff_t line = cr + 2; line < end;) {
        std::ptrdiff_t lcr = line;
        while (d[lcr] != '\r') lcr++;
        if (d[lcr + 1] != '\n') return r;
        std::ptrdiff_t colon = line;
        while (colon < lcr && d[colon] != ':') colon++;
        if (colon == lcr || colon == line) return r;
        for (std::ptrdiff_t k = line; k < colon; k++) {
            if (!tchar(d[k])) return r;
        }
        std::ptrdiff_t v = colon + 1, e = lcr;
        while (v < e && (d[v] == ' ' || d[v] == '\t')) v++;
        while (e > v && (d[e - 1] == ' ' || d[e - 1] == '\t')) e--;
        for (std::ptrdiff_t k = v; k < e; k++) {
            if (!text_byte(d[k])) return r;
        }
        F f{lower(d + line, colon - line),
            std::string(reinterpret_cast<const char *>(d + v), static_cast<std::size_t>(e - v))};
        if (f.name == "content-length") {
            if (f.value.empty() || f.value.size() > 18) return r;
            length = 0;
            for (char c : f.value) {
                if (c < '0' || c > '9') return r;
                length = length * 10 + (c - '0');
            }
            framing++;
        } else if (f.name == "transfer-encoding") {
            if (lower(reinterpret_cast<const unsigned char *>(f.value.data()),
                      static_cast<std::ptrdiff_t>(f.value.size())) != "chunked") {
                return r;
            }
            chunked = true;
            framing++;
        } else if (f.name == "connection") {
            if (++connections > 128) return r;
            connection_values.push_back(f.value);
            close = close || lists(f.value, "", true);
            keep_alive = keep_alive || lists_token(f.value, "keep-alive");
        }
        fields.push_back(f);
        line = lcr + 2;
    }
    if (framing > 1) return r;
    // An HTTP/1.0 origin closes after its response unless it said keep-alive.
    if (sp - pos == 8 && std::memcmp(d + pos, "HTTP/1.0", 8) == 0 && !keep_alive) close = true;

    r.malformed = false;
    r.status = status;
    r.close_after = close;
    r.client_close = client_close;
    if (status < 200) {
        r.body = 1;
    } else if (status == 204 || status == 304 || is_head) {
        r.body = 8;
    } else if (chunked) {
        r.body = 3;
        if (http10) {
            r.client_close = true;
        } else {
            r.chunked = true;
        }
    } else if (length > 0) {
        r.body = 2;
        r.remaining = length;
    } else if (length == 0) {
        r.body = 8;
    } else {
        r.body = 7;
        r.close_after = true;
        r.client_close = true;
    }
    r.relay = !(status < 200 && http10);

    static const char *const kDropped[] = {"te",
                                           "via",
                                           "trailer",
                                           "upgrade",
                                           "forwarded",
                                           "connection",
                                           "keep-alive",
                                           "x-forwarded-for",
                                           "x-forwarded-host",
                                           "transfer-encoding",
                                           "x-forwarded-proto",
                                           "proxy-authenticate",
                                           "proxy-authorization"};
    r.out = "HTTP/1.1 " +
            std::string(reinterpret_cast<const char *>(d + sp + 1),
                        static_cast<std::size_t>(cr - sp - 1)) +
            "\r\n";
    for (const F &f : fields) {
        bool drop = false;
        for (const char *m : kDropped) drop = drop || f.name == m;
        for (const std::string &c : connection_values) drop = drop || lists(c, f.name, false);
        if (!drop) r.out += f.name + ": " + f.value + "\r\n";
    }
    if (r.chunked) r.out += "transfer-encoding: chunked\r\n";
    if (r.client_close) r.out += "connection: close\r\n";
    r.out += "\r\n";
    return r;
}

}  // namespace ref

// ---- message bodies -----------------------------------------------------------
namespace ref {

struct BodyLimits {
    std::ptrdiff_t max_lf, wait;   // chunk-size line: farthest LF, bytes without LF
    std::ptrdiff_t max_chunks;     // non-empty chunks, -1 none
    std::ptrdiff_t max_data;       // sum of chunk sizes, -1 none
    std::ptrdiff_t trailer_bytes;  // trailer section, every line through its LF
    std::ptrdiff_t trailer_lines;  // non-empty trailer lines, -1 none
};

enum class BodyEnd { kNeedMore, kDone, kError };
enum class BodyFault {
    kNone,
    kLineTooLong,
    kLineMalformed,
    kTooManyChunks,
    kDataTooLarge,
    kChunkEnd,
    kTrailerTooLarge,
    kTrailerMalformed,
    kTrailerOverflow,
    kTooManyTrailerLines,
};

struct Body {
    BodyEnd end;
    BodyFault fault;
    std::ptrdiff_t consumed;  // where the body ended, the error lies, or what is waiting starts
    std::ptrdiff_t
        line_len;  // the refused line of kTooManyChunks, kDataTooLarge, kTooManyTrailerLines
    std::string data;
};

// The body in p[0, n) as a receiver sees it when the bytes arrive in pieces
// ending at `cuts` (increasing, the last one n). Framing 0 is a known
// `length`, 1 chunked (RFC 9112 section 7.1), 2 until the peer closes.
// The pieces matter only to lines that grow past a limit before their LF
// arrives: such a line is refused as soon as some piece leaves it there.
inline Body body(int framing, std::uint64_t length, const unsigned char *p, std::ptrdiff_t n,
                 const std::vector<std::ptrdiff_t> &cuts, const BodyLimits &lim) {
    Body r{BodyEnd::kNeedMore, BodyFault::kNone, 0, 0, {}};
    auto bytes = [&](std::ptrdiff_t from, std::ptrdiff_t count) {
        r.data.append(reinterpret_cast<const char *>(p + from), static_cast<std::size_t>(count));
    };
    auto fail = [&](BodyFault fault, std::ptrdiff_t at) {
        r.end = BodyEnd::kError;
        r.fault = fault;
        r.consumed = at;
        return r;
    };
    auto lf_from = [&](std::ptrdiff_t s) {
        for (std::ptrdiff_t i = s; i < n; i++) {
            if (p[i] == '\n') return i;
        }
        return std::ptrdiff_t{-1};
    };
    // Some piece ends after the line start and before its LF (LF at e, or
    // none: e = -1) with `over(bytes of the line at hand)` true.
    auto some_piece = [&](std::ptrdiff_t s, std::ptrdiff_t e, auto over) {
        for (std::ptrdiff_t c : cuts) {
            if (c >= s && (e < 0 || c <= e) && over(c - s)) return true;
        }
        return false;
    };
    if (framing == 0) {
        const std::ptrdiff_t take =
            static_cast<std::uint64_t>(n) < length ? n : static_cast<std::ptrdiff_t>(length);
        bytes(0, take);
        r.consumed = take;
        r.end = static_cast<std::uint64_t>(take) == length ? BodyEnd::kDone : BodyEnd::kNeedMore;
        return r;
    }
    if (framing == 2) {
        bytes(0, n);
        r.consumed = n;
        return r;
    }
    std::ptrdiff_t pos = 0, chunks = 0;
    std::ptrdiff_t counted = 0;  // chunk sizes, extensions and trailer lines, against max_data
    while (true) {
        const std::ptrdiff_t e = lf_from(pos);
        if (some_piece(pos, e, [&](std::ptrdiff_t k) { return k > lim.wait; })) {
            return fail(BodyFault::kLineTooLong, pos);
        }
        if (e < 0) {
            r.consumed = pos;
            return r;
        }
        const ChunkLine line = chunk_line(p + pos, e + 1 - pos, lim.max_lf, lim.wait);
        if (line.result != Line::kOk) return fail(BodyFault::kLineMalformed, pos);
        r.line_len = line.line_len;
        if (line.size > 0 && lim.max_chunks >= 0 && chunks == lim.max_chunks) {
            return fail(BodyFault::kTooManyChunks, pos);
        }
        // Chunk extensions count against max_data beside the sizes (the last
        // chunk's extensions too), so a body cannot be made of framing.
        if (lim.max_data >= 0 &&
            (line.ext > lim.max_data - counted ||
             line.size > static_cast<std::uint64_t>(lim.max_data - counted - line.ext))) {
            return fail(BodyFault::kDataTooLarge, pos);
        }
        r.line_len = 0;
        counted += line.ext;
        pos += line.line_len;
        if (line.size == 0) break;
        chunks++;
        counted += static_cast<std::ptrdiff_t>(line.size);
        if (static_cast<std::uint64_t>(n - pos) < line.size) {
            bytes(pos, n - pos);
            r.consumed = n;
            return r;
        }
        const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(line.size);
        bytes(pos, size);
        pos += size;
        if (n - pos < 2) {
            r.consumed = pos;
            return r;
        }
        if (p[pos] != '\r' || p[pos + 1] != '\n') return fail(BodyFault::kChunkEnd, pos);
        pos += 2;
    }
    std::ptrdiff_t so_far = 0, lines = 0;
    while (true) {
        const std::ptrdiff_t e = lf_from(pos);
        if (some_piece(pos, e, [&](std::ptrdiff_t k) { return so_far + k > lim.trailer_bytes; })) {
            return fail(BodyFault::kTrailerTooLarge, pos);
        }
        if (e < 0) {
            r.consumed = pos;
            return r;
        }
        std::ptrdiff_t len = 0;
        switch (trailer_line(p + pos, e + 1 - pos, so_far, lim.trailer_bytes, &len)) {
        case Trailer::kMalformed: return fail(BodyFault::kTrailerMalformed, pos);
        case Trailer::kOverflow: return fail(BodyFault::kTrailerOverflow, pos);
        case Trailer::kEnd:
            r.end = BodyEnd::kDone;
            r.consumed = pos + len;
            return r;
        default: break;
        }
        if (lim.trailer_lines >= 0 && lines == lim.trailer_lines) {
            r.line_len = len;
            return fail(BodyFault::kTooManyTrailerLines, pos);
        }
        if (lim.max_data >= 0 && len > lim.max_data - counted) {
            r.line_len = len;
            return fail(BodyFault::kDataTooLarge, pos);
        }
        counted += len;
        lines++;
        so_far += len;
        pos += len;
    }
}

}  // namespace ref
