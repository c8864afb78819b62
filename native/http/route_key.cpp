#include "http/route_key.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// unreserved / sub-delims (RFC 3986 section 2.2, 2.3).
bool is_unreserved_or_sub_delim(unsigned char c) {
    if (is_alpha(c) || is_digit(c)) {
        return true;
    }
    switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(const unsigned char *p, ssize len) {
    for (ssize i = 0; i < len; i++) {
        if (p[i] == '%') {
            if (i + 2 >= len || !is_hex(p[i + 1]) || !is_hex(p[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!is_unreserved_or_sub_delim(p[i])) {
            return false;
        }
    }
    return true;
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
    std::memcpy(text, p, static_cast<size_t>(len));
    text[len] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, text, address) == 1;
}

bool is_port(const unsigned char *p, ssize len) {
    for (ssize i = 0; i < len; i++) {
        if (!is_digit(p[i])) {
            return false;
        }
    }
    return true;
}

// "%2E" or "%2e" at p[i] within len.
bool is_encoded_dot(const char *p, ssize i, ssize len) {
    return p[i] == '%' && i + 2 < len && p[i + 1] == '2' && (p[i + 2] | 0x20) == 'e';
}

}  // namespace

bool host_is_valid(const char *host, ssize len) {
    if (len <= 0) {
        return true;  // no host, or an empty one
    }
    const auto *p = reinterpret_cast<const unsigned char *>(host);
    ssize name_end = 0;
    if (p[0] == '[') {
        const void *close = std::memchr(p, ']', static_cast<size_t>(len));
        if (close == nullptr) {
            return false;
        }
        name_end = static_cast<const unsigned char *>(close) - p + 1;
        const unsigned char *inside = p + 1;
        const ssize inside_len = name_end - 2;
        if (!is_ipv6_address(inside, inside_len) && !is_ipv_future(inside, inside_len)) {
            return false;
        }
    } else {
        const void *colon = std::memchr(p, ':', static_cast<size_t>(len));
        name_end = colon != nullptr ? static_cast<const unsigned char *>(colon) - p : len;
        if (!is_reg_name(p, name_end)) {
            return false;
        }
    }
    if (name_end == len) {
        return true;
    }
    return p[name_end] == ':' && is_port(p + name_end + 1, len - name_end - 1);
}

ssize route_host_len(const char *host, ssize len) {
    if (len <= 0) {
        return 0;
    }
    if (host[0] == '[') {
        const void *close = std::memchr(host, ']', static_cast<size_t>(len));
        return close != nullptr ? static_cast<const char *>(close) - host + 1 : len;
    }
    const void *colon = std::memchr(host, ':', static_cast<size_t>(len));
    ssize n = colon != nullptr ? static_cast<const char *>(colon) - host : len;
    if (n > 0 && host[n - 1] == '.') {
        n--;
    }
    return n;
}

PathForm route_path_form(const char *target, ssize len, ssize *path_len) {
    const void *query = std::memchr(target, '?', static_cast<size_t>(len));
    const ssize n = query != nullptr ? static_cast<const char *>(query) - target : len;
    *path_len = n;
    for (ssize i = 0; i < n; i++) {
        if (target[i] == '%') {
            if (is_encoded_dot(target, i, n)) {
                return PathForm::kRewrite;
            }
        } else if (target[i] == '.' && i > 0 && target[i - 1] == '/') {
            // A segment that starts with "." is "." or ".." when it ends
            // right there or one byte later.
            const ssize j = i + 1;
            if (j == n || target[j] == '/' ||
                (target[j] == '.' && (j + 1 == n || target[j + 1] == '/'))) {
                return PathForm::kRewrite;
            }
        }
    }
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
