/*
 * Sets the starting state that body_next and body_commit then work from, and turns the error of a
 * failed step into an answer status or a fixed name.
 */
#include "http/body.h"

void body_begin(BodyDecoder *d, BodyFraming framing, ssize length) {
    *d = BodyDecoder{};
    d->framing = framing;
    switch (framing) {
    case BodyFraming::kLength:
        // An empty body must start in kDone: in kLength, body_next would answer kNeedMore while no
        // bytes are at hand. A negative length, say -1, ends up the same way, with remaining 0.
        d->phase = length > 0 ? BodyPhase::kLength : BodyPhase::kDone;
        d->remaining = length > 0 ? length : 0;
        break;
    case BodyFraming::kChunked: d->phase = BodyPhase::kChunkSize; break;
    case BodyFraming::kUntilClose: d->phase = BodyPhase::kUntilClose; break;
    }
}

unsigned body_error_status(BodyError error) {
    switch (error) {
    case BodyError::kChunkLineTooLong:
    case BodyError::kTooManyChunks:
    case BodyError::kDataTooLarge:
    case BodyError::kTrailerTooLarge:
    case BodyError::kTooManyTrailerLines: return 413;
    case BodyError::kNone:
    case BodyError::kChunkLineMalformed:
    case BodyError::kChunkEndMalformed:
    case BodyError::kTrailerLineMalformed:
    case BodyError::kTrailerOverflow: break;
    }
    // Reached by the cases that break, kNone among them, and by a value outside the enumeration.
    return 400;
}

const char *body_error_name(BodyError error) {
    switch (error) {
    case BodyError::kNone: return "none";
    case BodyError::kChunkLineTooLong: return "chunk_line_too_long";
    case BodyError::kChunkLineMalformed: return "chunk_line_malformed";
    case BodyError::kTooManyChunks: return "too_many_chunks";
    case BodyError::kDataTooLarge: return "data_too_large";
    case BodyError::kChunkEndMalformed: return "chunk_end_malformed";
    case BodyError::kTrailerTooLarge: return "trailer_too_large";
    case BodyError::kTrailerLineMalformed: return "trailer_line_malformed";
    case BodyError::kTrailerOverflow: return "trailer_overflow";
    case BodyError::kTooManyTrailerLines: return "too_many_trailer_lines";
    }
    // Each named enumerator has returned by now, so callers get a printable string even for an
    // out-of-range value.
    return "unknown";
}
