// Session ticket keys shared by the processes forked from their owner (a
// supervisor and its workers): a key ring (key_ring.h) in an anonymous
// shared mapping made before the fork. Only the owner writes it: it makes
// the first key, rotates every period, and wipes the keys when it is done.
// The others map the same pages and only read, from their contexts' ticket
// callbacks, so a ticket one worker sealed opens on any other, and on the
// workers of a later generation forked from the same owner.
//
// The pages never reach a disk or a core file: anonymous memory, excluded
// from core dumps (MADV_DONTDUMP) and locked against swapping when the
// memory-lock limit allows it. Python-free.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

#include "tls/key_ring.h"

namespace tls {

class SharedKeyStore {
public:
    // The mapping with its first key made at `now`, or NULL with `*error`.
    static std::unique_ptr<SharedKeyStore> create(double period, double now, std::string *error);
    SharedKeyStore(const SharedKeyStore &) = delete;
    SharedKeyStore &operator=(const SharedKeyStore &) = delete;
    // In the owner the keys are wiped first; in any process the pages are
    // unmapped (the other processes keep theirs).
    ~SharedKeyStore();

    const KeyRing *ring() const { return ring_; }
    double period() const { return period_; }
    // Whether this process made the store (and alone may write it).
    bool owned() const;
    // The keys made so far, as every process reads them (0 once wiped).
    std::uint64_t generation() const;
    // Whether the pages are locked in memory (the limit allowed it).
    bool locked() const { return locked_; }

    // The owner rotates when the current key's period is over at `now`.
    // Returns the seconds until the next rotation is due (0 when one is
    // due and could not be made: no randomness, or not the owner).
    double rotate_if_due(double now);
    // The owner makes a new current key now. False without randomness, or
    // when this process is not the owner.
    bool rotate(double now);
    // The owner clears every key: from now no process seals or opens a
    // ticket (a full handshake each time). No-op elsewhere.
    void wipe();

private:
    SharedKeyStore() = default;
    void *pages_ = nullptr;
    std::size_t length_ = 0;
    KeyRing *ring_ = nullptr;
    double period_ = 0.0;
    pid_t owner_ = 0;
    bool locked_ = false;
};

}  // namespace tls
