// Cost of the body decoder alone: one 64 KiB chunked body, in 4 KiB chunks
// and in 16-byte chunks (framing-heavy), whole and arriving in 1448-byte
// pieces with the unconsumed bytes kept, as a connection feeds it; and a
// known-length body in the same pieces. Every span is touched, nothing is
// copied.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http/body.h"

namespace {

constexpr ssize kBody = 64 * 1024;
constexpr ssize kSegment = 1448;  // one TCP segment's payload

std::string chunked(ssize chunk) {
    char line[32];
    std::string s;
    for (ssize at = 0; at < kBody; at += chunk) {
        const int n = std::snprintf(line, sizeof line, "%zx\r\n", static_cast<size_t>(chunk));
        s.append(line, static_cast<size_t>(n));
        s.append(static_cast<size_t>(chunk), 'x');
        s += "\r\n";
    }
    return s + "0\r\nx-checksum: 1234\r\n\r\n";
}

// Decodes `input` arriving in pieces of `piece` bytes; returns the data bytes.
ssize decode(const std::string &input, BodyFraming framing, ssize piece) {
    const BodyLimits limits = request_body_limits(1 << 20);
    BodyDecoder d;
    body_begin(&d, framing, kBody);
    const char *base = input.data();
    const ssize total = static_cast<ssize>(input.size());
    ssize consumed = 0;
    ssize data = 0;
    for (ssize received = piece < total ? piece : total;; received += piece) {
        if (received > total) received = total;
        for (;;) {
            const BodyStep s = body_next(&d, &limits, base + consumed, received - consumed);
            if (s.event == BodyEvent::kDone) return data;
            if (s.event == BodyEvent::kNeedMore) break;
            if (s.event == BodyEvent::kError) return -1;
            if (s.event == BodyEvent::kData) data += s.len;
            body_commit(&d, s);
            consumed += s.len;
        }
        if (received == total) return -1;
    }
}

void run(benchmark::State &state, const std::string &input, BodyFraming framing, ssize piece) {
    for (auto _ : state) {
        const ssize data = decode(input, framing, piece);
        if (data != kBody) {
            state.SkipWithError("body not decoded");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

const std::string kChunks4k = chunked(4096);
const std::string kChunks16 = chunked(16);
const std::string kPlain(static_cast<size_t>(kBody), 'x');

void BM_Chunked4kWhole(benchmark::State &state) {
    run(state, kChunks4k, BodyFraming::kChunked, static_cast<ssize>(kChunks4k.size()));
}
void BM_Chunked4kSegments(benchmark::State &state) {
    run(state, kChunks4k, BodyFraming::kChunked, kSegment);
}
void BM_Chunked16Whole(benchmark::State &state) {
    run(state, kChunks16, BodyFraming::kChunked, static_cast<ssize>(kChunks16.size()));
    state.counters["chunks"] = static_cast<double>(kBody / 16);
}
void BM_Chunked16Segments(benchmark::State &state) {
    run(state, kChunks16, BodyFraming::kChunked, kSegment);
}
void BM_LengthSegments(benchmark::State &state) {
    run(state, kPlain, BodyFraming::kLength, kSegment);
}
BENCHMARK(BM_Chunked4kWhole);
BENCHMARK(BM_Chunked4kSegments);
BENCHMARK(BM_Chunked16Whole);
BENCHMARK(BM_Chunked16Segments);
BENCHMARK(BM_LengthSegments);

}  // namespace
