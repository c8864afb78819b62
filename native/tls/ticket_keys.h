// The session ticket keys of one TLS server context. The current key seals
// new tickets for one period; then it becomes the previous key, which only
// opens tickets (and has them renewed under the current key) for one more
// period. A ticket is therefore accepted for at most two periods, and a key
// that leaks opens at most two periods of sessions. The keys are random and
// never written anywhere.
//
// Either the context keeps its own ring, rotated here when a ticket is
// sealed after the period (one process: a ticket resumes only where it was
// issued), or it reads a ring that another process owns and rotates
// (shared_keys.h: every worker of a supervisor seals and opens under the
// same keys). Python-free.
#pragma once

#include <cstdint>

#include "tls/key_ring.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tls {

class TicketKeys {
public:
    using Key = TicketKey;

    // Without `shared`: keys of this context alone, rotated every
    // `period_seconds`. With it: keys read from `shared`, which outlives
    // this object and is rotated by its owner (with the period it carries);
    // never written here.
    explicit TicketKeys(double period_seconds, const KeyRing *shared = nullptr)
        : ring_(shared != nullptr ? shared : &own_),
          period_(period_seconds),
          shared_(shared != nullptr) {}
    TicketKeys(const TicketKeys &) = delete;
    TicketKeys &operator=(const TicketKeys &) = delete;
    ~TicketKeys();

    // Makes the first key (own keys) and has `ctx` seal and open its
    // tickets here. False when no random key could be made or the callback
    // not set.
    bool install(SSL_CTX *ctx);
    // Has a further context seal and open with these keys (after install).
    bool attach(SSL_CTX *ctx);
    // Makes the first key without a context (tests). False without
    // randomness, or for shared keys (their owner makes them).
    bool start(double now);

    // How many keys were made so far (the first one included).
    std::uint64_t generation() const;
    bool shared() const { return shared_; }

    // The key to seal with at `now` (monotonic seconds) into `*out`,
    // rotating own keys first when the period is over. False when there is
    // none to seal with: a due rotation found no randomness, or a shared
    // ring holds no key or only one too old to open what it would seal.
    bool sealing_key(double now, Key *out);
    // The key named `name` that still opens tickets at `now` into `*out`;
    // `*renew` when the ticket should be sealed again under a newer key.
    // False when no key of that name is in its time.
    bool opening_key(const unsigned char *name, double now, Key *out, bool *renew) const;

private:
    KeyRing own_;
    const KeyRing *ring_;
    double period_;  // own keys only; a shared ring carries its own
    bool shared_ = false;
};

// Monotonic seconds (CLOCK_MONOTONIC: the same clock in every process).
double monotonic_seconds();

}  // namespace tls
