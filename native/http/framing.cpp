/*
 * Finds where heads, chunk-size lines and trailer lines end in a receive buffer and judges their
 * form. The functions keep no state and copy nothing: a caller passes a pointer with byte counts
 * and gets back an offset or a small result struct. When the bytes run out first, the answer says
 * so, and the caller can ask again with more bytes buffered.
 */
#include "http/framing.h"

#include <cstring>

ssize find_head_end(const char *data, ssize from, ssize len) {
    ssize i = from;
    while (len - i >= 4) {  // a terminator needs four bytes from its CR
        // Stopping three bytes short keeps the reads at i + 1 to i + 3 inside len: with len 10,
        // the last CR considered is at 6.
        const void *cr = std::memchr(data + i, '\r', static_cast<size_t>(len - 3 - i));
        if (cr == nullptr) {
            return -1;
        }
        i = static_cast<const char *>(cr) - data;
        if (data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            return i;
        }
        // Moves one byte only, since in CR CR LF CR LF the second CR starts the terminator.
        i++;
    }
    return -1;
}

#include "http/syntax.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Before another digit is added the value must not exceed this, so that the
// result stays within kMaxChunkSize.
constexpr ssize kChunkSizeBeforeDigit = kMaxChunkSize >> 4;

const char *find_lf(const char *p, ssize avail) {
    return avail > 0 ? static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(avail)))
                     : nullptr;
}

}  // namespace

ChunkSizeLine parse_chunk_size_line(const char *p, ssize avail, ssize max_lf, ssize wait) {
    const char *lf = find_lf(p, avail);
    if (lf == nullptr) {
        return {avail <= wait ? LineResult::kNeedMore : LineResult::kTooLong, 0, 0, 0};
    }
    const ssize distance = lf - p;
    // The distance test comes first, so that lf[-1] is never read before p.
    if (distance < 1 || distance > max_lf || lf[-1] != '\r') {
        return {LineResult::kMalformed, 0, 0, 0};
    }
    const ssize cr = distance - 1;
    ssize size = 0;
    ssize i = 0;
    for (; i < cr; i++) {
        const int digit = hex_value(p[i]);
        if (digit < 0) {
            break;
        }
        // At the bound, one more digit gives at most (2^55 - 1) * 16 + 15 = 2^59 - 1, so size
        // cannot overflow; leading zeros are harmless.
        if (size > kChunkSizeBeforeDigit) {
            return {LineResult::kMalformed, 0, 0, 0};
        }
        size = size * 16 + digit;
    }
    if (i == 0 || !is_chunk_ext(p + i, cr - i)) {
        return {LineResult::kMalformed, 0, 0, 0};
    }
    // For "1a;x" CR LF, size is 26, line_len 6 and ext_len 2.
    return {LineResult::kOk, size, distance + 1, cr - i};
}

TrailerLine parse_trailer_line(const char *p, ssize avail, ssize trailer_bytes, ssize limit) {
    const char *lf = find_lf(p, avail);
    if (lf == nullptr) {
        return {trailer_bytes + avail > limit ? TrailerResult::kTooLarge : TrailerResult::kNeedMore,
                0};
    }
    const ssize distance = lf - p;
    if (distance < 1 || lf[-1] != '\r') {
        return {TrailerResult::kMalformed, 0};
    }
    if (trailer_bytes + distance + 1 > limit) {
        return {TrailerResult::kOverflow, 0};
    }
    return {distance == 1 ? TrailerResult::kEnd : TrailerResult::kField, distance + 1};
}

bool has_bare_lf(const char *data, ssize pos, ssize from, ssize len) {
    for (ssize i = from; i < len;) {
        const void *lf = std::memchr(data + i, '\n', static_cast<size_t>(len - i));
        if (lf == nullptr) {
            return false;
        }
        i = static_cast<const char *>(lf) - data;
        // With `from` past `pos`, data[i - 1] may lie before `from`, so a CR from an earlier
        // receive still pairs with its LF.
        if (i == pos || data[i - 1] != '\r') {
            return true;
        }
        i++;
    }
    return false;
}
