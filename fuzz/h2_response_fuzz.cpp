// h2::ResponseReader over any bytes (a head, interim heads, a body in any
// framing, trailers), fed whole and then in pieces. Checks besides the
// sanitizers: the pieces give the same frames as the whole (the data of
// consecutive DATA frames joined), the same failure, and the same end.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "h2_core/response_text.h"

namespace {

struct Seen {
    std::string frames;  // "H<status>|<name>=<value>|...\n", "D<bytes>", "E...\n"
};

int seen_head(void *ctx, unsigned status, const std::vector<h2::Field> &fields, bool end) {
    std::string &s = static_cast<Seen *>(ctx)->frames;
    s += "\nH" + std::to_string(status);
    for (const h2::Field &f : fields) {
        s += "|" + std::string(f.name) + "=" + std::string(f.value);
    }
    s += end ? "|end\n" : "\n";
    return 0;
}

int seen_data(void *ctx, const char *bytes, std::size_t n) {
    static_cast<Seen *>(ctx)->frames.append(bytes, n);
    return 0;
}

int seen_end(void *ctx, const std::vector<h2::Field> &trailers) {
    std::string &s = static_cast<Seen *>(ctx)->frames;
    s += "\nE";
    for (const h2::Field &f : trailers) {
        s += "|" + std::string(f.name) + "=" + std::string(f.value);
    }
    s += "\n";
    return 0;
}

struct Run {
    Seen seen;
    int fed = 0;
    int closed = 0;
    bool done = false;
};

Run run(const char *bytes, std::size_t size, std::size_t step, bool head_request) {
    Run r;
    const h2::ResponseSink sink = {&r.seen, seen_head, seen_data, seen_end};
    h2::ResponseReader reader(head_request);
    for (std::size_t at = 0; at < size && r.fed == 0; at += step) {
        const ExactCopy piece(reinterpret_cast<const std::uint8_t *>(bytes) + at,
                              std::min(step, size - at));
        r.fed = reader.feed(piece.data(), static_cast<std::size_t>(piece.size()), sink);
    }
    r.closed = r.fed == 0 ? reader.close(sink) : -1;
    r.done = reader.done();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool head_request = (data[0] & 0x80) != 0;
    const std::size_t step = 1 + data[0] % 32;
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    const Run whole = run(bytes, size - 1, size, head_request);
    const Run pieces = run(bytes, size - 1, step, head_request);
    FUZZ_CHECK(whole.fed == pieces.fed);
    if (whole.fed == 0) {
        FUZZ_CHECK(whole.seen.frames == pieces.seen.frames);
        FUZZ_CHECK(whole.closed == pieces.closed);
        FUZZ_CHECK(whole.done == pieces.done);
    }
    return 0;
}
