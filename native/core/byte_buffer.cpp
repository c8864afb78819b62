#include "core/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

void default_out_of_memory() {}

BufferAllocator allocator = {std::realloc, std::free, default_out_of_memory};

constexpr ssize kFirstCapacity = 4096;
constexpr ssize kMaxSize = std::numeric_limits<ssize>::max();

int fail() {
    if (allocator.out_of_memory != nullptr) {
        allocator.out_of_memory();
    }
    return -1;
}

}  // namespace

void buffer_set_allocator(const BufferAllocator &a) { allocator = a; }

int buffer_reserve(ByteBuffer *buf, ssize extra) {
    if (buf->cap - buf->len >= extra) {
        return 0;
    }
    if (extra > kMaxSize - buf->len) {
        return fail();
    }
    const ssize need = buf->len + extra;
    ssize grown = buf->cap != 0 ? buf->cap : kFirstCapacity;
    while (grown < need) {
        // Half again per step; saturate instead of overflowing.
        grown = grown > kMaxSize - grown / 2 ? kMaxSize : grown + grown / 2;
    }
    void *data = allocator.realloc(buf->data, static_cast<std::size_t>(grown));
    if (data == nullptr) {
        return fail();
    }
    buf->data = static_cast<char *>(data);
    buf->cap = grown;
    return 0;
}

int buffer_append(ByteBuffer *buf, const char *src, ssize n) {
    if (n <= 0) {
        return 0;
    }
    if (buffer_reserve(buf, n) < 0) {
        return -1;
    }
    std::memcpy(buf->data + buf->len, src, static_cast<std::size_t>(n));
    buf->len += n;
    return 0;
}

int buffer_append_quoted(ByteBuffer *buf, const char *src, ssize n) {
    ssize escapes = 0;
    for (ssize i = 0; i < n; i++) {
        escapes += (src[i] == '"') | (src[i] == '\\');
    }
    if (n > kMaxSize - escapes) {
        return fail();
    }
    if (n <= 0) {
        return 0;
    }
    if (buffer_reserve(buf, n + escapes) < 0) {
        return -1;
    }
    char *dst = buf->data + buf->len;
    if (escapes == 0) {
        std::memcpy(dst, src, static_cast<std::size_t>(n));
    } else {
        for (ssize i = 0; i < n; i++) {
            if (src[i] == '"' || src[i] == '\\') {
                *dst++ = '\\';
            }
            *dst++ = src[i];
        }
    }
    buf->len += n + escapes;
    return 0;
}

int buffer_append_decimal(ByteBuffer *buf, ssize value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    if (buffer_reserve(buf, count) < 0) {
        return -1;
    }
    char *dst = buf->data + buf->len;
    for (int i = count - 1; i >= 0; i--) {
        *dst++ = digits[i];
    }
    buf->len += count;
    return 0;
}

ssize buffer_compact(ByteBuffer *buf) {
    if (buf->pinned || buf->pos == 0) {
        return 0;
    }
    const ssize rest = buf->len - buf->pos;
    if (rest > 0) {
        std::memmove(buf->data, buf->data + buf->pos, static_cast<std::size_t>(rest));
    }
    const ssize shift = buf->pos;
    buf->len = rest;
    buf->pos = 0;
    return shift;
}

void buffer_free(ByteBuffer *buf) {
    if (buf->data != nullptr) {
        allocator.free(buf->data);
    }
    buf->data = nullptr;
    buf->len = 0;
    buf->cap = 0;
    buf->pos = 0;
    buf->pinned = 0;
}
