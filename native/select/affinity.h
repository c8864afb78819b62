// The hashes of the hash policy: a request's key and an entry's authority
// are each hashed once, and rendezvous hashing mixes the two per entry.
//
// Python-free; nothing allocates.
#pragma once
#include <cstdint>

#include "core/ssize.h"

// FNV-1a over the bytes: stable across runs and processes, so every worker
// and every restart sends a key to the same origin.
inline std::uint64_t affinity_hash(const char *data, ssize len) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (ssize i = 0; i < len; i++) {
        h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
    }
    return h;
}

// The rendezvous score of one key for one entry: a full avalanche of both
// (the splitmix64 finaliser), so that no entry's seed dominates.
inline std::uint64_t affinity_mix(std::uint64_t key, std::uint64_t seed) {
    std::uint64_t z = key ^ (seed + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
