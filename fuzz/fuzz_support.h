// Helpers shared by the libFuzzer drivers: exact-size heap copies (so that
// AddressSanitizer sees every read past the end) and a crash with a message
// when two answers disagree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The fuzzer's input copied into storage of exactly its size.
class ExactCopy {
public:
    ExactCopy(const std::uint8_t *data, std::size_t size)
        : bytes_(new char[size == 0 ? 1 : size]), size_(size) {
        if (size != 0) {
            std::memcpy(bytes_.get(), data, size);
        }
    }
    char *data() { return bytes_.get(); }
    const char *data() const { return bytes_.get(); }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(size_); }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

[[noreturn]] inline void fuzz_fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond)                                   \
    do {                                                   \
        if (!(cond)) fuzz_fail(#cond, __FILE__, __LINE__); \
    } while (0)
