/*
 * Picks the first route, in array order, whose host pattern and path prefix both accept a request,
 * and tests field names against a route's list of names. match_route puts each candidate through
 * route_matches, which looks at the path only once the host has passed. Overlapping routes are
 * decided by position alone, so a specific route must stand before a general one.
 */
#include "http/route_match.h"

#include <cstring>

#include "http/syntax.h"

namespace {

bool host_matches(const Route &route, const char *host, ssize len) {
    switch (route.host_kind) {
    case HostPattern::kAny: return true;
    case HostPattern::kExact: return equals_folded(host, len, route.host, route.host_len);
    case HostPattern::kSuffix:
        // The length test also keeps the start pointer inside the host: ".example.com" (12 bytes)
        // against "a.example.com" (13) compares from offset 1.
        return len > route.host_len && equals_folded(host + len - route.host_len, route.host_len,
                                                     route.host, route.host_len);
    }
    return false;
}

// The path starts with the prefix, and the prefix ends a segment there: it
// ends in "/", or the path ends, or the next byte starts a segment.
bool path_matches(const Route &route, const char *path, ssize len) {
    const ssize n = route.path_len;
    if (route.path == nullptr) {
        return true;
    }
    // Length first, since memcmp reads n bytes of the path.
    if (len < n || std::memcmp(path, route.path, static_cast<size_t>(n)) != 0) {
        return false;
    }
    // Needs a prefix of at least one byte. For "/api" and "/apix", path[4] is "x", so no match;
    // len == n guards that read.
    return route.path[n - 1] == '/' || len == n || path[n] == '/';
}

char dashed(char c) { return c == '_' ? '-' : c; }

}  // namespace

bool route_matches(const Route &route, const char *host, ssize host_len, const char *path,
                   ssize path_len) {
    return host_matches(route, host, host_len) && path_matches(route, path, path_len);
}

ssize match_route(const Route *routes, ssize count, const char *host, ssize host_len,
                  const char *path, ssize path_len) {
    for (ssize i = 0; i < count; i++) {
        const Route &r = routes[i];
        if (r.host_kind != HostPattern::kAny && host_len == 0) {
            continue;
        }
        if (route_matches(r, host, host_len, path, path_len)) {
            return i;
        }
    }
    return -1;
}

bool route_names_field(const RouteName *names, ssize count, const char *name, ssize len) {
    for (ssize i = 0; i < count; i++) {
        const RouteName &n = names[i];
        if (n.len != len) {
            continue;
        }
        ssize k = 0;
        // Only the request's name is translated, so a "_" stored in the list would never match.
        while (k < len && dashed(name[k]) == n.name[k]) {
            k++;
        }
        if (k == len) {
            return true;
        }
    }
    return false;
}
