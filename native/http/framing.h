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
