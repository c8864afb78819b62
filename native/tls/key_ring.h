// The session ticket keys of one moment, as a record that any number of
// processes may read while one writes: a sequence lock over plain 64-bit
// words. The writer makes the sequence odd, stores the words, and makes it
// even again; a reader copies the words between two equal even readings of
// the sequence, so it never sees half of a rotation. Every field is a
// lock-free atomic, so the record works the same in a mapping shared by
// forked processes. Python-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tls {

struct TicketKey {
    unsigned char name[16];  // sent in the clear: which key sealed a ticket
    unsigned char aes[32];   // AES-256-CBC
    unsigned char hmac[32];  // HMAC-SHA256
};

// What a ring holds: the key that seals and the one before it, each with
// the monotonic second it was made.
struct KeySet {
    TicketKey current;
    TicketKey previous;
    double current_made;
    double previous_made;
    double period;               // seconds a key seals; it opens for twice that
    std::uint64_t generation;    // keys made so far; 0: none (not made yet, or wiped)
    std::uint64_t has_previous;  // 0 or 1
};

class KeyRing {
public:
    KeyRing() = default;
    KeyRing(const KeyRing &) = delete;
    KeyRing &operator=(const KeyRing &) = delete;

    // The writer (one process, one thread at a time) publishes `set`.
    void store(const KeySet &set);
    // A reader's untorn copy. False (and `*out` zeroed) when no even
    // sequence was seen within a bounded number of tries: a writer that
    // died half-way must not hang its readers.
    bool load(KeySet *out) const;
    // The writer clears every key: readers see generation 0.
    void wipe();

private:
    static constexpr std::size_t kWords = (sizeof(KeySet) + 7) / 8;
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> words_[kWords]{};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "a ring shared between processes needs lock-free words");

// The writer's rotation: a fresh random key made at `now` becomes the
// current one and the current one the previous. False when no randomness
// could be had (the ring is left as it was).
bool rotate_ring(KeyRing *ring, double period, double now);

}  // namespace tls
