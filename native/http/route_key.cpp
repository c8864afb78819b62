#include "http/route_key.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace {

bool is_decimal_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
    return is_decimal_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// unreserved / sub-delims (RFC 3986 section 2.2, 2.3): the bytes a reg-name
// holds besides its %XX.
struct RegNameBytes {
    bool in[256];
    constexpr RegNameBytes() : in() {
        for (unsigned c = 0; c < 256; c++) {
            in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }
        for (unsigned char c : "-._~!$&'()*+,;=") {
            in[c] = c != 0;
        }
    }
};
inline constexpr RegNameBytes kRegName{};

// Whether one of the eight bytes at p is ".", "%" or "?" (a byte equal to
// b leaves its high bit set in (x - 0x01..) & ~x, x = the word XOR b..b).
bool has_path_mark(const char *p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    const auto equal = [&](unsigned char b) {
        const std::uint64_t x = w ^ (kOnes * b);
        return (x - kOnes) & ~x & kHighs;
    };
    return (equal('.') | equal('%') | equal('?')) != 0;
}

bool is_unreserved_or_sub_delim(unsigned char c) { return kRegName.in[c]; }

// *( unreserved / pct-encoded / sub-delims ) up to the first byte of none
// of them: its offset, or -1 for a bad %XX.
ssize reg_name_end(const unsigned char *p, ssize len) {
    ssize i = 0;
    for (;;) {
        while (i < len && kRegName.in[p[i]]) {
            i++;
        }
        if (i == len || p[i] != '%') {
            return i;
        }
        if (i + 2 >= len || !is_hex(p[i + 1]) || !is_hex(p[i + 2])) {
            return -1;
        }
        i += 3;
    }
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipv_future(const unsigned char *p, ssize len) {
    if (len < 4 || (p[0] | 0x20) != 'v') {
        return false;
    }
    ssize i = 1;
    while (i < len && is_hex(p[i])) {
        i++;
    }
    if (i == 1 || i >= len - 1 || p[i] != '.') {
        return false;
    }
    for (i++; i < len; i++) {
        if (p[i] != ':' && !is_unreserved_or_sub_delim(p[i])) {
            return false;
        }
    }
    return true;
}

// IPv6address as the C library reads it (RFC 4291 section 2.2 text forms,
// which RFC 3986 section 3.2.2 writes as a grammar); no zone ID.
bool is_ipv6_address(const unsigned char *p, ssize len) {
    char text[INET6_ADDRSTRLEN];
    if (len <= 0 || len >= static_cast<ssize>(sizeof text)) {
        return false;
    }
    // Only these bytes are read by the library: a NUL would end its text
    // early ("::" followed by anything).
    for (ssize i = 0; i < len; i++) {
        if (!is_hex(p[i]) && p[i] != ':' && p[i] != '.') {
            return false;
        }
    }
    std::memcpy(text, p, static_cast<size_t>(len));
    text[len] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, text, address) == 1;
}

bool is_port(const unsigned char *p, ssize len) {
    for (ssize i = 0; i < len; i++) {
        if (!is_decimal_digit(p[i])) {
            return false;
        }
    }
    return true;
}

// "%2E" or "%2e" at p[i] within len.
bool is_encoded_dot(const char *p, ssize i, ssize len) {
    return p[i] == '%' && i + 2 < len && p[i + 1] == '2' && (p[i + 2] | 0x20) == 'e';
}

// The "." at target[i] starts a segment that is "." or ".." (it follows a
// "/" and the segment ends right there or one byte later).
bool starts_dot_segment(const char *target, ssize i, ssize len) {
    const auto ends = [&](ssize k) { return k == len || target[k] == '/' || target[k] == '?'; };
    return i > 0 && target[i - 1] == '/' && (ends(i + 1) || (target[i + 1] == '.' && ends(i + 2)));
}

}  // namespace

ssize route_host_len(const char *host, ssize len) {
    if (len <= 0) {
        return 0;  // no host, or an empty one
    }
    const auto *p = reinterpret_cast<const unsigned char *>(host);
    ssize name_end = 0;
    ssize name_len = 0;
    if (p[0] == '[') {
        const void *close = std::memchr(p, ']', static_cast<size_t>(len));
        if (close == nullptr) {
            return -1;
        }
        name_end = static_cast<const unsigned char *>(close) - p + 1;
        const unsigned char *inside = p + 1;
        const ssize inside_len = name_end - 2;
        if (!is_ipv6_address(inside, inside_len) && !is_ipv_future(inside, inside_len)) {
            return -1;
        }
        name_len = name_end;
    } else {
        name_end = reg_name_end(p, len);
        if (name_end < 0) {
            return -1;
        }
        name_len = name_end > 0 && p[name_end - 1] == '.' ? name_end - 1 : name_end;
    }
    if (name_end == len) {
        return name_len;
    }
    return p[name_end] == ':' && is_port(p + name_end + 1, len - name_end - 1) ? name_len : -1;
}

PathForm route_path_form(const char *target, ssize len, ssize *path_len) {
    // Most paths hold a "." only inside a name ("/app.js") and no "%" at
    // all: eight bytes at a time are skipped while none of them is a ".",
    // "%" or "?", and only the bytes of a word that holds one are looked at.
    ssize i = 0;
    while (i < len) {
        if (i + 8 <= len && !has_path_mark(target + i)) {
            i += 8;
            continue;
        }
        for (const ssize stop = i + 8 < len ? i + 8 : len; i < stop; i++) {
            const char c = target[i];
            if (c == '?') {
                *path_len = i;
                return PathForm::kAsIs;
            }
            if ((c == '.' && starts_dot_segment(target, i, len)) ||
                (c == '%' && is_encoded_dot(target, i, len))) {
                const void *query = std::memchr(target + i, '?', static_cast<size_t>(len - i));
                *path_len = query != nullptr ? static_cast<const char *>(query) - target : len;
                return PathForm::kRewrite;
            }
        }
    }
    *path_len = len;
    return PathForm::kAsIs;
}

ssize remove_dot_segments(const char *path, ssize len, char *out) {
    // Each input segment is written to out as "/" and its bytes (%2E as
    // "."); a "." segment is then taken back, a ".." one takes back the
    // segment before it too. out never runs ahead of the input read.
    ssize o = 0;
    bool dir = false;  // the last segment was a dot-segment: the path ends in "/"
    ssize i = 0;
    while (i < len) {
        ssize k = o;
        out[k++] = '/';
        ssize j = i + 1;
        while (j < len && path[j] != '/') {
            if (is_encoded_dot(path, j, len)) {
                out[k++] = '.';
                j += 3;
            } else {
                out[k++] = path[j++];
            }
        }
        const char *segment = out + o + 1;
        const ssize segment_len = k - o - 1;
        if (segment_len == 1 && segment[0] == '.') {
            dir = true;
        } else if (segment_len == 2 && segment[0] == '.' && segment[1] == '.') {
            if (o == 0) {
                return -1;  // above the root
            }
            do {
                o--;
            } while (out[o] != '/');
            dir = true;
        } else {
            o = k;
            dir = false;
        }
        i = j;
    }
    if (dir || o == 0) {
        out[o++] = '/';
    }
    return o;
}
