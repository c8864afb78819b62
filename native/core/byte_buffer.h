// Growable byte buffer embedded in the protocol objects.
//
// Python-free: storage comes from an allocator installed by the module glue
// (the interpreter's PyMem_* functions), which also raises MemoryError through
// `out_of_memory`. Without an installed allocator the C library's realloc/free
// are used, which is what the native unit tests and fuzzers run with.
//
// Capacities of kMappedCapacity and more (every receive buffer that took a
// full receive offer) are private anonymous mappings of their own instead:
// pages never written cost no memory, a freed buffer goes back to the system
// at once (a heap keeps freed blocks, and its RSS rose with every wave of
// connections), and the pages of an idle buffer can be given back while the
// buffer keeps its capacity (buffer_release_pages). Where the system refuses a
// mapping, the installed allocator serves the block as for smaller ones.
//
// Receive buffers take their first storage from a pool of fixed blocks
// (buffer_reserve_block) and give it back as soon as everything in them is
// consumed (buffer_give_back): a connection between two requests holds no
// storage, and the next request costs no system call. Output buffers that
// live for one exchange take a small block of a second pool
// (buffer_reserve_small_block), the growth rule's first capacity, so their
// capacities are those of the heap's. A pooled buffer that must grow beyond
// its block moves to storage of its own as above.
#pragma once
#include <cstddef>

#include "core/block_pool.h"
#include "core/ssize.h"

struct ByteBuffer {
    char *data;  // NULL exactly when cap is 0
    ssize len;   // bytes filled, from data on
    ssize cap;   // bytes allocated
    ssize pos;   // read cursor of receive buffers; 0 for output buffers
    int pinned;  // 1 = compaction suspended (retained head offsets in use)
    int mapped;  // BufferStorage: where `data` comes from
};

enum BufferStorage : int {
    kStorageAllocator = 0,    // the installed allocator (or none yet)
    kStorageMapped = 1,       // a mapping of its own
    kStorageReleased = 2,     // a mapping whose pages were given back; nothing written since
    kStoragePooled = 3,       // a block of the receive pool (buffer_block_pool)
    kStorageSmallPooled = 4,  // a block of the small pool (buffer_small_block_pool)
};

inline constexpr ssize kMappedCapacity = 32768;

// The pool's blocks: room for a full receive offer (32 KiB) behind as much
// of a head that is still incomplete. At most kPooledBlocksKept free ones stay.
inline constexpr ssize kBlockCapacity = 65536;
inline constexpr std::size_t kPooledBlocksKept = 64;
// The small pool's blocks: the first capacity of the growth rule.
inline constexpr ssize kSmallBlockCapacity = 4096;
inline constexpr std::size_t kSmallBlocksKept = 256;

struct BufferAllocator {
    void *(*realloc)(void *ptr, std::size_t size);
    void (*free)(void *ptr);
    void (*out_of_memory)();  // sets the error the caller reports; may be null
};

// Installs the allocator used by every buffer from now on. Called once, at
// module initialisation, before any buffer holds storage.
void buffer_set_allocator(const BufferAllocator &allocator);

// Makes cap - len >= extra. Growth starts at 4096 bytes and adds half the
// capacity per step (4096, 6144, 9216, 13824, ...). 0, or -1 with the buffer
// unchanged when the allocator fails.
int buffer_reserve(ByteBuffer *buf, ssize extra);

void buffer_free(ByteBuffer *buf);

namespace buffer_detail {
// The pools of every buffer (byte_buffer.cpp), here so that taking and
// giving a block, a few times per exchange, costs no call.
extern BlockPool &pool;
extern BlockPool &small_pool;
int take_failed();  // the allocator's out-of-memory report; -1

// Gives `buf`, which has no storage, a block of `from` (storage `kind`, of
// `cap` bytes). 0, or -1 (the buffer unchanged) when none can be had.
inline int take(ByteBuffer *buf, BlockPool &from, int kind, ssize cap) {
    void *block = from.take();
    if (block == nullptr) [[unlikely]] {
        return take_failed();
    }
    buf->data = static_cast<char *>(block);
    buf->cap = cap;
    buf->mapped = kind;
    return 0;
}
}  // namespace buffer_detail

