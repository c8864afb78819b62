// The head terminator search with resume (http/framing), as both parsers use
// it: the bytes arrive in pieces, each unsuccessful search leaves `scan_from`
// at the end of what it saw, and the next search starts three bytes earlier.
// The resumed search must find the same CR LF CR LF as one search over all
// bytes, except for a terminator inside the first three bytes of the message
// that arrived split (it is found only when a later one arrives; such a head
// is refused anyway).
//
// Input: byte 0 = offset of the message start (pos) modulo 8, byte 1 = how
// many pieces, bytes 2.. = piece sizes, the rest = the stream.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "http/framing.h"

namespace {

std::ptrdiff_t naive_head_end(const char *d, std::ptrdiff_t from, std::ptrdiff_t len) {
    for (std::ptrdiff_t i = from; i + 4 <= len; i++) {
        if (d[i] == '\r' && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n') return i;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::ptrdiff_t pos = data[0] % 8;
    const std::size_t pieces = data[1] % 16;
    if (size < 2 + pieces) return 0;
    std::vector<std::ptrdiff_t> cuts;
    for (std::size_t k = 0; k < pieces; k++) cuts.push_back(data[2 + k]);
    const std::uint8_t *stream = data + 2 + pieces;
    const std::size_t stream_len = size - 2 - pieces;

    // Storage of exactly pos + stream bytes; the bytes before pos are junk
    // already consumed (they may well hold CR and LF).
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(pos), '\n');
    whole.insert(whole.end(), stream, stream + stream_len);
    ExactCopy buf(whole.data(), whole.size());
    const std::ptrdiff_t total = buf.size();

    const std::ptrdiff_t one_shot = find_head_end(buf.data(), pos, total);
    FUZZ_CHECK(one_shot == naive_head_end(buf.data(), pos, total));

    // The same bytes in pieces.
    std::ptrdiff_t len = pos;
    std::ptrdiff_t scan_from = pos;
    std::ptrdiff_t found = -1;
    std::size_t k = 0;
    while (len < total) {
        const std::ptrdiff_t step = k < cuts.size() ? cuts[k++] : total - len;
        len = std::min(total, len + step);
        const std::ptrdiff_t start = head_search_start(pos, scan_from);
        FUZZ_CHECK(start >= pos && start <= len);
        found = find_head_end(buf.data(), start, len);
        FUZZ_CHECK(found == naive_head_end(buf.data(), start, len));
        if (found >= 0) break;
        scan_from = len;
    }
    if (one_shot < 0) {
        FUZZ_CHECK(found < 0);
    } else if (one_shot >= pos + 3) {
        FUZZ_CHECK(found == one_shot);
    } else {
        FUZZ_CHECK(found < 0 || found >= one_shot);
    }
    return 0;
}
