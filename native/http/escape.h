// Backslash escaping for the inside of a quoted-string (RFC 9110 section
// 5.6.4): a backslash goes before every DQUOTE and every backslash.
// Python-free; no allocation.
#pragma once
#include "core/ssize.h"

// Bytes of `p` that need a backslash.
ssize count_escapes(const char *p, ssize len);

// Size of a value of `len` bytes with `escapes` backslashes inserted, or -1
// when it would exceed the largest signed size.
ssize escaped_size(ssize len, ssize escapes);

// Sum of two sizes, or -1 when it would exceed the largest signed size (both
// must be 0 or more).
ssize add_sizes(ssize a, ssize b);

// Writes `p` escaped at `dst` (room for its escaped size) and returns the end.
char *write_escaped(char *dst, const char *p, ssize len);

// RFC 7239 section 6: an IPv6 address as a Forwarded node is written in
// brackets ("[::1]"), inside the quotes its colons require. An IPv6 text has
// a colon before any dot (also "::ffff:192.0.2.1"); an IPv4 text has a dot
// within its first four bytes. So the scan stops at the first of the two.
inline bool forwarded_node_is_ipv6(const char *p, ssize len) {
    for (ssize i = 0; i < len; i++) {
        if (p[i] == ':') {
            return true;
        }
        if (p[i] == '.') {
            return false;
        }
    }
    return false;
}
