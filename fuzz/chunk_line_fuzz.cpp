// The shared chunk-size and trailer line parsers (http/framing) against the
// reference model: the request side allows the LF 8192 bytes after the line
// start, the relay 8191; both wait for at most 8192 bytes without LF.
//
// Input: byte 0 bit 0 = side, byte 1 = leading zeros to prepend (x40, so that
// lines past the limits are reachable), bytes 2-3 = trailer bytes so far
// (x2), the rest = the buffered bytes.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "http/framing.h"
#include "reference.h"

namespace {

ref::Line as_ref(LineResult r) {
    switch (r) {
    case LineResult::kNeedMore: return ref::Line::kNeedMore;
    case LineResult::kTooLong: return ref::Line::kTooLong;
    case LineResult::kMalformed: return ref::Line::kMalformed;
    case LineResult::kOk: return ref::Line::kOk;
    }
    std::abort();
}

ref::Trailer as_ref(TrailerResult r) {
    switch (r) {
    case TrailerResult::kNeedMore: return ref::Trailer::kNeedMore;
    case TrailerResult::kTooLarge: return ref::Trailer::kTooLarge;
    case TrailerResult::kMalformed: return ref::Trailer::kMalformed;
    case TrailerResult::kOverflow: return ref::Trailer::kOverflow;
    case TrailerResult::kField: return ref::Trailer::kField;
    case TrailerResult::kEnd: return ref::Trailer::kEnd;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    const std::ptrdiff_t max_lf = (data[0] & 1) != 0 ? 8191 : 8192;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(data[1]) * 40, '0');
    const std::ptrdiff_t trailer_so_far = (data[2] << 8 | data[3]) * 2;
    bytes.insert(bytes.end(), data + 4, data + size);
    ExactCopy line(bytes.data(), bytes.size());
    const auto *u = reinterpret_cast<const unsigned char *>(line.data());

    const ChunkSizeLine got = parse_chunk_size_line(line.data(), line.size(), max_lf);
    const ref::ChunkLine want = ref::chunk_line(u, line.size(), max_lf, kChunkLineWait);
    FUZZ_CHECK(as_ref(got.result) == want.result);
    if (want.result == ref::Line::kOk) {
        FUZZ_CHECK(got.size >= 0 && static_cast<std::uint64_t>(got.size) == want.size);
        FUZZ_CHECK(got.line_len == want.line_len);
    }

    // Streaming: a decision taken on a prefix (fewer bytes received) is the
    // decision on all of them; only "too long without LF" may become
    // "malformed" once the far LF arrives.
    const ssize prefix = line.size() > 0 ? (data[2] * 131 + data[3]) % line.size() : 0;
    const ChunkSizeLine early = parse_chunk_size_line(line.data(), prefix, max_lf);
    if (early.result == LineResult::kTooLong) {
        FUZZ_CHECK(got.result == LineResult::kTooLong || got.result == LineResult::kMalformed);
    } else if (early.result != LineResult::kNeedMore) {
        FUZZ_CHECK(early.result == got.result && early.size == got.size &&
                   early.line_len == got.line_len);
    }

    std::ptrdiff_t want_len = 0;
    const TrailerLine trailer = parse_trailer_line(line.data(), line.size(), trailer_so_far);
    const ref::Trailer want_trailer =
        ref::trailer_line(u, line.size(), trailer_so_far, kMaxTrailerBytes, &want_len);
    FUZZ_CHECK(as_ref(trailer.result) == want_trailer);
    if (want_trailer == ref::Trailer::kField || want_trailer == ref::Trailer::kEnd) {
        FUZZ_CHECK(trailer.line_len == want_len);
    }
    return 0;
}
