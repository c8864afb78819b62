#include "core/block_pool.h"

void *BlockPool::take() {
    void *block;
    if (free_ != nullptr) {
        FreeBlock *head = free_;
        free_ = head->next;
        free_count_--;
        block = head;
    } else {
        block = allocate_(block_size_);
        if (block == nullptr) {
            return nullptr;
        }
    }
    in_use_++;
    return block;
}

void BlockPool::give(void *block) {
    in_use_--;
    if (free_count_ >= max_free_) {
        release_(block);
        return;
    }
    // The link lives in the block's first bytes: a kept block costs nothing more.
    FreeBlock *head = static_cast<FreeBlock *>(block);
    head->next = free_;
    free_ = head;
    free_count_++;
}

void BlockPool::trim() {
    while (free_ != nullptr) {
        FreeBlock *head = free_;
        free_ = head->next;
        release_(head);
    }
    free_count_ = 0;
}

void BlockPool::set_allocator(Allocate allocate, Release release) {
    allocate_ = allocate;
    release_ = release;
}
