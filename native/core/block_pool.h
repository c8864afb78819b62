// A pool of fixed-size memory blocks for buffers that fill and empty with
// every exchange: a connection takes a block when bytes arrive and gives it
// back as soon as they are consumed, so one between two requests holds none,
// and taking one again costs neither a system call nor a heap search.
//
// The pool keeps at most `max_free` blocks; one given back beyond that goes
// to the allocator at once, so a wave of connections leaves no more than
// that behind. Blocks come from the allocator given (the interpreter's, where
// the module glue installs it). Single-threaded, like everything that owns a
// connection. Python-free.
#pragma once

#include <cstddef>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
// A kept block is poisoned but for its link: a buffer that still used a block
// it gave back is caught as a use after free, as the allocator's would be.
#define PELLIX_POOL_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define PELLIX_POOL_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define PELLIX_POOL_POISON(at, size) ((void)(at), (void)(size))
#define PELLIX_POOL_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

class BlockPool {
public:
    using Allocate = void *(*)(std::size_t size);
    using Release = void (*)(void *block);

    BlockPool(std::size_t block_size, std::size_t max_free, Allocate allocate, Release release)
        : block_size_(block_size), max_free_(max_free), allocate_(allocate), release_(release) {}
    BlockPool(const BlockPool &) = delete;
    BlockPool &operator=(const BlockPool &) = delete;
    ~BlockPool() { trim(); }

    std::size_t block_size() const { return block_size_; }
    // Blocks kept for the next take.
    std::size_t free_count() const { return free_count_; }
    // Blocks taken and not given back.
    std::size_t in_use() const { return in_use_; }

    // A block of block_size() bytes (its content is whatever it held last),
    // or nullptr when the allocator fails.
    void *take() {
        if (free_ == nullptr) [[unlikely]] {
            return allocate_new();
        }
        FreeBlock *head = free_;
        free_ = head->next;
        free_count_--;
        in_use_++;
        PELLIX_POOL_UNPOISON(head, block_size_);
        return head;
    }
    // Takes back a block of this pool. The link lives in the block's first
    // bytes: a kept block costs nothing more.
    void give(void *block) {
        in_use_--;
        if (free_count_ >= max_free_) [[unlikely]] {
            release_(block);
            return;
        }
        FreeBlock *head = static_cast<FreeBlock *>(block);
        head->next = free_;
        free_ = head;
        free_count_++;
        PELLIX_POOL_POISON(reinterpret_cast<char *>(head) + sizeof(FreeBlock),
                           block_size_ - sizeof(FreeBlock));
    }
    // Frees every kept block (blocks in use stay theirs).
    void trim();
    // Uses another allocator from now on; only while no block is kept or in
    // use (module initialisation).
    void set_allocator(Allocate allocate, Release release);

private:
    void *allocate_new();

    struct FreeBlock {
        FreeBlock *next;
    };
    std::size_t block_size_;
    std::size_t max_free_;
    Allocate allocate_;
    Release release_;
    FreeBlock *free_ = nullptr;
    std::size_t free_count_ = 0;
    std::size_t in_use_ = 0;
};
