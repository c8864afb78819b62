// The HTTP/1 message body decoder (Python-free): one resumable machine for
// bodies of known length, chunked bodies (RFC 9112 section 7.1) and bodies
// that end when the peer closes. It is used the same way by the request side
// (which keeps the data and drops the framing) and the relay (which passes
// both on, or only the data): the machine names each span, the caller decides
// what to do with it.
//
// Use, over a buffer whose unconsumed bytes start at `p`:
//
//     BodyDecoder d;
//     body_begin(&d, BodyFraming::kChunked, 0);
//     for (;;) {
//         const BodyStep s = body_next(&d, &limits, p, avail);
//         // kNeedMore: keep p[0, avail) and call again once more bytes follow
//         // kDone:     the body is complete; bytes at p belong to what follows
//         // kError:    s.error says why; the message is broken
//         // otherwise: act on p[0, s.len) (data or framing), then
//         body_commit(&d, s);
//         p += s.len; avail -= s.len;
//     }
//
// Nothing is allocated and no pointer is kept: the decoder is a few counters
// and a phase, the spans are lengths from the caller's own `p`.
#pragma once
#include <cstdint>

#include "core/ssize.h"
#include "http/framing.h"

// A limit of this value is not applied (chunk count, de-chunked total,
// trailer lines).
inline constexpr ssize kBodyNoLimit = -1;

struct BodyLimits {
    ssize chunk_line_max_lf;  // farthest the LF of a chunk-size line may lie from its start
    ssize chunk_line_wait;    // bytes a chunk-size line may buffer without LF before refusal
    ssize max_chunks;         // non-empty chunks, or kBodyNoLimit
    ssize max_data;           // sum of the chunk sizes with the chunk-extension and
                              // trailer line bytes (framing_total), or kBodyNoLimit
    ssize trailer_max_bytes;  // trailer section with every line's CR LF, the last empty one too
    ssize trailer_max_lines;  // non-empty trailer lines, or kBodyNoLimit
};

// A request body is collected whole, so its de-chunked size meets the
// table's body limit at every chunk-size line.
// The limits in two rows, the chunk line's and the data's.
// clang-format off
inline constexpr BodyLimits request_body_limits(ssize max_body) {
    return {kRequestChunkLineMaxLf, kChunkLineWait, kMaxChunks,
            max_body,               kMaxTrailerBytes, kMaxTrailerLines};
}

// A response body is relayed as it arrives, so it has no size limit.
inline constexpr BodyLimits kResponseBodyLimits = {
    kResponseChunkLineMaxLf, kChunkLineWait,    kMaxChunks,
    kBodyNoLimit,            kMaxTrailerBytes,  kMaxTrailerLines};
// clang-format on

enum class BodyFraming : std::uint8_t {
    kLength,      // a Content-Length body
    kChunked,     // Transfer-Encoding: chunked
    kUntilClose,  // a response body that ends when the origin closes
};

enum class BodyPhase : std::uint8_t {
    kLength,      // bytes of a known-length body
    kChunkSize,   // a chunk-size line
    kChunkData,   // chunk data
    kChunkEnd,    // the CR LF after chunk data
    kTrailers,    // trailer section lines, up to its empty line
    kUntilClose,  // everything up to the peer's close
    kDone,        // complete
};

struct BodyDecoder {
    BodyPhase phase;
    BodyFraming framing;  // the body it decodes (body_begin)
    ssize remaining;      // bytes left of the known-length body or of the current chunk
    ssize chunk_count;    // non-empty chunks so far
    ssize data_total;     // sum of the sizes of the chunks accepted so far
    ssize trailer_bytes;  // trailer section so far, each line's CR LF included
    ssize trailer_count;  // non-empty trailer lines so far
    ssize framing_total;  // chunk-extension bytes and non-empty trailer lines (CR LF
                          // included) so far: they count against max_data too
};

