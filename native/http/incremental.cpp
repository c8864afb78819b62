/*
 * Checks a field value in one forward pass, without building any parsed form. parse_incremental
 * requires "?1" and then steps through the parameters, handing each value to the skip function its
 * first byte selects. Those return the offset where the next parameter must begin, or -1, which
 * ends the pass with 0. Unquoted values are cut at the next ";" and judged by is_sf_bare_item,
 * which again picks a checker by first byte; the checkers rely on that choice and mostly do not
 * test the byte again.
 */
#include "http/incremental.h"

#include "http/syntax.h"

namespace {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_lcalpha(unsigned char c) { return c >= 'a' && c <= 'z'; }

constexpr bool is_base64(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '/';
}

constexpr bool is_key_byte(unsigned char c) {
    return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.' || c == '*';
}

// Lowercase hex only: a display string escapes as "%" plus two of these.
constexpr int lower_hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns how many digits were found, not the offset after them; callers add it to i themselves.
ssize count_digits(const unsigned char *p, ssize i, ssize len) {
    const ssize start = i;
    while (i < len && is_digit(p[i])) {
        i++;
    }
    return i - start;
}

bool is_token_item(const unsigned char *p, ssize len) {
    // Starts at 1 because is_sf_bare_item has already accepted the first byte as a letter or "*".
    for (ssize i = 1; i < len; i++) {
        if (!is_tchar(p[i]) && p[i] != ':' && p[i] != '/') {
            return false;
        }
    }
    return true;
}

// ":" base64 ":" with at most two "=" pads, which must complete a quantum.
bool is_byte_sequence_item(const unsigned char *p, ssize len) {
    // The length test refuses a lone ":", which would otherwise serve as both the opening and the
    // closing colon.
    if (len < 2 || p[len - 1] != ':') {
        return false;
    }
    const unsigned char *content = p + 1;
    const ssize content_len = len - 2;
    ssize m = content_len;
    while (m > 0 && content[m - 1] == '=') {
        m--;
    }
    const ssize pads = content_len - m;
    if (pads > 2) {
        return false;
    }
    for (ssize i = 0; i < m; i++) {
        if (!is_base64(content[i])) {
            return false;
        }
    }
    // One character left over after groups of four carries only 6 bits, too few for a byte, so it
    // is refused with or without pads.
    if (m % 4 == 1) {
        return false;
    }
    if (pads > 0) {
        // Two characters take two pads and three take one. Pads may be left out, but a partial set
        // is refused: two characters and one pad make a content length of 3.
        return content_len % 4 == 0 && m % 4 == 4 - pads;
    }
    return true;
}

bool is_date_item(const unsigned char *p, ssize len) {
    if (len < 2) {
        return false;
    }
    ssize i = 1;
    if (p[i] == '-') {
        i++;
    }
    const ssize digits = count_digits(p, i, len);
    // The last test refuses anything after the digits, so "@1.5" fails: one digit is counted, but
    // the item goes on.
    return digits >= 1 && digits <= 15 && i + digits == len;
}

bool is_number_item(const unsigned char *p, ssize len) {
    ssize i = 0;
    if (p[i] == '-') {
        i++;
    }
    const ssize int_digits = count_digits(p, i, len);
    if (int_digits == 0) {
        return false;
    }
    i += int_digits;
    if (i == len) {
        return int_digits <= 15;
    }
    // The integer part may have 15 digits alone but only 12 before a point, hence the second limit
    // here.
    if (p[i] != '.' || int_digits > 12) {
        return false;
    }
    i++;
    const ssize frac_digits = count_digits(p, i, len);
    return frac_digits >= 1 && frac_digits <= 3 && i + frac_digits == len;
}

// Well-formed UTF-8 (RFC 3629) over a byte stream: the count of continuation
// bytes still expected and the bounds of the next one.
struct Utf8Check {
    // Between characters pending is 0 and the next byte must be a lead byte. For E2 82 AC, the
    // lead sets pending to 2, 82 lowers it to 1 and AC to 0.
    int pending = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;

    bool feed(unsigned char b) {
        if (pending > 0) {
            if (b < lo || b > hi) {
                return false;
            }
            pending--;
            // Only the byte right after the lead can have a narrower range; later ones take the
            // full 80 to BF.
            lo = 0x80;
            hi = 0xBF;
            return true;
        }
        if (b <= 0x7F) return true;
        if (b >= 0xC2 && b <= 0xDF) return expect(1, 0x80, 0xBF);
        // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4).
        if (b == 0xE0) return expect(2, 0xA0, 0xBF);
        if (b == 0xED) return expect(2, 0x80, 0x9F);
        if (b >= 0xE1 && b <= 0xEF) return expect(2, 0x80, 0xBF);
        if (b == 0xF0) return expect(3, 0x90, 0xBF);
        if (b >= 0xF1 && b <= 0xF3) return expect(3, 0x80, 0xBF);
        if (b == 0xF4) return expect(3, 0x80, 0x8F);
        return false;  // 0x80-0xC1, 0xF5-0xFF cannot lead
    }

