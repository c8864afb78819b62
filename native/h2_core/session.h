// One HTTP/2 server connection over libnghttp2 (Python-free): framing,
// HPACK and flow control are nghttp2's; this wrapper adds the bounds a
// proxy facing the internet needs (control frames and resets per second,
// header list size, CONTINUATION count), keeps each stream's request head
// until it is complete and each stream's response body until the peer's
// window takes it, and reports what happened through a table of functions.
//
// Use:
//
//     h2::Session s(limits, events);       // events.ctx is the owner
//     if (!s.ok()) ...                      // out of memory
//     s.receive(bytes, n, now);             // events fire from inside
//     s.collect(&out);                      // frames to write, appended
//
// Every method is safe to call from inside an event: the session defers
// nothing it was asked while nghttp2 runs. No exception leaves a method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct nghttp2_session;

namespace h2 {

// The bounds of one connection; each has a safe default.
struct Limits {
    std::uint32_t max_concurrent_streams = 100;
    // Decoded header list of one request: each field's name and value plus
    // 32 (RFC 9113 section 6.5.2).
    std::uint32_t max_header_list = 65536;
    // HPACK dynamic tables: the decoder's (SETTINGS_HEADER_TABLE_SIZE) and
    // the most the encoder uses whatever the peer allows.
    std::uint32_t header_table_size = 4096;
    std::int32_t stream_window = 65535;  // what each stream may send before we consume
    std::int32_t connection_window = 1048576;
    std::uint32_t max_continuations = 8;  // CONTINUATION frames after one HEADERS
    // SETTINGS, PING, PRIORITY, WINDOW_UPDATE, RST_STREAM and empty DATA
    // frames one second may bring; past it the connection ends with GOAWAY
    // ENHANCE_YOUR_CALM.
    std::uint32_t control_per_second = 1000;
    // Streams a peer may reset: a burst, then so many per second (rapid reset).
    std::uint32_t reset_burst = 1000;
    std::uint32_t resets_per_second = 33;
    // Response bytes held per stream beyond what its window takes before the
    // owner is asked to stop producing (events.pause).
    std::size_t stream_buffer = 65536;
};

// One field as nghttp2 decoded it; the spans live until the event returns.
struct Field {
    std::string_view name;
    std::string_view value;
};

// What the session reports. Each takes the owner (`ctx`); stream ids are
// those of the peer's streams. A result of -1 from `request` or `data`
// resets that stream (INTERNAL_ERROR).
struct Events {
    void *ctx = nullptr;
    // A request head is complete: pseudo-header fields first, as nghttp2
    // checked them (RFC 9113 section 8.3). `end_stream` when no body follows.
    int (*request)(void *ctx, std::int32_t stream, const Field *fields, std::size_t n,
                   bool end_stream) = nullptr;
    // Request body bytes; `end_stream` on the last DATA frame (n may be 0).
    int (*data)(void *ctx, std::int32_t stream, const char *bytes, std::size_t n,
                bool end_stream) = nullptr;
    // The stream is gone (closed both ways or reset by either side).
    void (*closed)(void *ctx, std::int32_t stream, std::uint32_t code) = nullptr;
    // The stream's response buffer passed stream_buffer (pause = true) or
    // fell back under half of it (false).
    void (*pause)(void *ctx, std::int32_t stream, bool pause) = nullptr;
};

// Counters of one connection, for tests and metrics.
struct Counts {
    std::uint64_t streams = 0;        // request heads taken
    std::uint64_t resets_in = 0;      // RST_STREAM received
    std::uint64_t control_in = 0;     // control frames received
    std::uint64_t refused_heads = 0;  // header lists past max_header_list
};

enum class Fault {
    kNone,
    kProtocol,  // nghttp2 found the peer at fault (it queued a GOAWAY)
    kFlood,     // a bound of ours was passed (GOAWAY ENHANCE_YOUR_CALM queued)
    kMemory,
};

class Session {
public:
    Session(const Limits &limits, const Events &events);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return session_ != nullptr; }

