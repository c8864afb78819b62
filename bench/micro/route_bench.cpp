// Route matching cost of one request against a table of six routes: the
// request goes to the fifth (a wildcard host), after four that do not match
// on host or path. The request's route key is made as the table makes it
// (host checked and its name found in one pass, the path form; the dot-segment rewrite only
// for a target that needs it). Nothing is allocated; the routes are built
// once.
#include <benchmark/benchmark.h>

#include <string>

#include "http/route_key.h"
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
const std::string kDotted = "/assets/../assets/./app.js?v=3";

// The table's lookup: -2 for a refused request.
ssize route_request(const Route *routes, ssize count, const std::string &host,
                    const std::string &target, char *room) {
    const ssize name_len = route_host_len(host.data(), static_cast<ssize>(host.size()));
    if (name_len < 0) {
        return -2;
    }
    const char *path = target.data();
    ssize path_len = 0;
    if (route_path_form(path, static_cast<ssize>(target.size()), &path_len) ==
        PathForm::kRewrite) {
        path_len = remove_dot_segments(path, path_len, room);
        if (path_len < 0) {
            return -2;
        }
        path = room;
    }
    return match_route(routes, count, host.data(), name_len, path, path_len);
}

void BM_MatchRoute(benchmark::State &state) {
    std::string room(kTarget.size(), '\0');
    for (auto _ : state) {
        const ssize i = route_request(kRoutes, 6, kHost, kTarget, room.data());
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

// The same with dot-segments to remove.
void BM_MatchRouteDotted(benchmark::State &state) {
    std::string room(kDotted.size(), '\0');
    for (auto _ : state) {
        const ssize i = route_request(kRoutes, 6, kHost, kDotted, room.data());
        if (i != 4) {
            state.SkipWithError("wrong route");
            break;
        }
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_MatchRouteDotted);

// One catch-all route: what a table of a single group pays when it is
// written as a route.
void BM_MatchCatchAll(benchmark::State &state) {
    std::string room(kTarget.size(), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(route_request(kRoutes + 5, 1, kHost, kTarget, room.data()));
    }
}
BENCHMARK(BM_MatchCatchAll);

}  // namespace
