// Routes by host and path, and the header control of each (Python-free).
//
// A route table is built once by the upstream table (table/routes.cpp) and
// read on every request: matching walks the routes in order, compares bytes
// where they lie in the request head and allocates nothing.
#pragma once
#include "core/ssize.h"

enum class HostPattern : int {
    kAny,     // every request, with or without a host
    kExact,   // the host equals `host` (a name, or an [IPv6] literal)
    kSuffix,  // the host ends in `host` (".example.com") and is longer than it
};

// A field line a route adds to the forwarded request: lowercase name, value
// as given.
struct RouteField {
    const char *name;
    ssize name_len;
    const char *value;
    ssize value_len;
};

// A field name a route drops: lowercase, every "_" written as "-".
struct RouteName {
    const char *name;
    ssize len;
};

struct Route {
    const char *name;  // for logs and messages; may be empty
    ssize name_len;
    HostPattern host_kind;
    const char *host;  // lowercase, without a port
    ssize host_len;
    const char *path;  // a prefix starting with "/"; null = any path
    ssize path_len;
    const ssize *entries;  // indexes into the table's entries, at least one
    ssize entry_count;
    ssize rr_cursor;                // position in `entries` of the last round-robin pick
    int preserve_host;              // forward the client's host, not the entry's authority
    int upgrade;                    // an upgrade request keeps its Upgrade field (the
                                    // table's upgrade settings permitting); 0: forwarded
                                    // as an ordinary request
    const RouteField *add_request;  // appended after the client's fields
    ssize add_request_count;
    const RouteName *remove_request;  // the client's fields of these names are dropped
    ssize remove_request_count;
    const RouteName *remove_response;  // the origin's fields of these names are dropped
    ssize remove_response_count;
    const RouteField *add_response;  // appended to final response heads, after the
    ssize add_response_count;        // origin's fields and the table's added ones
    ssize requests;                  // exchanges noted for this route (metrics)
};

// True when the request with this host name (len 0: none) and path matches
// the route. Both are the request's route key (http/route_key.h): the host
// without its port and one trailing dot, the target's path without its query
// and with its dot-segments removed. The host is compared
// case-insensitively. The path prefix matches at a segment boundary: "/api"
// matches "/api", "/api/" and "/api/x" (and so the targets "/api?q" and
// "/x/../api"), not "/apix"; a prefix ending in "/" matches as written.
// Escapes other than %2E are compared as they came.
bool route_matches(const Route &route, const char *host, ssize host_len, const char *path,
                   ssize path_len);

// Index of the first route that matches, or -1. A request without a host
// (or with an empty one) matches only routes of any host.
ssize match_route(const Route *routes, ssize count, const char *host, ssize host_len,
                  const char *path, ssize path_len);

// True when the lowercase field name is one of `names`, with "_" read as "-"
// (an origin that maps names to variables sees both spellings as one).
bool route_names_field(const RouteName *names, ssize count, const char *name, ssize len);