enum class BodyEvent : std::uint8_t {
    kNeedMore,     // nothing more can be decided on the bytes at hand
    kData,         // p[0, len): body data (1 byte or more)
    kChunkLine,    // p[0, len): a chunk-size line through its LF; `size` is the chunk size
    kChunkEnd,     // p[0, 2): the CR LF after chunk data
    kTrailerLine,  // p[0, len): a non-empty trailer line through its LF
    kTrailerEnd,   // p[0, len): the empty line that ends the trailer section and the body
    kDone,         // the body is complete
    kError,        // `error` names the fault
};

enum class BodyError : std::uint8_t {
    kNone,
    kChunkLineTooLong,      // more than chunk_line_wait bytes buffered without LF
    kChunkLineMalformed,    // LF too far or at the line start, bare LF, no hex digit,
                            // size above kMaxChunkSize, malformed chunk-ext
    kTooManyChunks,         // one non-empty chunk more than max_chunks
    kDataTooLarge,          // the chunk, its extensions or a trailer line take the
                            // body past max_data
    kChunkEndMalformed,     // chunk data not followed by CR LF
    kTrailerTooLarge,       // an unfinished trailer line: buffered bytes pass the section limit
    kTrailerLineMalformed,  // bare LF, or LF at the line start
    kTrailerOverflow,       // a complete trailer line takes the section past its limit
    kTooManyTrailerLines,   // one non-empty trailer line more than trailer_max_lines
};

struct BodyStep {
    BodyEvent event;
    BodyError error;  // kNone unless event is kError
    ssize len;        // the span p[0, len) the event is about (0 for kNeedMore, kDone)
    ssize size;       // the chunk size (kChunkLine, kTooManyChunks, kDataTooLarge), else 0
    ssize ext = 0;    // kChunkLine: its chunk-extension bytes, else 0
};

inline bool body_is_framing(BodyEvent e) {
    return e == BodyEvent::kChunkLine || e == BodyEvent::kChunkEnd ||
           e == BodyEvent::kTrailerLine || e == BodyEvent::kTrailerEnd;
}

// Starts a body: `length` bytes for kLength (0 is complete at once), ignored
// otherwise. Clears every counter.
void body_begin(BodyDecoder *d, BodyFraming framing, ssize length);

// The next step of the body over the unconsumed bytes p[0, avail) (avail 0
// or more; p may be null when avail is 0). Reads p[0, avail) only, changes
// nothing (the decoder is advanced by body_commit) and may be called again
// on the same bytes with the same answer.
//
// Results, by event:
//   kNeedMore  len 0. Every complete piece at p has been reported; p[0, avail)
//              is the start of an unfinished one (or empty). The caller keeps
//              those bytes and calls again with them and whatever follows.
//              Also returned for kUntilClose with nothing at hand: that body
//              ends only with the peer's close (body_ends_at_close).
//   kData      1 <= len <= avail: body bytes. Chunk data and known-length
//              bodies are reported as far as they are at hand, so one chunk
//              may come in many spans; never more than the chunk or body.
//   kChunkLine, kChunkEnd, kTrailerLine, kTrailerEnd
//              1 <= len <= avail: one whole framing line, CR LF included,
//              reported only once it is complete and has passed every check
//              (syntax and limits). Extensions and trailer fields are not
//              interpreted; trailer lines are checked for CR LF only.
//   kDone      len 0: the body ended at p; p[0, avail) belongs to whatever
//              follows it. Returned again on every later call.
//   kError     The body is broken; calling again gives the same answer.
//              len is 0, except for kTooManyChunks and kDataTooLarge, where
//              len and size are those of the complete, well-formed
//              chunk-size line refused, and kTooManyTrailerLines, where len
//              is that of the complete trailer line refused: so that a
//              caller may consume the line before refusing.
//
// Decisions at the limits:
//   - a chunk-size line is refused as too long once more than
//     chunk_line_wait of its bytes are at hand without LF, and as
//     malformed when its LF lies more than chunk_line_max_lf bytes after
//     its start; so which of the two a long line gets depends on how much
//     of it had arrived when it was looked at;
//   - only non-empty chunks count against max_chunks; the check is made on
//     the line of the chunk that would be one too many, before max_data;
//   - max_data is met by a chunk whose size takes the sum of sizes past it
//     (a sum of exactly max_data passes); chunk extensions (the bytes between
//     a size's last digit and its CR) and non-empty trailer lines count
//     towards the same sum (framing_total), so that a body cannot be made
//     of framing the limit does not see: a line that takes the sum past
//     max_data is refused as kDataTooLarge (len = its length). The last
//     chunk's size is never counted, its extensions are;
//   - the trailer section counts every line through its LF, the final
//     empty line included. An unfinished line is refused once the section
//     so far plus the bytes at hand pass trailer_max_bytes
//     (kTrailerTooLarge); a complete one once the section with it would
//     (kTrailerOverflow); a bare LF is malformed before either; only then
//     is a non-empty line counted against trailer_max_lines.
//
// The spans point into the caller's bytes and are valid as long as those
// bytes are; the decoder keeps no pointer.
inline BodyStep body_next(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                          ssize avail);

