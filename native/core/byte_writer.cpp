/*
 * Sizes and writes quoted-string content: count_escapes and escaped_size give the room to reserve,
 * and write_escaped_runs fills it.
 */
#include "core/byte_writer.h"

#include <limits>

namespace {

constexpr bool needs_escape(char c) { return c == '"' || c == '\\'; }

}  // namespace

ssize count_escapes(const char *p, ssize len) {
    ssize n = 0;
    for (ssize i = 0; i < len; i++) {
        n += needs_escape(p[i]);
    }
    return n;
}

ssize add_sizes(ssize a, ssize b) { return a > std::numeric_limits<ssize>::max() - b ? -1 : a + b; }

ssize escaped_size(ssize len, ssize escapes) { return add_sizes(len, escapes); }

char *write_escaped_runs(char *dst, const char *p, ssize len) {
    ssize run = 0;  // bytes copied as one block up to the next escape
    for (ssize i = 0; i < len; i++) {
        if (needs_escape(p[i])) {
            std::memcpy(dst, p + run, static_cast<size_t>(i - run));
            dst += i - run;
            *dst++ = '\\';
            // The escaped byte opens the next run, so it is copied right after its backslash: a"b
            // is written as a, \, then "b.
            run = i;
        }
    }
    std::memcpy(dst, p + run, static_cast<size_t>(len - run));
    return dst + (len - run);
}
