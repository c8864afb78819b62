// Framing pieces shared by the request and response sides (Python-free):
// the head terminator search with resume, chunk-size lines, trailer lines.
#pragma once
#include "core/ssize.h"

// Where a resumed search for CR LF CR LF starts: `scan_from` less three bytes,
// so that a terminator split across two receives is found, but never before
// `pos`.
inline ssize head_search_start(ssize pos, ssize scan_from) {
    if (scan_from < pos) {
        return pos;
    }
    if (scan_from <= pos + 3) {
        return scan_from;
    }
    return scan_from - 3;
}

// Offset of the CR of the first CR LF CR LF that starts in [from, len - 4],
// or -1.
ssize find_head_end(const char *data, ssize from, ssize len);

// True when data[from, len) holds a LF not preceded by CR in the head that
// starts at `pos` (a LF at `pos` has nothing before it). Every line of a
// head ends in CR LF and no other place may hold a LF, so such a head can
// never be accepted: both sides refuse it at once rather than when their
// time-out runs out (LF-only lines have no CR LF CR LF to wait for). Used
// only while the terminator is missing; a complete head is judged line by
// line.
bool has_bare_lf(const char *data, ssize pos, ssize from, ssize len);

// ---- chunked framing (RFC 9112 section 7.1) ------------------------------

// Bytes buffered without LF that a chunk-size line may take before it is
// refused.
inline constexpr ssize kChunkLineWait = 8192;
// Farthest the LF may lie from the start of a chunk-size line (the `max_lf`
// argument below): a request's line may take 8193 bytes, a response's 8192.
inline constexpr ssize kRequestChunkLineMaxLf = 8192;
inline constexpr ssize kResponseChunkLineMaxLf = 8191;
// Largest chunk size: 2^59 - 1 (fifteen hex digits, 7 then F...).
inline constexpr ssize kMaxChunkSize = 0x7FFFFFFFFFFFFFF;
inline constexpr ssize kMaxChunks = 4096;
inline constexpr ssize kMaxTrailerBytes = 65536;
inline constexpr ssize kMaxTrailerLines = 128;

enum class LineResult {
    kNeedMore,   // no LF yet, still within the limit: wait
    kTooLong,    // no LF and more buffered than the limit allows
    kMalformed,  // LF too far, bare LF, bad digits or extension
    kOk,
};

struct ChunkSizeLine {
    LineResult result;
    ssize size;      // the chunk size (kOk)
    ssize line_len;  // bytes of the line through its LF (kOk)
    ssize ext_len;   // bytes between the last hex digit and the CR: extensions (kOk)
};

// Parses the chunk-size line at `p` (`avail` bytes buffered). The LF may lie
// at most `max_lf` bytes after the line start; more than `wait` bytes without
// LF are too long; extensions are checked with is_chunk_ext and not kept.
ChunkSizeLine parse_chunk_size_line(const char *p, ssize avail, ssize max_lf,
                                    ssize wait = kChunkLineWait);

enum class TrailerResult {
    kNeedMore,   // no LF yet, section within its limit
    kTooLarge,   // no LF and the buffered bytes take the section past its limit
    kMalformed,  // bare LF, or LF as the first byte
    kOverflow,   // a complete line takes the section past its limit
    kField,      // a trailer field line (line_len bytes through LF)
    kEnd,        // the empty line that ends the section
};

struct TrailerLine {
    TrailerResult result;
    ssize line_len;
};

// Classifies the next trailer-section line given the section's bytes so far
// and its limit.
TrailerLine parse_trailer_line(const char *p, ssize avail, ssize trailer_bytes,
                               ssize limit = kMaxTrailerBytes);
