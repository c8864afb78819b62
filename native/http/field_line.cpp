#include "http/field_line.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/syntax.h"

namespace {

// The lowercase form of each tchar; 0 for every other byte.
struct TokenFold {
    char low[256];
    constexpr TokenFold() : low() {
        for (unsigned c = 0; c < 256; c++) {
            if (syntax_detail::kClasses.bits[c] & syntax_detail::kTchar) {
                low[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            }
        }
    }
};
constexpr TokenFold kTokenFold{};

bool is_ows(char c) { return c == ' ' || c == '\t'; }

#if defined(__SSE2__)

// Bit i set for each of the 16 bytes at p that is below 0x20 or 0x7F: the
// bytes that end a run of field-value bytes (HTAB among them, for the byte
// loop to judge).
unsigned value_stops(const char *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, del)));
}

// The first byte at or after p that is not a field-value byte. `last` is a
// CR that bounds the search; blocks are read only while they end at or
// before it.
const char *skip_field_value(const char *p, const char *last) {
    for (;;) {
        while (p + 16 <= last + 1) {
            const unsigned stops = value_stops(p);
            if (stops != 0) {
                p += __builtin_ctz(stops);
                break;
            }
            p += 16;
        }
        if (!is_field_value_byte(static_cast<unsigned char>(*p))) {
            return p;
        }
        p++;
    }
}

// Lowercases the name at p in blocks of 16 while every byte before the colon
// is a letter, digit or "-" (what names are made of in practice). Returns
// where the byte loop takes over: the colon, or the first block that holds
// anything else. Blocks are read and written only up to `last`.
char *fold_plain_name(char *p, const char *last) {
    while (p + 16 <= last + 1) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // A-Z -> a-z
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        const __m128i dash = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
        const unsigned plain = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(lower, digit), dash)));
        const unsigned colon =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
        // Bytes before the first colon (all 16 when there is none).
        const unsigned before = colon != 0 ? (colon & (0u - colon)) - 1 : 0xFFFFu;
        if ((plain & before) != before) {
            return p;  // something else in the name: the byte loop judges it
        }
        // Letters of the name take their folded form; every other byte, the
        // value's after the colon included, is stored as it was.
        const int name_bytes = colon != 0 ? __builtin_ctz(colon) : 16;
        const __m128i in_name =
            _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm_set1_epi8(static_cast<char>(name_bytes)));
        const __m128i fold = _mm_and_si128(lower, in_name);
        const __m128i out = _mm_or_si128(_mm_and_si128(fold, folded), _mm_andnot_si128(fold, v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), out);
        if (colon != 0) {
            return p + __builtin_ctz(colon);
        }
        p += 16;
    }
    return p;
}

#else

const char *skip_field_value(const char *p, const char *) {
    while (is_field_value_byte(static_cast<unsigned char>(*p))) {
        p++;
    }
    return p;
}

char *fold_plain_name(char *p, const char *) { return p; }

#endif

void trim_value(const char *data, const char *v, const char *cr, FieldLineSpans *f) {
    while (v < cr && is_ows(*v)) {
        v++;
    }
    const char *e = cr;
    while (e > v && is_ows(e[-1])) {
        e--;
    }
    f->value_off = v - data;
    f->value_len = e - v;
}

}  // namespace

bool scan_field_line(char *data, ssize line, ssize head_end, FieldLineSpans *f) {
    char *p = fold_plain_name(data + line, data + head_end);
    char low;
    while ((low = kTokenFold.low[static_cast<unsigned char>(*p)]) != 0) {
        *p++ = low;  // stops at the head's final CR at the latest
    }
    if (p == data + line || *p != ':') {
        return false;
    }
    f->name_off = line;
    f->name_len = p - (data + line);
    const char *v = p + 1;
    while (is_ows(*v)) {
        v++;
    }
    // The value runs to the first byte that is not a field-value byte, which
    // must be the CR of the line's CR LF.
    const char *cr = skip_field_value(v, data + head_end);
    if (*cr != '\r' || cr[1] != '\n') {
        return false;
    }
    f->cr = cr - data;
    trim_value(data, v, cr, f);
    return true;
}

void split_field_line(const char *data, ssize line, ssize head_end, FieldLineSpans *f) {
    const char *start = data + line;
    const char *cr = static_cast<const char *>(
        std::memchr(start, '\r', static_cast<std::size_t>(head_end - line + 1)));
    const char *colon =
        static_cast<const char *>(std::memchr(start, ':', static_cast<std::size_t>(cr - start)));
    f->cr = cr - data;
    f->name_off = line;
    f->name_len = colon - start;
    trim_value(data, colon + 1, cr, f);
}

ssize parse_content_length(const char *p, ssize len) {
    if (len < 1 || len > kMaxContentLengthDigits) {
        return -1;
    }
    ssize value = 0;
    for (ssize i = 0; i < len; i++) {
        const unsigned d = static_cast<unsigned char>(p[i]) - '0';
        if (d > 9) {
            return -1;
        }
        value = value * 10 + static_cast<ssize>(d);
    }
    return value;
}

bool is_lone_chunked(const char *p, ssize len) { return equals_folded(p, len, kChunkedToken); }
