// The body decoder (http/body) fed in random pieces, as a connection feeds
// it, against the reference model: the same end (waiting, complete, or the
// same error at the same place), the same data bytes, and every byte before
// the end reported once, in order, as data or as a whole framing line.
// Against the model of the whole input received at once too: the pieces
// change nothing but which of a line's two refusals it gets (too long while
// unfinished, or malformed / over the limit once complete).
//
// Input: byte 0 = framing (bits 0-1) and limits (bit 2: the production
// limits of one side, else small ones from bytes 1-3), bytes 1-3 = limits
// or the known length, bytes 4-5 = seed and count of the piece boundaries,
// the rest = the bytes that arrive.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/body.h"
#include "reference.h"

namespace {

ref::BodyFault as_ref(BodyError e) {
    switch (e) {
    case BodyError::kNone: return ref::BodyFault::kNone;
    case BodyError::kChunkLineTooLong: return ref::BodyFault::kLineTooLong;
    case BodyError::kChunkLineMalformed: return ref::BodyFault::kLineMalformed;
    case BodyError::kTooManyChunks: return ref::BodyFault::kTooManyChunks;
    case BodyError::kDataTooLarge: return ref::BodyFault::kDataTooLarge;
    case BodyError::kChunkEndMalformed: return ref::BodyFault::kChunkEnd;
    case BodyError::kTrailerTooLarge: return ref::BodyFault::kTrailerTooLarge;
    case BodyError::kTrailerLineMalformed: return ref::BodyFault::kTrailerMalformed;
    case BodyError::kTrailerOverflow: return ref::BodyFault::kTrailerOverflow;
    case BodyError::kTooManyTrailerLines: return ref::BodyFault::kTooManyTrailerLines;
    }
    std::abort();
}

// The refusals of one line that depend on how much of it had arrived.
int split_class(ref::BodyFault f) {
    switch (f) {
    case ref::BodyFault::kLineTooLong:
    case ref::BodyFault::kLineMalformed: return 1;
    case ref::BodyFault::kTrailerTooLarge:
    case ref::BodyFault::kTrailerOverflow:
    case ref::BodyFault::kTrailerMalformed: return 2;
    default: return 0;
    }
}

ssize small_limit(unsigned bits, ssize scale) { return bits == 7 ? kBodyNoLimit : bits * scale; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 6) return 0;
    const int framing_bits = data[0] & 3;
    const int framing = framing_bits == 3 ? 1 : framing_bits;  // chunked twice as often
    BodyLimits limits;
    if ((data[0] & 4) != 0) {
        limits = (data[1] & 1) != 0 ? kResponseBodyLimits
                                    : request_body_limits(ssize{1} << (data[2] & 15));
    } else {
        // Small limits, so that every one of them is reached: the LF limit
        // on either side of the wait, counts from 0 up, or none.
        limits = {1 + (data[1] & 15) * 2,      2 + ((data[1] >> 4) & 7) * 4,
                  small_limit(data[2] & 7, 1), small_limit((data[2] >> 3) & 7, 5),
                  4 + (data[3] & 31) * 2,      small_limit((data[3] >> 5) & 7, 1)};
    }
    const ssize length = data[2] << 8 | data[3];
    const BodyFraming framings[] = {BodyFraming::kLength, BodyFraming::kChunked,
                                    BodyFraming::kUntilClose};

