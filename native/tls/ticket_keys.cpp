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

// OpenSSL's ticket callback: enc = 1 seals (fills name and iv), enc = 0
// opens. Returns 1 (done), 2 (opened, renew the ticket), 0 (unknown key:
// full handshake) or -1 (failure).
int ticket_callback(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                    EVP_MAC_CTX *hctx, int enc) {
    SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
    auto *keys = static_cast<TicketKeys *>(SSL_CTX_get_ex_data(ctx, keys_slot()));
    if (keys == nullptr) {
        return -1;
    }
    if (enc == 1) {
        const TicketKeys::Key *key = keys->sealing_key(monotonic_seconds());
        if (key == nullptr || RAND_bytes(iv, 16) != 1) {
            return -1;
        }
        std::memcpy(name, key->name, sizeof key->name);
        if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes, iv) != 1 ||
            set_hmac_key(hctx, *key) != 1) {
            return -1;
        }
        return 1;
    }
    bool renew = false;
    const TicketKeys::Key *key = keys->opening_key(name, monotonic_seconds(), &renew);
    if (key == nullptr) {
        return 0;
    }
    if (set_hmac_key(hctx, *key) != 1 ||
        EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes, iv) != 1) {
        return -1;
    }
    return renew ? 2 : 1;
}

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TicketKeys::~TicketKeys() { OPENSSL_cleanse(keys_, sizeof keys_); }

bool TicketKeys::make_current(double now) {
    Key fresh{};
    if (RAND_bytes(fresh.name, sizeof fresh.name) != 1 ||
        RAND_priv_bytes(fresh.aes, sizeof fresh.aes) != 1 ||
        RAND_priv_bytes(fresh.hmac, sizeof fresh.hmac) != 1) {
        OPENSSL_cleanse(&fresh, sizeof fresh);
        return false;
    }
    if (have_current_) {
        keys_[1] = keys_[0];
        previous_made_ = made_at_;
        have_previous_ = true;
    }
    keys_[0] = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
    have_current_ = true;
    made_at_ = now;
    ++generation_;
    return true;
}

bool TicketKeys::install(SSL_CTX *ctx) { return make_current(monotonic_seconds()) && attach(ctx); }

bool TicketKeys::attach(SSL_CTX *ctx) {
    if (SSL_CTX_set_ex_data(ctx, keys_slot(), this) != 1) {
        return false;
    }
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_callback) == 1;
}

const TicketKeys::Key *TicketKeys::sealing_key(double now) {
    if (now - made_at_ >= period_ && !make_current(now)) {
        return nullptr;
    }
    return &keys_[0];
}

const TicketKeys::Key *TicketKeys::opening_key(const unsigned char *name, double now, bool *renew) {
    // A key opens tickets for two periods from when it was made, and what
    // it opens after its first period is sealed again under a newer key.
    if (have_current_ && now - made_at_ < 2 * period_ &&
        std::memcmp(name, keys_[0].name, sizeof keys_[0].name) == 0) {
        *renew = now - made_at_ >= period_;
        return &keys_[0];
    }
    if (have_previous_ && now - previous_made_ < 2 * period_ &&
        std::memcmp(name, keys_[1].name, sizeof keys_[1].name) == 0) {
        *renew = true;
        return &keys_[1];
    }
    return nullptr;
}

}  // namespace tls
