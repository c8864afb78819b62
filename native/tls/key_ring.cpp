/*
 * Publishes a set of ticket keys to concurrent readers without a lock, using a sequence counter:
 * odd while a write is under way, even when the words are whole. A reader copies the words and
 * keeps the copy only if the counter was even and unchanged around it. store has no guard against
 * a second writer, so callers must allow one at a time; that covers rotate_ring and wipe, which
 * both write through it.
 */
#include "tls/key_ring.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tls {

namespace {

constexpr int kLoadTries = 1 << 16;  // a rotation takes well under a microsecond

}  // namespace

void KeyRing::store(const KeySet &set) {
    // Zeroed so that any bytes past the end of the set are published as zeros, not stack contents.
    std::uint64_t words[kWords] = {};
    std::memcpy(words, &set, sizeof set);
    const std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
    sequence_.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the words: a reader that sees a new word also sees that the
    // count moved. From 4, it goes to 5, then to 6 once the words are in.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) {
        words_[i].store(words[i], std::memory_order_relaxed);
    }
    sequence_.store(seq + 2, std::memory_order_release);
    OPENSSL_cleanse(words, sizeof words);
}

bool KeyRing::load(KeySet *out) const {
    std::uint64_t words[kWords];
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            continue;
        }
        for (std::size_t i = 0; i < kWords; ++i) {
            words[i] = words_[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        // A changed count means the copy may mix two sets, so it is thrown away and retried.
        if (sequence_.load(std::memory_order_relaxed) == before) {
            std::memcpy(out, words, sizeof *out);
            OPENSSL_cleanse(words, sizeof words);
            return true;
        }
    }
    OPENSSL_cleanse(words, sizeof words);
    std::memset(out, 0, sizeof *out);
    return false;
}

void KeyRing::wipe() {
    // Generation 0 marks a ring without keys, so a later rotate_ring starts afresh.
    const KeySet empty{};
    store(empty);
}

bool rotate_ring(KeyRing *ring, double period, double now) {
    KeySet set{};
    if (!ring->load(&set)) {
        return false;
    }
    TicketKey fresh{};
    const bool made = RAND_bytes(fresh.name, sizeof fresh.name) == 1 &&
                      RAND_priv_bytes(fresh.aes, sizeof fresh.aes) == 1 &&
                      RAND_priv_bytes(fresh.hmac, sizeof fresh.hmac) == 1;
    if (made) {
        // The first rotation has nothing to retire. With keys A, B, C in turn, the second leaves B
        // current and A previous; the third drops A.
        if (set.generation != 0) {
            set.previous = set.current;
            set.previous_made = set.current_made;
            set.has_previous = 1;
        }
        set.current = fresh;
        set.current_made = now;
        set.period = period;
        ++set.generation;
        ring->store(set);
    }
    OPENSSL_cleanse(&fresh, sizeof fresh);
    OPENSSL_cleanse(&set, sizeof set);
    return made;
}

}  // namespace tls
