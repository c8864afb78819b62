// HTTP/2 response frames from the proxy's HTTP/1.1 response (see response_text.h).
#include "h2_core/response_text.h"

#include <new>
#include <string_view>

#include "http/syntax.h"

namespace h2 {

namespace {

// The most a head may buffer before its end (the proxy writes far less).
constexpr std::size_t kMaxHead = 65536;

// Fields of HTTP/1.1 connection management, which HTTP/2 forbids
// (RFC 9113 section 8.2.2).
bool connection_specific(std::string_view name) {
    // Exact comparison is enough because split_fields has already lowercased the names.
    return name == kConnectionName || name == kKeepAliveName || name == "proxy-connection" ||
           name == kTransferEncodingName || name == kUpgradeName || name == kTeName;
}

// Strips spaces and tabs at both ends by narrowing the view; nothing is copied, and a value of
// blanks alone becomes empty.
std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return v;
}

// Splits "name: value" lines (each ending CR LF) into fields, lowercasing
// the names in place. False for a line that is not a field.
bool split_fields(std::string &text, std::size_t from, std::size_t to, std::vector<Field> *fields) {
    while (from < to) {
        // `to` lies just past the last line's CR LF, so an empty range succeeds with no fields. On
        // failure, the fields split so far stay in the vector.
        const std::size_t eol = text.find("\r\n", from);
        if (eol == std::string::npos || eol > to) {
            return false;
        }
        const std::size_t colon = text.find(':', from);
        // The search for ':' does not stop at the line's end, so a line without one may find a
        // later line's colon; `colon >= eol` rejects that. An empty name is rejected too.
        if (colon == std::string::npos || colon >= eol || colon == from ||
            !is_token(text.data() + from, static_cast<ssize>(colon - from))) {
            return false;
        }
        lowercase_token(text.data() + from, static_cast<ssize>(colon - from));
        // Name and value are views into `text`, which must not be changed or freed while the
        // fields are in use.
        fields->push_back({std::string_view(text.data() + from, colon - from),
                           trim(std::string_view(text.data() + colon + 1, eol - colon - 1))});
        from = eol + 2;
    }
    return true;
}

}  // namespace

// Takes the response in pieces of any size: what cannot be used yet waits in pending_ for the next
// call. A failure is final, as later calls return -1 at once, and stream_write answers -1 by
// resetting the stream. After a complete response only an empty piece is accepted.
int ResponseReader::feed(const char *bytes, std::size_t n, const ResponseSink &sink) {
    if (phase_ == Phase::kFailed) {
        return -1;
    }
    if (phase_ == Phase::kDone) {
        return n == 0 ? 0 : -1;
    }
    try {
        pending_.append(bytes, n);
        // Loops because an interim head leaves the phase at kHead: a 103 and the final 200 may
        // arrive in one piece, and both are passed on here.
        while (phase_ == Phase::kHead) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (pending_.size() > kMaxHead) {
                    phase_ = Phase::kFailed;
                    return -1;
                }
                return 0;
            }
            if (head(sink, end) < 0) {
                phase_ = Phase::kFailed;
                return -1;
            }
        }
        if (phase_ == Phase::kBody && body(sink) < 0) {
            phase_ = Phase::kFailed;
            return -1;
        }
        if (phase_ == Phase::kDone && !pending_.empty()) {
            phase_ = Phase::kFailed;  // bytes after a complete response
            return -1;
        }
    } catch (const std::bad_alloc &) {
        phase_ = Phase::kFailed;
        return -1;
    }
    return 0;
}

