#include "tls/context.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tls {

namespace {

constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// ALPN: http/1.1 when the client offers it; a client that offers only other
// protocols is refused with no_application_protocol (RFC 7301 section 3.2).
int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *) {
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string take_error(const char *fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<ServerContext> ServerContext::create(const ServerSettings &settings,
                                                     std::string *error) {
    ERR_clear_error();
    std::unique_ptr<ServerContext> made(new ServerContext(settings.ticket_period));
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *error = take_error("cannot make a TLS context");
        return nullptr;
    }
    made->ctx_ = ctx;
    if (settings.min_version != TLS1_2_VERSION && settings.min_version != TLS1_3_VERSION) {
        *error = "the protocol floor is TLS 1.2 or TLS 1.3";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, settings.min_version);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1 |
                                 SSL_OP_NO_TLSv1_1);
    // Writes take what fits and may be retried from a moved buffer (the
    // transport's queue); idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    const std::string &ciphers =
        settings.ciphers.empty() ? std::string(kDefaultCiphers) : settings.ciphers;
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        *error = "no usable cipher in '" + ciphers + "'";
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
        *error = settings.cert_file + ": " + take_error("cannot load the certificate");
        return nullptr;
    }
    if (!settings.chain_file.empty()) {
        // Further chain certificates appended to the ones of cert_file.
        BIO *bio = BIO_new_file(settings.chain_file.c_str(), "r");
        if (bio == nullptr) {
            *error = settings.chain_file + ": " + take_error("cannot open the chain");
            return nullptr;
        }
        bool any = false;
        while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            any = true;
            if (SSL_CTX_add1_chain_cert(ctx, x) != 1) {
                X509_free(x);
                BIO_free(bio);
                *error = settings.chain_file + ": " + take_error("cannot add a chain certificate");
                return nullptr;
            }
            X509_free(x);
        }
        BIO_free(bio);
        ERR_clear_error();  // the end of the file reads as an error
        if (!any) {
            *error = settings.chain_file + ": no certificate in the chain file";
            return nullptr;
        }
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = settings.key_file + ": " + take_error("cannot load the key");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "the key " + settings.key_file + " does not match the certificate " +
                 settings.cert_file;
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    // Resumption by tickets alone: nothing is kept per session here.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A read takes what the socket holds, not one record header at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_num_tickets(ctx, 1);
    if (!made->keys_.install(ctx)) {
        *error = take_error("cannot make a session ticket key");
        return nullptr;
    }
    // Tickets live as long as their key opens them.
    SSL_CTX_set_timeout(ctx, static_cast<long>(2 * settings.ticket_period));
    return made;
}

}  // namespace tls
