// Route matching cost of one request against a table of six routes: the
// request goes to the fifth (a wildcard host), after four that do not match
// on host or path. Nothing is allocated; the routes are built once.
#include <benchmark/benchmark.h>

#include <string>

#include "http/route_match.h"

namespace {

constexpr ssize kEntries[] = {0, 1, 2};

Route route(HostPattern kind, const char *host, const char *path) {
    Route r{};
    r.host_kind = kind;
    r.host = host;
    r.host_len = static_cast<ssize>(std::char_traits<char>::length(host));
    r.path = path;
    r.path_len = path != nullptr ? static_cast<ssize>(std::char_traits<char>::length(path)) : 0;
    r.entries = kEntries;
    r.entry_count = 3;
    return r;
}

const Route kRoutes[] = {
    route(HostPattern::kExact, "api.example.com", "/v1"),
    route(HostPattern::kExact, "api.example.com", "/v2"),
    route(HostPattern::kExact, "www.example.com", "/admin/"),
    route(HostPattern::kExact, "static.example.net", nullptr),
    route(HostPattern::kSuffix, ".example.com", nullptr),
    route(HostPattern::kAny, "", nullptr),
};

const std::string kHost = "WWW.Example.com:443";
const std::string kTarget = "/assets/app.js?v=3";

void BM_MatchRoute(benchmark::State &state) {
    for (auto _ : state) {
        const ssize i = match_route(kRoutes, 6, kHost.data(), static_cast<ssize>(kHost.size()),
                                    kTarget.data(), static_cast<ssize>(kTarget.size()));
        if (i != 4) {
            state.SkipWithError("wrong route");
            break;
        }
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_MatchRoute);
// A fixed count for instruction counts under callgrind.
BENCHMARK(BM_MatchRoute)->Iterations(20000);

// One catch-all route: what a table of a single group pays when it is
// written as a route.
void BM_MatchCatchAll(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(match_route(kRoutes + 5, 1, kHost.data(),
                                             static_cast<ssize>(kHost.size()), kTarget.data(),
                                             static_cast<ssize>(kTarget.size())));
    }
}
BENCHMARK(BM_MatchCatchAll);

}  // namespace
