// h2::Session over nghttp2 with whatever a client may send after the
// connection preface and its SETTINGS, received in pieces: every request
// head is answered (a head, a body in two writes, trailers now and then), the
// body's window is given back, and the frames are collected after each
// piece. Checks besides the sanitizers: once the session fails it stays
// failed; the first frame out is the server's SETTINGS; a stream the session
// does not know holds nothing.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "h2_core/session.h"

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

struct Owner {
    h2::Session *session = nullptr;
    std::set<std::int32_t> open;
    std::set<std::int32_t> closed;
    int turns = 0;
};

int on_request(void *ctx, std::int32_t id, const h2::Field *, std::size_t, bool) {
    Owner *o = static_cast<Owner *>(ctx);
    o->open.insert(id);
    const bool trailers = (o->turns++ & 1) != 0;
    o->session->respond(id, 200, {{"x-a", "b"}}, false);
    o->session->send(id, "hello ", 6);
    o->session->send(id, "world", 5);
    o->session->finish(id,
                       trailers ? std::vector<h2::Field>{{"x-t", "1"}} : std::vector<h2::Field>{});
    return 0;
}

int on_data(void *ctx, std::int32_t id, const char *, std::size_t n, bool) {
    static_cast<Owner *>(ctx)->session->consume(id, n);
    return 0;
}

void on_closed(void *ctx, std::int32_t id, std::uint32_t) {
    static_cast<Owner *>(ctx)->open.erase(id);
    static_cast<Owner *>(ctx)->closed.insert(id);
}

void on_pause(void *, std::int32_t, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;  // the piece size
    std::string input(kPreface, sizeof kPreface - 1);
    input.append(kEmptySettings, sizeof kEmptySettings);
    input.append(reinterpret_cast<const char *>(data) + 1, size - 1);

    h2::Limits limits;
    limits.control_per_second = 64;
    limits.max_header_list = 4096;
    limits.stream_buffer = 32;
    Owner owner;
    h2::Session session(limits, {&owner, on_request, on_data, on_closed, on_pause});
    FUZZ_CHECK(session.ok());
    owner.session = &session;
    std::string out;
    FUZZ_CHECK(session.collect(&out) == 0);
    FUZZ_CHECK(out.size() >= 9 && out[3] == 4);  // SETTINGS first
    bool failed = false;
    for (std::size_t at = 0; at < input.size(); at += step) {
        const ExactCopy piece(reinterpret_cast<const std::uint8_t *>(input.data()) + at,
                              std::min(step, input.size() - at));
        const int rc = session.receive(piece.data(), static_cast<std::size_t>(piece.size()), 0.0);
        FUZZ_CHECK(!(failed && rc == 0));
        failed = failed || rc < 0;
        session.collect(&out);
    }
    // A closed stream holds nothing; nor does an even id, which a client
    // never opens (any odd one it may: the input names its own ids).
    for (const std::int32_t id : owner.closed) {
        FUZZ_CHECK(session.held(id) == 0);
    }
    FUZZ_CHECK(session.held(2) == 0);
    return 0;
}