// Gives `buf`, which has no storage, a block of the receive pool.
inline int buffer_take_block(ByteBuffer *buf) {
    return buffer_detail::take(buf, buffer_detail::pool, kStoragePooled, kBlockCapacity);
}

// buffer_reserve for a receive buffer: one without storage whose need fits
// a block takes a block of the pool (cap = kBlockCapacity). 0, or -1 with
// the buffer unchanged when no block can be had.
inline int buffer_reserve_block(ByteBuffer *buf, ssize extra) {
    if (buf->cap == 0 && extra > 0 && extra <= kBlockCapacity) {
        return buffer_take_block(buf);
    }
    return buffer_reserve(buf, extra);
}

// buffer_reserve for an output buffer of one exchange: one without storage
// whose need fits a small block takes one (cap = kSmallBlockCapacity).
inline int buffer_reserve_small_block(ByteBuffer *buf, ssize extra) {
    if (buf->cap == 0 && extra > 0 && extra <= kSmallBlockCapacity) {
        return buffer_detail::take(buf, buffer_detail::small_pool, kStorageSmallPooled,
                                   kSmallBlockCapacity);
    }
    return buffer_reserve(buf, extra);
}

// Frees the storage, whatever it holds (buffer_free; a pool block without a call).
inline void buffer_drop(ByteBuffer *buf) {
    if (buf->mapped == kStoragePooled) {
        buffer_detail::pool.give(buf->data);
        *buf = ByteBuffer{};
    } else if (buf->mapped == kStorageSmallPooled) {
        buffer_detail::small_pool.give(buf->data);
        *buf = ByteBuffer{};
    } else if (buf->cap != 0) [[unlikely]] {
        buffer_free(buf);
    }
}

// Frees the storage (a block back to the pool) when nothing in it is
// unconsumed (pos == len) and it is not pinned: the buffer is then empty,
// without storage. 1 when storage was given back, 0 otherwise.
inline int buffer_give_back(ByteBuffer *buf) {
    if (buf->cap == 0 || buf->pos != buf->len || buf->pinned) {
        return 0;
    }
    buffer_drop(buf);
    return 1;
}

// The pools behind buffer_reserve_block and buffer_reserve_small_block
// (their counts, for tests and figures).
const BlockPool &buffer_block_pool();
const BlockPool &buffer_small_block_pool();

// Appends n bytes at len. 0, or -1 with the buffer unchanged.
int buffer_append(ByteBuffer *buf, const char *src, ssize n);

// Appends n bytes, writing a backslash before each double quote and each
// backslash (quoted-string content). 0, or -1 with the buffer unchanged.
int buffer_append_quoted(ByteBuffer *buf, const char *src, ssize n);

// Appends the decimal form of a non-negative value.
int buffer_append_decimal(ByteBuffer *buf, ssize value);

// len = pos = pinned = 0; storage kept.
inline void buffer_reset(ByteBuffer *buf) {
    buf->len = 0;
    buf->pos = 0;
    buf->pinned = 0;
}

// Moves the unconsumed bytes [pos, len) to the front unless pinned or pos is
// 0. Returns the shift by which offsets into the buffer moved (0 if none).
ssize buffer_compact(ByteBuffer *buf);

// A search offset after compaction by `shift`, clamped at 0.
inline ssize buffer_shifted(ssize offset, ssize shift) {
    return offset > shift ? offset - shift : 0;
}

// Gives the pages of a mapped buffer back to the system when nothing in it is
// unconsumed (pos == len) and it is not pinned: capacity, len and pos stay,
// the consumed bytes read as zeros from then on, and the pages come back,
// zeroed, when bytes are next written (every writer reserves first). For a
// buffer that sat idle. 1 when pages were given back, 0 otherwise.
int buffer_release_pages(ByteBuffer *buf);

// Frees the storage and zeroes every field.
void buffer_free(ByteBuffer *buf);
