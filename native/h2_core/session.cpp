// One HTTP/2 server connection over libnghttp2 (see session.h).
#include "h2_core/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace h2 {

struct Session::Stream {
    std::int32_t id = 0;
    // The request head as it is decoded: names and values back to back,
    // with their lengths in `spans` (name, value, name, value, ...).
    std::string head;
    std::vector<std::size_t> spans;
    std::size_t list_size = 0;
    bool too_large = false;
    bool head_done = false;
    double began = 0.0;  // the receive's `now` when its head began
    // The response body waiting for the peer's window: out[out_pos, end).
    std::string out;
    std::size_t out_pos = 0;
    bool eof = false;                   // finish() called: nothing follows `out`
    bool deferred = false;              // the data source said "later": resume on more
    bool paused = false;                // events.pause(true) was told
    bool reset_after = false;           // RST_STREAM NO_ERROR once the response's end is out
    std::vector<std::string> trailers;  // name, value, name, value, ...
};

namespace {

Session *of(void *user_data) { return static_cast<Session *>(user_data); }

int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    return of(user_data)->on_begin_headers(frame->hd.stream_id);
}

int on_header(nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name,
              std::size_t namelen, const std::uint8_t *value, std::size_t valuelen, std::uint8_t,
              void *user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    return of(user_data)->on_header(frame->hd.stream_id,
                                    {reinterpret_cast<const char *>(name), namelen},
                                    {reinterpret_cast<const char *>(value), valuelen});
}

int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
    return of(user_data)->on_frame(frame->hd.stream_id, frame->hd.type, frame->hd.flags,
                                   frame->hd.length);
}

int on_data_chunk(nghttp2_session *, std::uint8_t, std::int32_t stream, const std::uint8_t *data,
                  std::size_t len, void *user_data) {
    return of(user_data)->on_data(stream, reinterpret_cast<const char *>(data), len);
}

int on_frame_send(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
    return of(user_data)->on_sent(frame->hd.stream_id, frame->hd.flags);
}

int on_stream_close(nghttp2_session *, std::int32_t stream, std::uint32_t code, void *user_data) {
    return of(user_data)->on_close(stream, code);
}

ssize_t read_body(nghttp2_session *, std::int32_t stream, std::uint8_t *buf, std::size_t length,
                  std::uint32_t *flags, nghttp2_data_source *, void *user_data) {
    return of(user_data)->read_body(stream, reinterpret_cast<char *>(buf), length, flags);
}

// nghttp2 copies names and values it is given (no NO_COPY flags).
nghttp2_nv nv_of(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
            reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Session::Session(const Limits &limits, const Events &events) : limits_(limits), events_(events) {
    nghttp2_session_callbacks *callbacks = nullptr;
    nghttp2_option *option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return;
    }
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, h2::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, h2::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    // The owner opens the windows as it passes request bytes on (consume).
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_continuations(option, limits.max_continuations);
    nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst,
                                               limits.resets_per_second);
    // SETTINGS entries and queued acknowledgements (a peer that sends PING
    // and SETTINGS but never reads): nghttp2's own bounds, made explicit.
    nghttp2_option_set_max_settings(option, 32);
    nghttp2_option_set_max_outbound_ack(option, 1000);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, limits.header_table_size);
    const int rc = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) {
        session_ = nullptr;
        return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits.stream_window)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, limits.header_table_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              limits.connection_window) != 0) {
        nghttp2_session_del(session_);
        session_ = nullptr;
    }
}

Session::~Session() {
    if (session_ != nullptr) {
        nghttp2_session_del(session_);  // deletes no Stream: on_close does not run
    }
    for (Stream *s : open_) {
        delete s;
    }
}

Session::Stream *Session::find(std::int32_t stream) const {
    if (session_ == nullptr || stream <= 0) {
        return nullptr;
    }
    return static_cast<Stream *>(nghttp2_session_get_stream_user_data(session_, stream));
}

