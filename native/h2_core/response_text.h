// HTTP/2 response frames from the HTTP/1.1 response the proxy composed for
// a stream (Python-free): the head becomes HEADERS (status kept,
// connection-specific fields dropped), interim heads interim HEADERS, the
// body DATA with chunked framing removed, and chunked trailers a trailing
// HEADERS. The bytes come from the proxy's own head writer and relay, so
// they are well formed; anything else fails the stream.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "h2_core/session.h"
#include "http/body.h"

namespace h2 {

// Where the frames go. Each answers 0, or -1 to fail the stream.
struct ResponseSink {
    void *ctx = nullptr;
    int (*head)(void *ctx, unsigned status, const std::vector<Field> &fields, bool end_stream);
    int (*data)(void *ctx, const char *bytes, std::size_t n);
    int (*end)(void *ctx, const std::vector<Field> &trailers);
};

class ResponseReader {
public:
    // `head_request`: the request was HEAD, so no body follows any head.
    explicit ResponseReader(bool head_request) : head_request_(head_request) {}

    // Takes response bytes as they are written. 0, or -1 when they cannot
    // be read, bytes after the end of the response included (the stream is
    // then to be reset).
    int feed(const char *bytes, std::size_t n, const ResponseSink &sink);

    // The writer closed. 0 when that ends the response properly (a body
    // that ends at the close, or one complete already), -1 when it cuts
    // the response off.
    int close(const ResponseSink &sink);

    bool head_sent() const { return head_sent_; }
    bool done() const { return phase_ == Phase::kDone; }

private:
    enum class Phase { kHead, kBody, kDone, kFailed };
    int head(const ResponseSink &sink, std::size_t end);
    int body(const ResponseSink &sink);

    bool head_request_;
    bool head_sent_ = false;
    Phase phase_ = Phase::kHead;
    std::string pending_;  // bytes not yet turned into frames
    BodyDecoder decoder_ = {};
    std::string trailer_text_;  // trailer lines, lowercased names
};

}  // namespace h2
