// The key a request is hashed by under the hash policy, found in its head.
//
// Python-free; nothing is allocated or copied: the key is a span into the
// receive buffer or the client's address.
#pragma once
#include "core/ssize.h"
#include "http1/request_head.h"

enum AffinitySource : int {
    kAffinityClient = 0,  // the client's address
    kAffinityHeader = 1,  // the value of a named field
    kAffinityCookie = 2,  // the value of a named cookie
};

struct AffinityKey {
    int source;        // AffinitySource
    const char *name;  // a field name in lowercase, or a cookie name as written
    ssize name_len;
};

struct KeySpan {
    const char *data;
    ssize len;
};

// The request's key: the first field of that name with a non-empty value, or
// the value of the first cookie of that name (Cookie fields in order, pairs
// split at ";"), with `client` when the request has none of them.
KeySpan affinity_key_of(const char *data, const RequestHead &head, const AffinityKey &key,
                        KeySpan client);
