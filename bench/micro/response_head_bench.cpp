// Parse-and-rewrite cost of one typical origin response head: terminator
// search, validation with in-place lowercasing, the body decision and the
// head the client receives. The head is restored before each round, since
// the parse lowercases names where they lie.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "http1/response_head.h"

namespace {

const std::string kOriginHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Tue, 04 Mar 2025 10:15:42 GMT\r\n"
    "Content-Type: application/javascript; charset=utf-8\r\n"
    "Content-Length: 48213\r\n"
    "Last-Modified: Mon, 03 Mar 2025 18:02:11 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"67c5ef63-bc55\"\r\n"
    "Cache-Control: public, max-age=31536000, immutable\r\n"
    "Vary: Accept-Encoding\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

struct Fixture {
    std::string in = kOriginHead;
    ByteBuffer out{};
    ResponseHead head{};
    ~Fixture() { buffer_free(&out); }

    bool parse() {
        std::memcpy(in.data(), kOriginHead.data(), kOriginHead.size());
        ssize scan_from = 0;
        int interim = 0;
        const ResponseContext ctx{0, 0, 0};
        return parse_response_head(in.data(), 0, static_cast<ssize>(in.size()), &scan_from,
                                   &interim, ctx, &out, &head) == ResponseHeadResult::kHead;
    }
};

void BM_ResponseHead(benchmark::State &state) {
    Fixture f;
    for (auto _ : state) {
        if (!f.parse()) {
            state.SkipWithError("response refused");
            break;
        }
        benchmark::DoNotOptimize(f.out.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kOriginHead.size()));
    state.counters["head_bytes"] = static_cast<double>(kOriginHead.size());
    state.counters["out_bytes"] = static_cast<double>(f.out.len);
}
BENCHMARK(BM_ResponseHead);
// A fixed count for instruction counts under callgrind
// (bench/micro/callgrind-per-request).
BENCHMARK(BM_ResponseHead)->Iterations(20000);

}  // namespace
