#include "http/body.h"

namespace {

constexpr BodyStep kNeedMore = {BodyEvent::kNeedMore, BodyError::kNone, 0, 0};

constexpr BodyStep fail(BodyError error, ssize len = 0, ssize size = 0) {
    return {BodyEvent::kError, error, len, size};
}

bool limited(ssize limit) { return limit != kBodyNoLimit; }

BodyStep chunk_size_step(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                         ssize avail) {
    const ChunkSizeLine line =
        parse_chunk_size_line(p, avail, limits->chunk_line_max_lf, limits->chunk_line_wait);
    switch (line.result) {
    case LineResult::kNeedMore:
        return kNeedMore;
    case LineResult::kTooLong:
        return fail(BodyError::kChunkLineTooLong);
    case LineResult::kMalformed:
        return fail(BodyError::kChunkLineMalformed);
    case LineResult::kOk:
        break;
    }
    if (line.size > 0) {  // the last chunk counts against neither limit
        if (limited(limits->max_chunks) && d->chunk_count >= limits->max_chunks) {
            return fail(BodyError::kTooManyChunks, line.line_len, line.size);
        }
        if (limited(limits->max_data) && line.size > limits->max_data - d->data_total) {
            return fail(BodyError::kDataTooLarge, line.line_len, line.size);
        }
    }
    return {BodyEvent::kChunkLine, BodyError::kNone, line.line_len, line.size};
}

BodyStep trailer_step(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                      ssize avail) {
    const TrailerLine line =
        parse_trailer_line(p, avail, d->trailer_bytes, limits->trailer_max_bytes);
    switch (line.result) {
    case TrailerResult::kNeedMore:
        return kNeedMore;
    case TrailerResult::kTooLarge:
        return fail(BodyError::kTrailerTooLarge);
    case TrailerResult::kMalformed:
        return fail(BodyError::kTrailerLineMalformed);
    case TrailerResult::kOverflow:
        return fail(BodyError::kTrailerOverflow);
    case TrailerResult::kEnd:
        return {BodyEvent::kTrailerEnd, BodyError::kNone, line.line_len, 0};
    case TrailerResult::kField:
        break;
    }
    if (limited(limits->trailer_max_lines) && d->trailer_count >= limits->trailer_max_lines) {
        return fail(BodyError::kTooManyTrailerLines, line.line_len);
    }
    return {BodyEvent::kTrailerLine, BodyError::kNone, line.line_len, 0};
}

}  // namespace

void body_begin(BodyDecoder *d, BodyFraming framing, ssize length) {
    *d = BodyDecoder{};
    switch (framing) {
    case BodyFraming::kLength:
        d->phase = length > 0 ? BodyPhase::kLength : BodyPhase::kDone;
        d->remaining = length > 0 ? length : 0;
        break;
    case BodyFraming::kChunked:
        d->phase = BodyPhase::kChunkSize;
        break;
    case BodyFraming::kUntilClose:
        d->phase = BodyPhase::kUntilClose;
        break;
    }
}

BodyStep body_line_step(const BodyDecoder *d, const BodyLimits *limits, const char *p,
                        ssize avail) {
    return d->phase == BodyPhase::kChunkSize ? chunk_size_step(d, limits, p, avail)
                                             : trailer_step(d, limits, p, avail);
}

unsigned body_error_status(BodyError error) {
    switch (error) {
    case BodyError::kChunkLineTooLong:
    case BodyError::kTooManyChunks:
    case BodyError::kDataTooLarge:
    case BodyError::kTrailerTooLarge:
    case BodyError::kTooManyTrailerLines:
        return 413;
    case BodyError::kNone:
    case BodyError::kChunkLineMalformed:
    case BodyError::kChunkEndMalformed:
    case BodyError::kTrailerLineMalformed:
    case BodyError::kTrailerOverflow:
        break;
    }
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
    return "unknown";
}