// One head, pending_[0, end + 4): the status line and fields.
int ResponseReader::head(const ResponseSink &sink, std::size_t end) {
    const std::size_t line_end = pending_.find("\r\n");
    // "HTTP/1.1 200" is 12 characters, with the space at index 8 and the status digits at 9 to 11,
    // so a shorter line cannot be indexed safely below. A reason phrase is not required.
    if (line_end < 12 || pending_.compare(0, 7, "HTTP/1.") != 0 || pending_[8] != ' ') {
        return -1;
    }
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; i++) {
        const char c = pending_[i];
        if (c < '0' || c > '9') {
            return -1;
        }
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    std::vector<Field> fields;
    // The range runs to `end + 2` to take in the last field's own CR LF but not the empty line.
    // With no fields, line_end equals end and the range is empty.
    if (!split_fields(pending_, line_end + 2, end + 2, &fields)) {
        return -1;
    }
    bool chunked = false;
    ssize length = -1;
    std::vector<Field> kept;
    for (const Field &f : fields) {
        if (f.name == kTransferEncodingName) {
            chunked = true;  // the proxy relays no other coding towards a client
        } else if (f.name == kContentLengthName) {
            length = 0;
            for (const char c : f.value) {
                // The bound is tested before the multiplication, so length never exceeds
                // kMaxChunkSize + 9. "12" goes 0, 1, 12; a sign or an inner blank fails the head.
                if (c < '0' || c > '9' || length > (kMaxChunkSize / 10)) {
                    return -1;
                }
                length = length * 10 + (c - '0');
            }
        }
        // Content-Length is kept for the client, while Transfer-Encoding is only noted above,
        // since DATA frames replace the chunk framing.
        if (!connection_specific(f.name)) {
            kept.push_back(f);
        }
    }
    if (status == 101 || status < 100) {
        return -1;  // no upgrade is asked over HTTP/2
    }
    if (status < 200) {
        // The sink runs before the erase because `kept` holds views into pending_. The phase stays
        // kHead, so the final head is still awaited.
        const int rc = sink.head(sink.ctx, status, kept, false);
        pending_.erase(0, end + 4);
        return rc;
    }
    // For these the head itself carries the end of the stream, and sink.end is not called. A HEAD
    // answer may still announce a nonzero Content-Length, which is passed on with no body
    // expected.
    const bool bodiless = head_request_ || status == 204 || status == 304 || length == 0;
    if (sink.head(sink.ctx, status, kept, bodiless) < 0) {
        return -1;
    }
    head_sent_ = true;
    pending_.erase(0, end + 4);
    if (bodiless) {
        phase_ = Phase::kDone;
        return 0;
    }
    phase_ = Phase::kBody;
    // Chunked takes precedence over a length; with neither, the body lasts until close() is
    // called.
    if (chunked) {
        body_begin(&decoder_, BodyFraming::kChunked, 0);
    } else if (length > 0) {
        body_begin(&decoder_, BodyFraming::kLength, length);
    } else {
        body_begin(&decoder_, BodyFraming::kUntilClose, 0);
    }
    return 0;
}

// `p` and `avail` are a cursor over pending_, which is trimmed only on the way out. Payload goes
// to the sink straight from the buffer, with the chunk framing left out.
int ResponseReader::body(const ResponseSink &sink) {
    const char *p = pending_.data();
    ssize avail = static_cast<ssize>(pending_.size());
    for (;;) {
        if (body_ends_at_close(&decoder_)) {
            if (avail > 0 && sink.data(sink.ctx, p, static_cast<std::size_t>(avail)) < 0) {
                return -1;
            }
            pending_.clear();
            return 0;
        }
        const BodyStep s = body_next(&decoder_, &kResponseBodyLimits, p, avail);
        switch (s.event) {
        case BodyEvent::kNeedMore:
            // Keeps just the unread tail for the next feed: with 10 bytes pending and 3 left, the
            // first 7 are erased.
            pending_.erase(0, pending_.size() - static_cast<std::size_t>(avail));
            return 0;
        case BodyEvent::kError: return -1;
        case BodyEvent::kData:
            if (sink.data(sink.ctx, p, static_cast<std::size_t>(s.len)) < 0) {
                return -1;
            }
            break;
        case BodyEvent::kTrailerLine:
            // Trailer lines are copied to a member because they may arrive over several feeds, and
            // pending_ is trimmed between them.
            trailer_text_.append(p, static_cast<std::size_t>(s.len));
            break;
        case BodyEvent::kChunkLine:
        case BodyEvent::kChunkEnd:
        case BodyEvent::kTrailerEnd: break;
        case BodyEvent::kDone: {
            phase_ = Phase::kDone;
            std::vector<Field> trailers, kept;
            // Trailer lines that are not fields, or not allowed as trailers
            // in HTTP/2, are left out.
            if (split_fields(trailer_text_, 0, trailer_text_.size(), &trailers)) {
                for (const Field &f : trailers) {
                    if (!connection_specific(f.name) && f.name != kContentLengthName &&
                        is_field_value(f.value.data(), static_cast<ssize>(f.value.size()))) {
                        kept.push_back(f);
                    }
                }
            }
            pending_.erase(0, pending_.size() - static_cast<std::size_t>(avail));
            return sink.end(sink.ctx, kept);
        }
        }
        body_commit(&decoder_, s);
        p += s.len;
        avail -= s.len;
        // A body of known length is finished on its last byte, in the same call, rather than at
        // the next feed, which might not come. Bytes left over stay in pending_, where feed turns
        // them into a failure.
        if (body_done(&decoder_) && decoder_.framing == BodyFraming::kLength) {
            phase_ = Phase::kDone;
            pending_.erase(0, pending_.size() - static_cast<std::size_t>(avail));
            return sink.end(sink.ctx, {});
        }
    }
}

// Tells a proper end from a truncated one. Only a body delimited by the close ends here, with
// sink.end; a missing head, or 4 bytes of a promised 10, gives -1, and stream_close resets the
// stream.
int ResponseReader::close(const ResponseSink &sink) {
    if (phase_ == Phase::kDone) {
        return 0;
    }
    if (phase_ == Phase::kBody && body_ends_at_close(&decoder_)) {
        phase_ = Phase::kDone;
        return sink.end(sink.ctx, {});
    }
    phase_ = Phase::kFailed;
    return -1;
}

}  // namespace h2
