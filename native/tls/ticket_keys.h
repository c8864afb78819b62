// The session ticket keys of one TLS server context. The current key seals
// new tickets for one period; then it becomes the previous key, which only
// opens tickets (and has them renewed under the current key) for one more
// period. A ticket is therefore accepted for at most two periods, and a key
// that leaks opens at most two periods of sessions. The keys are random,
// made in this process and never written anywhere. Python-free.
#pragma once

#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

namespace tls {

class TicketKeys {
public:
    explicit TicketKeys(double period_seconds) : period_(period_seconds) {}
    TicketKeys(const TicketKeys &) = delete;
    TicketKeys &operator=(const TicketKeys &) = delete;
    ~TicketKeys();

    // Makes the first key and has `ctx` seal and open its tickets here.
    // False when no random key could be made or the callback not set.
    bool install(SSL_CTX *ctx);
    // Has a further context seal and open with these keys (after install).
    bool attach(SSL_CTX *ctx);
    // Makes the first key without a context (tests). False without randomness.
    bool start(double now) { return make_current(now); }

    // How many keys were made so far (the first one included).
    std::uint64_t generation() const { return generation_; }

    struct Key {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char hmac[32];
    };

    // The key to seal with at `now` (monotonic seconds), rotating first
    // when its period is over; NULL when a due rotation found no randomness.
    const Key *sealing_key(double now);
    // The key named `name` that still opens tickets at `now`; `*renew`
    // when the ticket should be sealed again under a newer key. NULL when
    // no key of that name is in its time.
    const Key *opening_key(const unsigned char *name, double now, bool *renew);

private:
    Key keys_[2]{};  // [0] current, [1] previous
    bool have_current_ = false;
    bool have_previous_ = false;
    double made_at_ = 0.0;        // monotonic seconds when the current key was made
    double previous_made_ = 0.0;  // and the previous one
    double period_;
    std::uint64_t generation_ = 0;

    bool make_current(double now);
};

// Monotonic seconds.
double monotonic_seconds();

}  // namespace tls
