/*
 * Decides where a ByteBuffer's bytes live and moves them as it grows. Storage is a pool block,
 * allocator memory or a mapping of its own, and `mapped` records which, so that growing and
 * freeing hand it back the right way. Appends go through buffer_reserve, which may move the data:
 * pointers into a buffer do not survive it, offsets do. The allocator and the two pools are shared
 * by all buffers without locking.
 */
#include "core/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/byte_writer.h"

namespace {

void default_out_of_memory() {}

BufferAllocator allocator = {std::realloc, std::free, default_out_of_memory};

// The pools hold these two wrappers rather than the allocator's own functions, so they follow
// whatever `allocator` holds at the time of the call.
void *allocate_block(std::size_t size) { return allocator.realloc(nullptr, size); }
void release_block(void *block) { allocator.free(block); }

}  // namespace

// Never destroyed: at process exit the installed allocator (the
// interpreter's) may already be gone, and the blocks go with the process.
BlockPool &buffer_detail::pool = *new BlockPool(static_cast<std::size_t>(kBlockCapacity),
                                                kPooledBlocksKept, allocate_block, release_block);
BlockPool &buffer_detail::small_pool = *new BlockPool(
    static_cast<std::size_t>(kSmallBlockCapacity), kSmallBlocksKept, allocate_block, release_block);