    bool expect(int n, unsigned char first_lo, unsigned char first_hi) {
        pending = n;
        lo = first_lo;
        hi = first_hi;
        return true;
    }
};

// Leaves out the quote (0x22), which ends the string, and "%" (0x25), which starts an escape.
constexpr bool is_display_raw(unsigned char c) {
    return (c >= 0x20 && c <= 0x21) || (c >= 0x23 && c <= 0x24) || (c >= 0x26 && c <= 0x7E);
}

// Each value parser starts at its first byte and returns the offset just
// past the value, or -1.

ssize skip_sf_string(const unsigned char *p, ssize i, ssize len) {
    for (i++; i < len; i++) {
        const unsigned char c = p[i];
        if (c == '"') {
            return i + 1;
        }
        if (c == '\\') {
            // A backslash may only precede a quote or another backslash; the length test keeps p[i
            // + 1] in bounds.
            if (i + 1 == len || (p[i + 1] != '"' && p[i + 1] != '\\')) {
                return -1;
            }
            i++;
        } else if (c < 0x20 || c > 0x7E) {
            return -1;
        }
    }
    return -1;
}

ssize skip_sf_display_string(const unsigned char *p, ssize i, ssize len) {
    i++;
    if (i == len || p[i] != '"') {
        return -1;
    }
    Utf8Check utf8;
    for (i++; i < len; i++) {
        unsigned char c = p[i];
        if (c == '"') {
            // A closing quote in the middle of a multi-byte character makes the string malformed.
            return utf8.pending == 0 ? i + 1 : -1;
        }
        if (c == '%') {
            if (len - i < 3) {
                return -1;
            }
            const int high = lower_hex_value(p[i + 1]);
            const int low = lower_hex_value(p[i + 2]);
            if (high < 0 || low < 0) {
                return -1;
            }
            c = static_cast<unsigned char>(high * 16 + low);
            // Skips the two hex digits; the loop's own i++ steps past the last of them.
            i += 2;
        } else if (!is_display_raw(c)) {
            return -1;
        }
        // Raw bytes are fed too, so "%c3a" fails: after C3 a continuation byte is due, and "a" is
        // not one.
        if (!utf8.feed(c)) {
            return -1;
        }
    }
    return -1;
}

ssize skip_bare_item(const unsigned char *p, ssize i, ssize len) {
    ssize end = i;
    // Cutting at ";" is sound because no bare item can contain one. An empty piece, as in "a=;b",
    // has length 0 and is refused.
    while (end < len && p[end] != ';') {
        end++;
    }
    const char *item = reinterpret_cast<const char *>(p + i);
    return is_sf_bare_item(item, end - i) ? end : -1;
}

}  // namespace

int is_sf_bare_item(const char *data, ssize len) {
    if (len <= 0) {
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char first = p[0];
    if (first == '?') {
        return len == 2 && (p[1] == '0' || p[1] == '1');
    }
    if (is_alpha(first) || first == '*') {
        return is_token_item(p, len);
    }
    if (first == ':') {
        return is_byte_sequence_item(p, len);
    }
    if (first == '@') {
        return is_date_item(p, len);
    }
    // Whatever no earlier branch claimed is tried as a number, so an unknown first byte is refused
    // there for want of a digit.
    return is_number_item(p, len);
}

int parse_incremental(const char *data, ssize len) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    if (len < 2 || p[0] != '?' || p[1] != '1') {
        return 0;
    }
    ssize i = 2;
    while (i < len) {
        // Here p[i] starts a parameter: ";" *SP key [ "=" value ].
        if (p[i] != ';') {
            return 0;
        }
        i++;
        // Spaces are allowed only here, after the ";". In "?1;a=1 ;b" the space becomes part of
        // the item "1 " and the value is refused.
        while (i < len && p[i] == ' ') {
            i++;
        }
        if (i == len || !(is_lcalpha(p[i]) || p[i] == '*')) {
            return 0;
        }
        for (i++; i < len && is_key_byte(p[i]); i++) {
        }
        // A key without "=" is complete as it stands; the loop then ends or finds the next ";".
        if (i == len || p[i] == ';') {
            continue;
        }
        if (p[i] != '=') {
            return 0;
        }
        i++;
        if (i == len) {
            return 0;
        }
        // Quoted forms are told apart before the bare-item case because a ";" inside their quotes
        // is content, not the end of the value.
        if (p[i] == '"') {
            i = skip_sf_string(p, i, len);
        } else if (p[i] == '%') {
            i = skip_sf_display_string(p, i, len);
        } else {
            i = skip_bare_item(p, i, len);
        }
        // Must precede the next round, where a negative i would pass the loop test and index
        // before p.
        if (i < 0) {
            return 0;
        }
    }
    return 1;
}
