// The HTTP/1.1 form of an HTTP/2 request head (Python-free), so that a
// stream's request meets the same reader, limits and head writer as a
// request on an HTTP/1.1 connection.
//
// nghttp2 has already held the head to RFC 9113 section 8 (pseudo-header
// fields present, single and first; lowercase names; no connection-specific
// fields; `te` only "trailers"; field values without CR, LF or NUL). What
// is left is what HTTP/1.1 has no form for.
#pragma once

#include <cstddef>
#include <string>

#include "h2_core/session.h"

namespace h2 {

enum class RequestFault {
    kNone,
    kAuthorityMismatch,  // `:authority` and `host` name different hosts
    kNoAuthority,        // neither `:authority` nor `host`
    kMemory,
};

// Appends the request line and field lines of `fields` to `out`, then the
// framing of its body and the empty line:
//   - the target is `:path` (`:authority` for CONNECT);
//   - `host` is `:authority` (a `host` field that agrees is dropped);
//   - several `cookie` fields are joined with "; " (RFC 9113 section 8.2.3);
//   - `te: trailers` is dropped (hop-by-hop in HTTP/1.1);
//   - `connection: close` is added: the stream carries one request;
//   - a body without `content-length` (end_stream false) is sent chunked:
//     *chunked is then true and the caller frames each DATA as a chunk.
RequestFault request_text(const Field *fields, std::size_t n, bool end_stream, std::string *out,
                          bool *chunked);

// Appends `n` body bytes as one chunk, or (`n` == 0) the last chunk and the
// empty trailer section. May throw std::bad_alloc.
void chunk(const char *bytes, std::size_t n, std::string *out);

}  // namespace h2