int Session::receive(const char *bytes, std::size_t n, double now) {
    if (session_ == nullptr || fault_ != Fault::kNone) {
        return -1;
    }
    now_ = now;
    const ssize_t rc =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t *>(bytes), n);
    if (fault_ != Fault::kNone) {
        return -1;
    }
    if (rc == NGHTTP2_ERR_FLOODED) {
        // Acknowledgements (PING, SETTINGS) queued past nghttp2's bound: a
        // peer that sends them faster than it reads.
        flood();
        return -1;
    }
    if (rc < 0) {
        fault_ = rc == NGHTTP2_ERR_NOMEM ? Fault::kMemory : Fault::kProtocol;
        if (fault_ == Fault::kProtocol) {
            // A bad preface, a frame that breaks the connection: nghttp2 has
            // queued its GOAWAY where it can; one more cannot hurt.
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        }
        return -1;
    }
    if (!nghttp2_session_want_read(session_) && !draining_ && !peer_left_) {
        // nghttp2 ended the session itself (the reset rate limit, a
        // GOAWAY of the peer): what is queued goes out, then the close.
        fault_ = Fault::kProtocol;
        return -1;
    }
    return 0;
}

int Session::collect(std::string *out) {
    if (session_ == nullptr) {
        return -1;
    }
    try {
        for (;;) {
            const std::uint8_t *data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fault_ = n == NGHTTP2_ERR_NOMEM ? Fault::kMemory : Fault::kProtocol;
                return -1;
            }
            if (n == 0) {
                break;
            }
            out->append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        fault_ = Fault::kMemory;
        return -1;
    }
    if (fault_ == Fault::kNone && !draining_ && !peer_left_ &&
        !nghttp2_session_want_read(session_)) {
        // nghttp2 ended the session on its own (its bounds on resets and
        // CONTINUATION frames, a frame that breaks the connection): its
        // GOAWAY has just gone out.
        fault_ = Fault::kProtocol;
    }
    // Streams whose held bytes went out below the low mark resume, now that
    // nghttp2 is no longer running.
    std::vector<std::int32_t> resumed;
    resumed.swap(resumed_);
    for (const std::int32_t id : resumed) {
        if (events_.pause != nullptr && find(id) != nullptr) {
            events_.pause(events_.ctx, id, false);
        }
    }
    return 0;
}

bool Session::wants_write() const {
    return session_ != nullptr && nghttp2_session_want_write(session_) != 0;
}

bool Session::wants_read() const {
    return session_ != nullptr && fault_ == Fault::kNone && nghttp2_session_want_read(session_);
}

bool Session::idle() const { return open_.empty(); }

double Session::oldest_head() const {
    double oldest = -1.0;
    for (const Stream *s : open_) {
        if (!s->head_done && (oldest < 0.0 || s->began < oldest)) {
            oldest = s->began;
        }
    }
    return oldest;
}

int Session::respond(std::int32_t stream, unsigned status, const std::vector<Field> &fields,
                     bool end_stream) {
    if (find(stream) == nullptr || status < 100 || status > 999) {
        return -1;
    }
    char code[4] = {static_cast<char>('0' + status / 100),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    '\0'};
    try {
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size() + 1);
        nva.push_back(nv_of(":status", {code, 3}));
        for (const Field &f : fields) {
            nva.push_back(nv_of(f.name, f.value));
        }
        if (status < 200) {
            return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(),
                                          nva.size(), nullptr) < 0
                       ? -1
                       : 0;
        }
        nghttp2_data_provider provider = {};
        provider.read_callback = h2::read_body;
        return nghttp2_submit_response(session_, stream, nva.data(), nva.size(),
                                       end_stream ? nullptr : &provider) != 0
                   ? -1
                   : 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int Session::send(std::int32_t stream, const char *bytes, std::size_t n) {
    Stream *s = find(stream);
    if (s == nullptr || s->eof) {
        return -1;
    }
    try {
        s->out.append(bytes, n);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_, stream);
    }
    if (!s->paused && held(stream) > limits_.stream_buffer) {
        s->paused = true;
        if (events_.pause != nullptr) {
            events_.pause(events_.ctx, stream, true);
        }
    }
    return 0;
}

int Session::finish(std::int32_t stream, const std::vector<Field> &trailers) {
    Stream *s = find(stream);
    if (s == nullptr || s->eof) {
        return -1;
    }
    try {
        for (const Field &f : trailers) {
            s->trailers.emplace_back(f.name);
            s->trailers.emplace_back(f.value);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    s->eof = true;
    if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_, stream);
    }
    return 0;
}