    const auto *bytes = data + 6;
    const ssize n = static_cast<ssize>(size - 6);
    // Piece boundaries from a small generator: up to 63 of them.
    std::vector<std::ptrdiff_t> cuts;
    std::uint32_t x = (static_cast<std::uint32_t>(data[4]) << 8 | data[5]) * 2654435761u + 1;
    for (int i = 0; n > 0 && i < (data[5] & 63); i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        cuts.push_back(static_cast<std::ptrdiff_t>(x % static_cast<std::uint32_t>(n + 1)));
    }
    cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());

    BodyDecoder d;
    body_begin(&d, framings[framing], length);
    std::string got_data, spans;
    ssize consumed = 0;
    BodyStep last{BodyEvent::kNeedMore, BodyError::kNone, 0, 0};
    for (const std::ptrdiff_t cut : cuts) {
        // What is kept from before plus the new piece, in storage of exactly
        // its size.
        ExactCopy pending(bytes + consumed, static_cast<std::size_t>(cut - consumed));
        const char *p = pending.data();
        ssize avail = pending.size();
        for (;;) {
            last = body_next(&d, &limits, p, avail);
            const BodyStep again = body_next(&d, &limits, p, avail);
            FUZZ_CHECK(again.event == last.event && again.error == last.error &&
                       again.len == last.len && again.size == last.size);
            if (last.event == BodyEvent::kNeedMore || last.event == BodyEvent::kDone ||
                last.event == BodyEvent::kError) {
                break;
            }
            FUZZ_CHECK(last.error == BodyError::kNone);
            FUZZ_CHECK(last.len >= 1 && last.len <= avail);
            if (body_is_framing(last.event)) {
                FUZZ_CHECK(p[last.len - 1] == '\n' && p[last.len - 2] == '\r');
                FUZZ_CHECK(last.event != BodyEvent::kChunkEnd || last.len == 2);
            } else {
                got_data.append(p, static_cast<std::size_t>(last.len));
            }
            spans.append(p, static_cast<std::size_t>(last.len));
            body_commit(&d, last);
            p += last.len;
            avail -= last.len;
            consumed += last.len;
            FUZZ_CHECK(limits.max_chunks < 0 || d.chunk_count <= limits.max_chunks);
            FUZZ_CHECK(limits.max_data < 0 || d.data_total <= limits.max_data);
            FUZZ_CHECK(d.trailer_bytes <= limits.trailer_max_bytes);
        }
        if (last.event != BodyEvent::kNeedMore) break;
    }

    const ref::BodyLimits ref_limits = {limits.chunk_line_max_lf, limits.chunk_line_wait,
                                        limits.max_chunks,        limits.max_data,
                                        limits.trailer_max_bytes, limits.trailer_max_lines};
    const ref::Body want =
        ref::body(framing, static_cast<std::uint64_t>(length), bytes, n, cuts, ref_limits);
    const ref::BodyEnd end = last.event == BodyEvent::kDone    ? ref::BodyEnd::kDone
                             : last.event == BodyEvent::kError ? ref::BodyEnd::kError
                                                               : ref::BodyEnd::kNeedMore;
    FUZZ_CHECK(end == want.end);
    FUZZ_CHECK(as_ref(last.error) == want.fault);
    FUZZ_CHECK(consumed == want.consumed);
    FUZZ_CHECK(got_data == want.data);
    FUZZ_CHECK(spans == std::string(reinterpret_cast<const char *>(bytes),
                                    static_cast<std::size_t>(consumed)));
    if (end == ref::BodyEnd::kError) {
        FUZZ_CHECK(last.len == want.line_len);
    }
    FUZZ_CHECK(body_done(&d) == (end == ref::BodyEnd::kDone));

    // A line whose LF may lie farther than the bytes it may buffer without
    // one is refused in pieces and taken whole: only limits that cannot
    // disagree so (as both sides' production ones) must end alike.
    if (limits.chunk_line_max_lf <= limits.chunk_line_wait) {
        const ref::Body whole =
            ref::body(framing, static_cast<std::uint64_t>(length), bytes, n, {n}, ref_limits);
        FUZZ_CHECK(end == whole.end);
        FUZZ_CHECK(consumed == whole.consumed);
        FUZZ_CHECK(got_data == whole.data);
        const ref::BodyFault fault = as_ref(last.error);
        FUZZ_CHECK(fault == whole.fault ||
                   (split_class(fault) != 0 && split_class(fault) == split_class(whole.fault)));
    }
    return 0;
}
