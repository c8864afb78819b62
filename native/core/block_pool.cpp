/*
 * Holds the pool's less frequent paths: fresh allocation, emptying the free list and changing the
 * allocator.
 */
#include "core/block_pool.h"

void *BlockPool::allocate_new() {
    void *block = allocate_(block_size_);
    if (block != nullptr) {
        in_use_++;
    }
    return block;
}

void BlockPool::trim() {
    while (free_ != nullptr) {
        FreeBlock *head = free_;
        // The link lies inside the block, so it is read before release_.
        free_ = head->next;
        PELLIX_POOL_UNPOISON(head, block_size_);
        release_(head);
    }
    free_count_ = 0;
}

void BlockPool::set_allocator(Allocate allocate, Release release) {
    allocate_ = allocate;
    release_ = release;
}
