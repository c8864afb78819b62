#include "http/framing.h"

#include <cstring>

ssize find_head_end(const char *data, ssize from, ssize len) {
    const char *p = data + from;
    const char *last = data + len - 4;  // last possible start of the terminator
    while (p <= last) {
        const void *cr = std::memchr(p, '\r', static_cast<size_t>(last - p + 1));
        if (cr == nullptr) {
            return -1;
        }
        p = static_cast<const char *>(cr);
        if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') {
            return p - data;
        }
        p++;
    }
    return -1;
}