    // Takes received bytes (all of them). 0, or -1 once the connection is
    // beyond saving (fault() says why); the GOAWAY is then among the frames
    // collect() gives, after which the connection is to be closed.
    int receive(const char *bytes, std::size_t n, double now);

    // Appends every frame ready to go to `out`. 0, or -1 (fault() set).
    int collect(std::string *out);

    // Whether frames wait to be written, or the session still reads.
    bool wants_write() const;
    bool wants_read() const;
    // No stream is open.
    bool idle() const;
    // The `now` of the receive that began the oldest request head still
    // incomplete; a negative value when every head is complete.
    double oldest_head() const;

    // The response head for a stream: `status` and its fields (lowercase
    // names, no connection-specific ones). A 1xx status sends an interim
    // head. Without end_stream, body bytes follow through send().
    int respond(std::int32_t stream, unsigned status, const std::vector<Field> &fields,
                bool end_stream);
    // Response body bytes; held until the peer's window takes them.
    int send(std::int32_t stream, const char *bytes, std::size_t n);
    // The end of the body, with trailer fields (none: END_STREAM on DATA).
    int finish(std::int32_t stream, const std::vector<Field> &trailers);
    // Response bytes held for the stream and not yet framed.
    std::size_t held(std::int32_t stream) const;

    // The stream's request bytes given to the owner were used: its window
    // opens again by `n`.
    void consume(std::int32_t stream, std::size_t n);

    // Ends a stream with RST_STREAM `code` (no-op for one already gone).
    void reset(std::int32_t stream, std::uint32_t code);
    // The response is complete but the request is not: once the response's
    // last frame is out, RST_STREAM NO_ERROR tells the client to stop
    // sending (RFC 9113 section 8.1). A reset sent earlier would overtake
    // the response.
    void reset_after_response(std::int32_t stream);

    // A graceful end in two steps (RFC 9113 section 6.8): GOAWAY naming the
    // largest stream id and a PING; once the PING comes back, GOAWAY with
    // the last stream taken. Streams under way go on, later ones are refused.
    void drain(double now);
    // Whether the drain's PING has gone unanswered for `wait` seconds at
    // `now`; then final_drain() sends the final GOAWAY without it.
    bool drain_overdue(double now, double wait) const {
        return awaiting_ping_ && now - drain_began_ >= wait;
    }
    void final_drain() {
        if (awaiting_ping_) {
            final_goaway();
        }
    }
    // GOAWAY with `code` now: the proxy ends the connection (no fault).
    void terminate(std::uint32_t code);

    Fault fault() const { return fault_; }
    const Counts &counts() const { return counts_; }

    // ---- for nghttp2's callbacks (session.cpp) -------------------------
    struct Stream;
    int on_begin_headers(std::int32_t stream);
    int on_header(std::int32_t stream, std::string_view name, std::string_view value);
    int on_frame(std::int32_t stream, std::uint8_t type, std::uint8_t flags, std::size_t length);
    int on_data(std::int32_t stream, const char *bytes, std::size_t n);
    int on_close(std::int32_t stream, std::uint32_t code);
    int on_sent(std::int32_t stream, std::uint8_t flags);
    long read_body(std::int32_t stream, char *buf, std::size_t length, std::uint32_t *flags);

private:
    Stream *find(std::int32_t stream) const;
    bool count_control();
    void flood();
    void note_held(Stream *s);
    bool submit_trailers(Stream *s);
    void final_goaway();

    nghttp2_session *session_ = nullptr;
    Limits limits_;
    Events events_;
    Counts counts_;
    Fault fault_ = Fault::kNone;
    double now_ = 0.0;
    double window_start_ = 0.0;  // the second the control count runs over
    std::uint32_t window_count_ = 0;
    bool draining_ = false;
    bool peer_left_ = false;
    bool awaiting_ping_ = false;         // the drain's PING is out; its ACK sends the final GOAWAY
    double drain_began_ = 0.0;           // the peer sent GOAWAY: an end it chose, not a fault
    std::vector<Stream *> open_;         // owned: every stream with a request head begun
    std::vector<std::int32_t> resumed_;  // streams to tell events.pause(false) after sending
};

}  // namespace h2