// Takes the step just returned by body_next for this decoder as done: the
// caller has consumed its span (p advances by step.len). No effect for
// kNeedMore, kDone and kError. A caller that could not act on the span
// (a write failed) does not commit, and the decoder stays where it was.
inline void body_commit(BodyDecoder *d, const BodyStep &step) {
    switch (step.event) {
    case BodyEvent::kData:
        if (d->phase == BodyPhase::kUntilClose) {
            return;
        }
        d->remaining -= step.len;
        if (d->remaining == 0) {
            d->phase = d->phase == BodyPhase::kLength ? BodyPhase::kDone : BodyPhase::kChunkEnd;
        }
        return;
    case BodyEvent::kChunkLine:
        if (step.size == 0) {
            d->framing_total += step.ext;
            d->phase = BodyPhase::kTrailers;
            return;
        }
        d->framing_total += step.ext;
        d->chunk_count++;
        d->data_total += step.size;
        d->remaining = step.size;
        d->phase = BodyPhase::kChunkData;
        return;
    case BodyEvent::kChunkEnd: d->phase = BodyPhase::kChunkSize; return;
    case BodyEvent::kTrailerLine:
        d->framing_total += step.len;
        d->trailer_bytes += step.len;
        d->trailer_count++;
        return;
    case BodyEvent::kTrailerEnd:
        d->trailer_bytes += step.len;
        d->phase = BodyPhase::kDone;
        return;
    case BodyEvent::kNeedMore:
    case BodyEvent::kDone:
    case BodyEvent::kError: return;
    }
}

// Whether the peer's close is the proper end of this body (kUntilClose),
// rather than a truncation.
inline bool body_ends_at_close(const BodyDecoder *d) { return d->phase == BodyPhase::kUntilClose; }

inline bool body_done(const BodyDecoder *d) { return d->phase == BodyPhase::kDone; }

// The status of the error answer a request with this broken body gets: 413
// for what exceeds a size or count, 400 for malformed framing.
unsigned body_error_status(BodyError error);

// A short fixed name of the error ("chunk_line_too_long", ...), for tests and
// diagnostics.
const char *body_error_name(BodyError error);

// ---- inline parts: the per-span steps stay in the caller's loop -------------

inline constexpr BodyStep kBodyNeedMore = {BodyEvent::kNeedMore, BodyError::kNone, 0, 0};

inline constexpr BodyStep body_fail(BodyError error, ssize len = 0, ssize size = 0) {
    return {BodyEvent::kError, error, len, size};
}

inline bool body_limited(ssize limit) { return limit != kBodyNoLimit; }

