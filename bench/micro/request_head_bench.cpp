// Parse-and-rewrite cost of one typical browser request head: terminator
// search, validation with in-place lowercasing, and the rewritten head for
// the origin. Buffers are warm, as on a kept-alive connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http1/request_head.h"
#include "http1/upstream_head.h"

namespace {

const std::string kBrowserHead =
    "GET /assets/app.js?v=3 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.com/shop/cart\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f2c1e9a7b6d5c4e3f2a1b0c; theme=dark\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Priority: u=1\r\n"
    "\r\n";

// Arrays rather than pointers, so that sizeof yields each length at compile time; the - 1 in
// kIdentity drops the closing NUL (kAuthority: 14 bytes, length 13).
constexpr char kAuthority[] = "10.0.0.2:8080";
constexpr char kScheme[] = "https";
constexpr char kVia[] = "1.1 pellix";
constexpr char kClient[] = "203.0.113.7";

const ForwardIdentity kIdentity = {kAuthority, sizeof kAuthority - 1,
                                   kScheme,    sizeof kScheme - 1,
                                   kVia,       sizeof kVia - 1,
                                   kClient,    sizeof kClient - 1,
                                   nullptr,    0,                     {}};

// The parse works in place on this copy, which is not restored between rounds: after the first
// parse the names it lowercased stay lowercase. The unique_ptr member also makes the fixture
// non-copyable, so out is freed once.
struct Fixture {
    std::string in = kBrowserHead;
    std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
    ByteBuffer out{};
    ~Fixture() { buffer_free(&out); }

    // Returns the head's length, or -1 if either step refuses it. The search must come first, as
    // it sets the head_end that bounds the parse; scan_from starts at 0 on each call, so every
    // round searches the whole head again.
    ssize parse() {
        ssize scan_from = 0;
        ssize head_end = 0;
        if (find_request_head(in.data(), 0, static_cast<ssize>(in.size()), &scan_from, &head_end) !=
                HeadSearch::kFound ||
            parse_request_head(in.data(), 0, head_end, head.get()) != HeadResult::kOk) {
            return -1;
        }
        return head_end;
    }
    // Needs a successful parse() first: it reads the parsed head together with the same bytes in
    // `in`.
    int rewrite() { return write_upstream_head(&out, in.data(), *head, kIdentity, 0, 0); }
};

void BM_ParseAndRewrite(benchmark::State &state) {
    Fixture f;
    for (auto _ : state) {
        // The || skips the rewrite when the parse failed, so a stale head is never rewritten.
        if (f.parse() < 0 || f.rewrite() < 0) {
            state.SkipWithError("request refused");
            break;
        }
        // Exposing the pointer and then clobbering memory keeps the compiler from dropping the
        // writes to the output as unused.
        benchmark::DoNotOptimize(f.out.data);
        benchmark::ClobberMemory();
    }
    // Throughput counts input bytes only; the rewritten size is reported separately, from the last
    // round.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBrowserHead.size()));
    state.counters["head_bytes"] = static_cast<double>(kBrowserHead.size());
    state.counters["out_bytes"] = static_cast<double>(f.out.len);
}
BENCHMARK(BM_ParseAndRewrite);
// A fixed count for instruction counts under callgrind, where time means
// nothing (bench/micro/callgrind-per-request).
BENCHMARK(BM_ParseAndRewrite)->Iterations(20000);

void BM_ParseOnly(benchmark::State &state) {
    Fixture f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.parse());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParseOnly);

void BM_RewriteOnly(benchmark::State &state) {
    Fixture f;
    // Parsed once, outside the timed loop, so that each round measures the rewrite alone.
    if (f.parse() < 0) {
        state.SkipWithError("request refused");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.rewrite());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RewriteOnly);

}  // namespace

BENCHMARK_MAIN();