namespace {

// The pool a pooled buffer's block belongs to.
BlockPool &pool_of(const ByteBuffer *buf) {
    return buf->mapped == kStorageSmallPooled ? buffer_detail::small_pool : buffer_detail::pool;
}

bool pooled(const ByteBuffer *buf) {
    return buf->mapped == kStoragePooled || buf->mapped == kStorageSmallPooled;
}

constexpr ssize kFirstCapacity = 4096;
constexpr ssize kMaxSize = std::numeric_limits<ssize>::max();

// Returns -1 so that a caller can report and fail in one statement.
int buffer_failed() {
    if (allocator.out_of_memory != nullptr) {
        allocator.out_of_memory();
    }
    return -1;
}

ssize page_size() {
    static const ssize size = static_cast<ssize>(sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages: with pages of 4096 bytes, a capacity of 46656 maps 49152. Only cap is
// stored, so the length passed to mremap, munmap and madvise is always worked out again from it;
// cap must not change on its own while the buffer is mapped.
std::size_t mapping_length(ssize cap) {
    const ssize page = page_size();
    return static_cast<std::size_t>((cap + page - 1) / page * page);
}

// Moves the buffer onto a mapping of `grown` bytes. The content [0, len) is
// kept. nullptr when the system refuses (the buffer is unchanged).
void *map_storage(ByteBuffer *buf, ssize grown) {
    // mremap moves the pages without copying them, and leaves the old mapping in place when it
    // fails.
    if (buf->mapped == kStorageMapped) {
        void *data =
            mremap(buf->data, mapping_length(buf->cap), mapping_length(grown), MREMAP_MAYMOVE);
        return data == MAP_FAILED ? nullptr : data;
    }
    void *data = mmap(nullptr, mapping_length(grown), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        return nullptr;
    }
    if (buf->data != nullptr) {
        std::memcpy(data, buf->data, static_cast<std::size_t>(buf->len));
        // The old storage is given up here, while buf->mapped still names its kind. The caller has
        // to store the new pointer, capacity and kind afterwards.
        if (pooled(buf)) {
            pool_of(buf).give(buf->data);
        } else {
            allocator.free(buf->data);
        }
    }
    return data;
}

// Moves a pooled buffer onto heap storage of `grown` bytes (a size the
// system refused to map). nullptr when the allocator fails (unchanged).
void *unpool_storage(ByteBuffer *buf, ssize grown) {
    // A fresh block instead of a realloc: the old one belongs to its pool, which counts it as in
    // use until it is given back.
    void *data = allocator.realloc(nullptr, static_cast<std::size_t>(grown));
    if (data == nullptr) {
        return nullptr;
    }
    std::memcpy(data, buf->data, static_cast<std::size_t>(buf->len));
    pool_of(buf).give(buf->data);
    return data;
}

// Leaves the fields as they were, so data dangles until the caller overwrites it. A released
// mapping still holds its address range and needs munmap like any other.
void free_storage(ByteBuffer *buf) {
    switch (buf->mapped) {
    case kStorageMapped:
    case kStorageReleased: munmap(buf->data, mapping_length(buf->cap)); break;
    case kStoragePooled:
    case kStorageSmallPooled: pool_of(buf).give(buf->data); break;
    default:
        if (buf->data != nullptr) {
            allocator.free(buf->data);
        }
        break;
    }
}

}  // namespace

void buffer_set_allocator(const BufferAllocator &a) {
    allocator = a;
    buffer_detail::pool.trim();  // blocks of the allocator before, if any
    buffer_detail::small_pool.trim();
}

const BlockPool &buffer_block_pool() { return buffer_detail::pool; }

const BlockPool &buffer_small_block_pool() { return buffer_detail::small_pool; }

int buffer_detail::take_failed() { return buffer_failed(); }

int buffer_reserve(ByteBuffer *buf, ssize extra) {
    // Comes before the check for room, since a released buffer usually has enough capacity and
    // would return there still marked as released.
    if (buf->mapped == kStorageReleased) {
        buf->mapped = kStorageMapped;  // about to be written: in use again
    }
    if (buf->cap - buf->len >= extra) {
        return 0;
    }
    // Checked by subtraction, because len + extra itself could overflow.
    if (extra > kMaxSize - buf->len) {
        return buffer_failed();
    }
    const ssize need = buf->len + extra;
    // Growing from nothing to 40000 bytes steps through 4096, 6144, 9216, 13824, 20736 and 31104
    // to 46656, which is past kMappedCapacity and so gets a mapping.
    ssize grown = buf->cap != 0 ? buf->cap : kFirstCapacity;
    while (grown < need) {
        // Half again per step; saturate instead of overflowing.
        grown = grown > kMaxSize - grown / 2 ? kMaxSize : grown + grown / 2;
    }
    if (grown >= kMappedCapacity) {
        void *data = map_storage(buf, grown);
        if (data != nullptr) {
            buf->data = static_cast<char *>(data);
            buf->cap = grown;
            buf->mapped = kStorageMapped;
            return 0;
        }
        // Memory from mmap must not reach the allocator's realloc, so a mapped buffer cannot use
        // the fallback below. The others can, and then hold a large block from the allocator.
        if (buf->mapped == kStorageMapped) {
            return buffer_failed();  // a mapping that cannot grow in place or move
        }
    }
    void *data = pooled(buf) ? unpool_storage(buf, grown)
                             : allocator.realloc(buf->data, static_cast<std::size_t>(grown));
    if (data == nullptr) {
        return buffer_failed();
    }
    buf->data = static_cast<char *>(data);
    buf->cap = grown;
    buf->mapped = kStorageAllocator;
    return 0;
}

// `src` must not point into the same buffer: the reserve may move or free the storage before the
// copy.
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
    if (n <= 0) {
        return 0;
    }
    // Sized exactly before anything is written, so a failure leaves the content untouched. The
    // three bytes a"b need four: a\"b.
    const ssize size = escaped_size(n, count_escapes(src, n));
    if (size < 0) {
        return buffer_failed();
    }
    if (buffer_reserve(buf, size) < 0) {
        return -1;
    }
    buf->len = write_escaped(buf->data + buf->len, src, n) - buf->data;
    return 0;
}

int buffer_append_decimal(ByteBuffer *buf, ssize value) {
    char digits[kMaxDecimalDigits];
    return buffer_append(buf, digits, write_decimal(digits, value) - digits);
}

// With pos 60 and len 100, 40 bytes move to the front and 60 is returned; an offset of 75 becomes
// 15 through buffer_shifted. A pinned buffer stays put because offsets into it are still in use.
ssize buffer_compact(ByteBuffer *buf) {
    if (buf->pinned || buf->pos == 0) {
        return 0;
    }
    const ssize rest = buf->len - buf->pos;
    if (rest > 0) {
        // memmove, as the two ranges overlap when more is left than was consumed.
        std::memmove(buf->data, buf->data + buf->pos, static_cast<std::size_t>(rest));
    }
    const ssize shift = buf->pos;
    buf->len = rest;
    buf->pos = 0;
    return shift;
}

int buffer_release_pages(ByteBuffer *buf) {
    // A buffer that is already released fails the first test, so repeated calls on an idle one
    // make no system call.
    if (buf->mapped != kStorageMapped || buf->pos != buf->len || buf->pinned) {
        return 0;
    }
    if (madvise(buf->data, mapping_length(buf->cap), MADV_DONTNEED) != 0) {
        return 0;  // the pages stay; nothing is lost
    }
    buf->mapped = kStorageReleased;
    return 1;
}

void buffer_free(ByteBuffer *buf) {
    // Must run first: it needs data, cap and mapped. The cleared fields make a second call do
    // nothing and let the buffer be used again.
    free_storage(buf);
    buf->data = nullptr;
    buf->len = 0;
    buf->cap = 0;
    buf->pos = 0;
    buf->pinned = 0;
    buf->mapped = kStorageAllocator;
}
