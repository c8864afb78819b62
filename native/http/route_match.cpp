#include "http/route_match.h"

#include <cstring>

#include "http/syntax.h"

namespace {

bool host_matches(const Route &route, const char *host, ssize len) {
    switch (route.host_kind) {
    case HostPattern::kAny:
        return true;
    case HostPattern::kExact:
        return equals_folded(host, len, route.host, route.host_len);
    case HostPattern::kSuffix:
        return len > route.host_len &&
               equals_folded(host + len - route.host_len, route.host_len, route.host,
                             route.host_len);
    }
    return false;
}

// The target starts with the prefix, and the prefix ends a segment there:
// it ends in "/", or the path ends, or the next byte starts a segment or
// the query. A prefix holds neither "?" nor "#", so it never reaches into
// the query.
bool path_matches(const Route &route, const char *target, ssize len) {
    const ssize n = route.path_len;
    if (route.path == nullptr) {
        return true;
    }
    if (len < n || std::memcmp(target, route.path, static_cast<size_t>(n)) != 0) {
        return false;
    }
    return route.path[n - 1] == '/' || len == n || target[n] == '/' || target[n] == '?';
}

char dashed(char c) { return c == '_' ? '-' : c; }

}  // namespace

ssize host_without_port(const char *host, ssize len) {
    if (len > 0 && host[0] == '[') {
        const void *close = std::memchr(host, ']', static_cast<size_t>(len));
        return close != nullptr ? static_cast<const char *>(close) - host + 1 : len;
    }
    const void *colon = std::memchr(host, ':', static_cast<size_t>(len));
    return colon != nullptr ? static_cast<const char *>(colon) - host : len;
}

bool route_matches(const Route &route, const char *host, ssize host_len, const char *target,
                   ssize target_len) {
    return host_matches(route, host, host_len) && path_matches(route, target, target_len);
}

ssize match_route(const Route *routes, ssize count, const char *host, ssize host_len,
                  const char *target, ssize target_len) {
    const ssize name_len = host_len > 0 ? host_without_port(host, host_len) : 0;
    for (ssize i = 0; i < count; i++) {
        const Route &r = routes[i];
        // A request without a host (HTTP/1.0) matches only routes of any host.
        if (r.host_kind != HostPattern::kAny && name_len == 0) {
            continue;
        }
        if (route_matches(r, host, name_len, target, target_len)) {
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
        while (k < len && dashed(name[k]) == n.name[k]) {
            k++;
        }
        if (k == len) {
            return true;
        }
    }
    return false;
}