std::size_t Session::held(std::int32_t stream) const {
    const Stream *s = find(stream);
    return s == nullptr ? 0 : s->out.size() - s->out_pos;
}

void Session::consume(std::int32_t stream, std::size_t n) {
    if (session_ == nullptr || n == 0) {
        return;
    }
    if (nghttp2_session_consume(session_, stream, n) != 0) {
        nghttp2_session_consume_connection(session_, n);  // the stream is gone
    }
}

void Session::reset(std::int32_t stream, std::uint32_t code) {
    if (find(stream) != nullptr) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
    }
}

void Session::reset_after_response(std::int32_t stream) {
    Stream *s = find(stream);
    if (s == nullptr) {
        return;
    }
    if (nghttp2_session_get_stream_local_close(session_, stream) == 1) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR);
        return;
    }
    s->reset_after = true;
}

int Session::on_sent(std::int32_t stream, std::uint8_t flags) {
    Stream *s = find(stream);
    if (s != nullptr && s->reset_after && (flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s->reset_after = false;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR);
    }
    return 0;
}

void Session::drain(double now) {
    if (session_ == nullptr || draining_) {
        return;
    }
    draining_ = true;
    drain_began_ = now;
    // RFC 9113 section 6.8: first a GOAWAY naming the largest stream id, so
    // that streams the client has already sent are still taken; the final
    // one, naming the last stream taken, once a PING has come back (a round
    // trip later).
    if (nghttp2_submit_shutdown_notice(session_) == 0 &&
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
        awaiting_ping_ = true;
        return;
    }
    final_goaway();
}

void Session::final_goaway() {
    awaiting_ping_ = false;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

void Session::terminate(std::uint32_t code) {
    draining_ = true;  // our end, not the peer's fault
    if (session_ != nullptr) {
        nghttp2_session_terminate_session(session_, code);
    }
}

// ---- nghttp2's callbacks ------------------------------------------------------

int Session::on_begin_headers(std::int32_t stream) {
    if (fault_ != Fault::kNone) {
        return 0;
    }
    Stream *s = new (std::nothrow) Stream;
    if (s == nullptr) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->id = stream;
    s->began = now_;
    try {
        open_.push_back(s);
    } catch (const std::bad_alloc &) {
        delete s;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    nghttp2_session_set_stream_user_data(session_, stream, s);
    return 0;
}

int Session::on_header(std::int32_t stream, std::string_view name, std::string_view value) {
    Stream *s = find(stream);
    if (s == nullptr || fault_ != Fault::kNone) {
        return 0;
    }
    if (s->head_done) {
        return 0;  // request trailers: not passed on
    }
    s->list_size += name.size() + value.size() + 32;
    if (s->too_large || s->list_size > limits_.max_header_list) {
        s->too_large = true;
        return 0;  // answered with 431 once the head is complete
    }
    try {
        s->head.append(name);
        s->head.append(value);
        s->spans.push_back(name.size());
        s->spans.push_back(value.size());
    } catch (const std::bad_alloc &) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
}

int Session::on_frame(std::int32_t stream, std::uint8_t type, std::uint8_t flags,
                      std::size_t length) {
    if (fault_ != Fault::kNone) {
        return 0;
    }
    const bool end_stream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (type) {
    case NGHTTP2_HEADERS: break;
    case NGHTTP2_DATA:
        // An empty DATA frame that ends nothing carries nothing: a flood of
        // them costs the proxy work without moving the exchange.
        if (length == 0 && !end_stream && !count_control()) {
            return 0;
        }
        if (end_stream) {
            Stream *s = find(stream);
            if (s != nullptr && s->head_done && !s->too_large && events_.data != nullptr &&
                events_.data(events_.ctx, stream, nullptr, 0, true) < 0) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream,
                                          NGHTTP2_INTERNAL_ERROR);
            }
        }
        return 0;
    case NGHTTP2_PING:
        if ((flags & NGHTTP2_FLAG_ACK) != 0 && awaiting_ping_) {
            final_goaway();  // the drain's round trip is over
        }
        count_control();
        return 0;
    case NGHTTP2_RST_STREAM: counts_.resets_in++; [[fallthrough]];
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PRIORITY:
    case NGHTTP2_WINDOW_UPDATE: count_control(); return 0;
    case NGHTTP2_GOAWAY: peer_left_ = true; return 0;
    default: return 0;
    }
    Stream *s = find(stream);
    if (s == nullptr) {
        return 0;
    }
    if (s->head_done) {
        // Trailers of the request: the body ends here.
        if (end_stream && !s->too_large && events_.data != nullptr &&
            events_.data(events_.ctx, stream, nullptr, 0, true) < 0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }
    s->head_done = true;
    if (s->too_large) {
        // RFC 9113 section 10.5.1: the list was decoded (the HPACK state
        // stays in step); the request is refused with 431.
        counts_.refused_heads++;
        respond(stream, 431, {}, true);
        if (!end_stream) {
            reset_after_response(stream);
        }
        return 0;
    }
    counts_.streams++;
    std::vector<Field> fields;
    try {
        fields.reserve(s->spans.size() / 2);
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < s->spans.size(); i += 2) {
            const std::string_view name(s->head.data() + at, s->spans[i]);
            at += s->spans[i];
            const std::string_view value(s->head.data() + at, s->spans[i + 1]);
            at += s->spans[i + 1];
            fields.push_back({name, value});
        }
    } catch (const std::bad_alloc &) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
        return 0;
    }
    if (events_.request == nullptr ||
        events_.request(events_.ctx, stream, fields.data(), fields.size(), end_stream) < 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
}

