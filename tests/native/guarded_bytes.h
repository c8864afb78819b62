// Test fixture: bytes placed flush against an inaccessible page, so that a
// predicate reading one byte past the end (or before the start) faults at
// once instead of reading neighbouring memory silently.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

class GuardedBytes {
public:
    enum class Guard { kAfter, kBefore };

    GuardedBytes() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = page_ * (kDataPages + 2);  // guard, data pages, guard
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<char *>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + (kDataPages + 1) * page_, page_, PROT_NONE);
    }
    ~GuardedBytes() { munmap(base_, size_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    // Copies `s` (at most kDataPages pages) right before the trailing guard page or
    // right after the leading one and returns where it starts.
    char *place(const std::string &s, Guard guard) {
        if (s.size() > kDataPages * page_) {
            throw std::length_error("too long for the guarded region");
        }
        char *at =
            guard == Guard::kAfter ? base_ + (kDataPages + 1) * page_ - s.size() : base_ + page_;
        std::memcpy(at, s.data(), s.size());
        return at;
    }

private:
    static constexpr std::size_t kDataPages = 4;
    char *base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t size_ = 0;
};
