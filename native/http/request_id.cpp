/*
 * Judges whether a received id can be kept, and makes random ids from one generator state shared
 * by the whole process. The first id made seeds that state from the kernel; later ones only step
 * it. A fork handler clears the seeded flag in the child, so its next id goes through seeding
 * again.
 */
#include "http/request_id.h"

#include <pthread.h>
#include <sys/random.h>

#include <cstdint>
#include <ctime>

namespace {

struct Xoshiro256 {
    std::uint64_t s[4];
    bool seeded;
};

Xoshiro256 g_state;

// k must be 1 to 63, since a shift by the full 64 bits is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t next(Xoshiro256 &g) {
    const std::uint64_t result = rotl(g.s[1] * 5, 7) * 9;
    // Taken before s[1] changes below.
    const std::uint64_t t = g.s[1] << 17;
    g.s[2] ^= g.s[0];
    g.s[3] ^= g.s[1];
    g.s[1] ^= g.s[2];
    g.s[0] ^= g.s[3];
    g.s[2] ^= t;
    g.s[3] = rotl(g.s[3], 45);
    return result;
}

// A forked child seeds anew at its first id.
void forget_seed() { g_state.seeded = false; }

void seed(Xoshiro256 &g) {
    // The static makes this run once; a child inherits the handler and does not add it again.
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_seed) == 0;
    (void)registered;
    std::uint8_t *p = reinterpret_cast<std::uint8_t *>(g.s);
    size_t got = 0;
    while (got < sizeof g.s) {
        const ssize_t n = getrandom(p + got, sizeof g.s - got, 0);
        if (n <= 0) {
            break;  // only before the pool is ready at boot; the clock stands in
        }
        got += static_cast<size_t>(n);
    }
    if (got < sizeof g.s) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        g.s[0] ^= static_cast<std::uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL;
        g.s[1] ^= static_cast<std::uint64_t>(ts.tv_sec);
    }
    if ((g.s[0] | g.s[1] | g.s[2] | g.s[3]) == 0) {
        g.s[0] = 1;  // the one state the generator cannot leave
    }
    g.seeded = true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool request_id_acceptable(const char *value, ssize len) {
    if (len < 1 || len > kRequestIdMax) {
        return false;
    }
    for (ssize i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

void make_request_id(char *out) {
    if (!g_state.seeded) {
        seed(g_state);
    }
    for (int half = 0; half < 2; half++) {
        std::uint64_t v = next(g_state);
        for (int i = 0; i < 16; i++) {
            // The low four bits come first, so each half fills backwards: half 1 runs from out[31]
            // down to out[16]. No terminating null is written.
            out[half * 16 + 15 - i] = kHex[v & 0xf];
            v >>= 4;
        }
    }
}