int Session::on_data(std::int32_t stream, const char *bytes, std::size_t n) {
    Stream *s = find(stream);
    if (fault_ != Fault::kNone || s == nullptr || !s->head_done || s->too_large ||
        events_.data == nullptr) {
        consume(stream, n);  // nobody takes them: the window opens at once
        return 0;
    }
    if (events_.data(events_.ctx, stream, bytes, n, false) < 0) {
        consume(stream, n);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
}

int Session::on_close(std::int32_t stream, std::uint32_t code) {
    Stream *s = find(stream);
    if (s == nullptr) {
        return 0;
    }
    nghttp2_session_set_stream_user_data(session_, stream, nullptr);
    open_.erase(std::find(open_.begin(), open_.end(), s));
    const bool told = s->head_done && !s->too_large;
    delete s;
    if (told && events_.closed != nullptr) {
        events_.closed(events_.ctx, stream, code);
    }
    return 0;
}

long Session::read_body(std::int32_t stream, char *buf, std::size_t length, std::uint32_t *flags) {
    Stream *s = find(stream);
    if (s == nullptr) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::size_t n = std::min(length, s->out.size() - s->out_pos);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) {
        s->out.clear();
        s->out_pos = 0;
    } else if (s->out_pos > limits_.stream_buffer) {
        s->out.erase(0, s->out_pos);
        s->out_pos = 0;
    }
    note_held(s);
    if (n == 0 && !s->eof) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (s->eof && s->out.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!s->trailers.empty() && submit_trailers(s)) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
    }
    return static_cast<long>(n);
}

// Whether the trailer fields went in as a HEADERS frame to follow the data.
bool Session::submit_trailers(Stream *s) {
    try {
        std::vector<nghttp2_nv> nva;
        for (std::size_t i = 0; i + 1 < s->trailers.size(); i += 2) {
            nva.push_back(nv_of(s->trailers[i], s->trailers[i + 1]));
        }
        return nghttp2_submit_trailer(session_, s->id, nva.data(), nva.size()) == 0;
    } catch (const std::bad_alloc &) {
        return false;  // the body ends without them
    }
}

// ---- bounds ---------------------------------------------------------------------

// Counts one control frame in the current second; false once the bound is
// passed (the connection is then ending).
bool Session::count_control() {
    counts_.control_in++;
    if (now_ - window_start_ >= 1.0 || now_ < window_start_) {
        window_start_ = now_;
        window_count_ = 0;
    }
    if (++window_count_ > limits_.control_per_second) {
        flood();
        return false;
    }
    return true;
}

void Session::flood() {
    fault_ = Fault::kFlood;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Session::note_held(Stream *s) {
    if (s->paused && s->out.size() - s->out_pos <= limits_.stream_buffer / 2) {
        s->paused = false;
        try {
            resumed_.push_back(s->id);  // told after mem_send returns (collect)
        } catch (const std::bad_alloc &) {
            s->paused = true;  // asked again at the next read
        }
    }
}

}  // namespace h2
