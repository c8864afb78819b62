#include "tls/ticket_keys.h"

#include <cstring>
#include <ctime>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace tls {

namespace {

// The SSL_CTX's slot holding its TicketKeys.
int keys_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

int set_hmac_key(EVP_MAC_CTX *hctx, const TicketKeys::Key &key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char *>(key.hmac),
                                          sizeof key.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params);
}

// A key copied onto the stack, wiped when the callback returns.
struct KeyCopy {
    TicketKeys::Key key{};
    ~KeyCopy() { OPENSSL_cleanse(&key, sizeof key); }
};

// OpenSSL's ticket callback: enc = 1 seals (fills name and iv), enc = 0
// opens. Sealing returns 1 (sealed) or 0 (no key: no ticket is issued);
// opening returns 1 (opened), 2 (opened, renew the ticket) or 0 (unknown
// key: a full handshake); -1 is a failure of OpenSSL's own calls.
int ticket_callback(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                    EVP_MAC_CTX *hctx, int enc) {
    SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
    auto *keys = static_cast<TicketKeys *>(SSL_CTX_get_ex_data(ctx, keys_slot()));
    if (keys == nullptr) {
        return -1;
    }
    KeyCopy copy;
    if (enc == 1) {
        if (!keys->sealing_key(monotonic_seconds(), &copy.key)) {
            return 0;
        }
        if (RAND_bytes(iv, 16) != 1) {
            return -1;
        }
        std::memcpy(name, copy.key.name, sizeof copy.key.name);
        if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, copy.key.aes, iv) != 1 ||
            set_hmac_key(hctx, copy.key) != 1) {
            return -1;
        }
        return 1;
    }
    bool renew = false;
    if (!keys->opening_key(name, monotonic_seconds(), &copy.key, &renew)) {
        return 0;
    }
    if (set_hmac_key(hctx, copy.key) != 1 ||
        EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, copy.key.aes, iv) != 1) {
        return -1;
    }
    return renew ? 2 : 1;
}

// Whether a key made at `made` still opens tickets at `now`.
bool opens(const KeySet &set, double made, double now) { return now - made < 2 * set.period; }

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TicketKeys::~TicketKeys() {
    if (!shared_) {
        own_.wipe();
    }
}

bool TicketKeys::start(double now) { return !shared_ && rotate_ring(&own_, period_, now); }

bool TicketKeys::install(SSL_CTX *ctx) {
    return (shared_ || start(monotonic_seconds())) && attach(ctx);
}

bool TicketKeys::attach(SSL_CTX *ctx) {
    if (SSL_CTX_set_ex_data(ctx, keys_slot(), this) != 1) {
        return false;
    }
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_callback) == 1;
}

std::uint64_t TicketKeys::generation() const {
    KeySet set;
    const std::uint64_t generation = ring_->load(&set) ? set.generation : 0;
    OPENSSL_cleanse(&set, sizeof set);
    return generation;
}

bool TicketKeys::sealing_key(double now, Key *out) {
    KeySet set;
    bool ok = ring_->load(&set) && set.generation != 0;
    if (ok && !shared_ && now - set.current_made >= period_) {
        ok = rotate_ring(&own_, period_, now) && own_.load(&set);
    }
    // A shared ring whose owner stopped rotating seals nothing it could
    // not open again.
    ok = ok && opens(set, set.current_made, now);
    if (ok) {
        *out = set.current;
    }
    OPENSSL_cleanse(&set, sizeof set);
    return ok;
}

bool TicketKeys::opening_key(const unsigned char *name, double now, Key *out, bool *renew) const {
    KeySet set;
    bool found = false;
    if (ring_->load(&set) && set.generation != 0) {
        // A key opens tickets for two periods from when it was made, and
        // what it opens after its first period is sealed again under a
        // newer key.
        if (opens(set, set.current_made, now) &&
            std::memcmp(name, set.current.name, sizeof set.current.name) == 0) {
            *renew = now - set.current_made >= set.period;
            *out = set.current;
            found = true;
        } else if (set.has_previous != 0 && opens(set, set.previous_made, now) &&
                   std::memcmp(name, set.previous.name, sizeof set.previous.name) == 0) {
            *renew = true;
            *out = set.previous;
            found = true;
        }
    }
    OPENSSL_cleanse(&set, sizeof set);
    return found;
}

}  // namespace tls
