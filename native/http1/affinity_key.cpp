/*
 * Picks the bytes a request is hashed by: the client's span at once for the client source,
 * otherwise the first non-empty match in the head's fields, taken in order, with the client's span
 * as the fallback. The result points into data or is client itself, so it is valid only as long as
 * those bytes are.
 */
#include "http1/affinity_key.h"

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool key_name_is(const char *data, const FieldSpan &f, const char *name, ssize len) {
    return f.name_len == len && std::memcmp(data + f.name_off, name, static_cast<size_t>(len)) == 0;
}

// The value of cookie `name` in one cookie-string ("a=1; b=2"), or a span of
// length -1 when it is not there. Spaces around each pair are not part of it.
KeySpan find_cookie(const char *p, ssize n, const char *name, ssize len) {
    ssize i = 0;
    while (i < n) {
        while (i < n && is_space(p[i])) {
            i++;
        }
        ssize end = i;
        while (end < n && p[end] != ';') {
            end++;
        }
        // The length test keeps p[i + len] inside the pair, and the "=" there makes the name match
        // whole: looking for "b" in "a=1; b=2", i is 5 and end 8, and the value is the one byte at
        // 7.
        if (end - i > len && p[i + len] == '=' &&
            std::memcmp(p + i, name, static_cast<size_t>(len)) == 0) {
            ssize value_end = end;
            while (value_end > i + len + 1 && is_space(p[value_end - 1])) {
                value_end--;
            }
            return {p + i + len + 1, value_end - (i + len + 1)};
        }
        i = end + 1;
    }
    return {nullptr, -1};
}

}  // namespace

KeySpan affinity_key_of(const char *data, const RequestHead &head, const AffinityKey &key,
                        KeySpan client) {
    if (key.source == kAffinityClient) {
        return client;
    }
    const bool cookie = key.source == kAffinityCookie;
    for (ssize k = 0; k < head.field_count; k++) {
        const FieldSpan &f = head.fields[k];
        if (cookie) {
            if (!key_name_is(data, f, "cookie", 6)) {
                continue;
            }
            const KeySpan found =
                find_cookie(data + f.value_off, f.value_len, key.name, key.name_len);
            // Absent (-1) and empty (0) are treated alike: the search moves on to the next Cookie
            // field.
            if (found.len > 0) {
                return found;
            }
        } else if (f.value_len > 0 && key_name_is(data, f, key.name, key.name_len)) {
            return {data + f.value_off, f.value_len};
        }
    }
    return client;
}