inline BodyStep body_chunk_size_step(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                                     ssize avail) {
    const ChunkSizeLine line =
        parse_chunk_size_line(p, avail, limits->chunk_line_max_lf, limits->chunk_line_wait);
    switch (line.result) {
    case LineResult::kNeedMore: return kBodyNeedMore;
    case LineResult::kTooLong: return body_fail(BodyError::kChunkLineTooLong);
    case LineResult::kMalformed: return body_fail(BodyError::kChunkLineMalformed);
    case LineResult::kOk: break;
    }
    if (line.size > 0 && body_limited(limits->max_chunks) &&
        d->chunk_count >= limits->max_chunks) {  // the last chunk is not counted
        return body_fail(BodyError::kTooManyChunks, line.line_len, line.size);
    }
    if (body_limited(limits->max_data) &&
        (line.ext_len > limits->max_data - d->data_total - d->framing_total ||
         line.size > limits->max_data - d->data_total - d->framing_total - line.ext_len)) {
        return body_fail(BodyError::kDataTooLarge, line.line_len, line.size);
    }
    return {BodyEvent::kChunkLine, BodyError::kNone, line.line_len, line.size, line.ext_len};
}

inline BodyStep body_trailer_step(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                                  ssize avail) {
    const TrailerLine line =
        parse_trailer_line(p, avail, d->trailer_bytes, limits->trailer_max_bytes);
    switch (line.result) {
    case TrailerResult::kNeedMore: return kBodyNeedMore;
    case TrailerResult::kTooLarge: return body_fail(BodyError::kTrailerTooLarge);
    case TrailerResult::kMalformed: return body_fail(BodyError::kTrailerLineMalformed);
    case TrailerResult::kOverflow: return body_fail(BodyError::kTrailerOverflow);
    case TrailerResult::kEnd: return {BodyEvent::kTrailerEnd, BodyError::kNone, line.line_len, 0};
    case TrailerResult::kField: break;
    }
    if (body_limited(limits->trailer_max_lines) && d->trailer_count >= limits->trailer_max_lines) {
        return body_fail(BodyError::kTooManyTrailerLines, line.line_len);
    }
    if (body_limited(limits->max_data) &&
        line.line_len > limits->max_data - d->data_total - d->framing_total) {
        return body_fail(BodyError::kDataTooLarge, line.line_len);
    }
    return {BodyEvent::kTrailerLine, BodyError::kNone, line.line_len, 0};
}

// The chunk-size line or trailer line step.
// Always inlined: out of line, the call and the returned step cost more
// than the checks themselves.
[[gnu::always_inline]] inline BodyStep body_line_step(const BodyDecoder *d,
                                                      const BodyLimits *limits, const char *p,
                                                      ssize avail) {
    return d->phase == BodyPhase::kChunkSize ? body_chunk_size_step(d, limits, p, avail)
                                             : body_trailer_step(d, limits, p, avail);
}

inline BodyStep body_next(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                          ssize avail) {
    switch (d->phase) {
    case BodyPhase::kLength:
    case BodyPhase::kChunkData:
        if (avail <= 0) {
            return {BodyEvent::kNeedMore, BodyError::kNone, 0, 0};
        }
        return {BodyEvent::kData, BodyError::kNone, avail < d->remaining ? avail : d->remaining, 0};
    case BodyPhase::kUntilClose:
        if (avail <= 0) {
            return {BodyEvent::kNeedMore, BodyError::kNone, 0, 0};
        }
        return {BodyEvent::kData, BodyError::kNone, avail, 0};
    case BodyPhase::kChunkEnd:
        if (avail < 2) {
            return {BodyEvent::kNeedMore, BodyError::kNone, 0, 0};  // one wrong byte waits too
        }
        if (p[0] != '\r' || p[1] != '\n') {
            return {BodyEvent::kError, BodyError::kChunkEndMalformed, 0, 0};
        }
        return {BodyEvent::kChunkEnd, BodyError::kNone, 2, 0};
    case BodyPhase::kChunkSize:
    case BodyPhase::kTrailers: return body_line_step(d, limits, p, avail);
    case BodyPhase::kDone: break;
    }
    return {BodyEvent::kDone, BodyError::kNone, 0, 0};
}
