#include "tls/context.h"

#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tls {

namespace {

constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kH2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// ALPN: http/1.1 when the client offers it (h2 before it, in our order,
// with `h2` set: the callback's argument is then non-null); a client that
// offers only other protocols is refused with no_application_protocol
// (RFC 7301 section 3.2).
int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *h2) {
    const unsigned char *ours = h2 != nullptr ? kH2First : kHttp11;
    const unsigned int ours_len = h2 != nullptr ? sizeof kH2First : sizeof kHttp11;
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool kernel_lists_ktls() {
    std::FILE *f = std::fopen("/proc/sys/net/ipv4/tcp_available_ulp", "r");
    if (f == nullptr) {
        return false;
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) {
        return false;
    }
    // A space-separated list, e.g. "espintcp mptcp tls".
    for (const char *word = std::strtok(line, " \n"); word != nullptr;
         word = std::strtok(nullptr, " \n")) {
        if (std::strcmp(word, "tls") == 0) {
            return true;
        }
    }
    return false;
}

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

ServerContext::~ServerContext() {
    for (SSL_CTX *ctx : extra_) {
        SSL_CTX_free(ctx);
    }
    SSL_CTX_free(ctx_);
}

namespace {

// The settings every context of one server shares; NULL with `*error`.
SSL_CTX *configured(const ServerSettings &settings, std::string *error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *error = take_error("cannot make a TLS context");
        return nullptr;
    }
    if (settings.min_version != TLS1_2_VERSION && settings.min_version != TLS1_3_VERSION) {
        *error = "the protocol floor is TLS 1.2 or TLS 1.3";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, settings.min_version);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1 |
                                 SSL_OP_NO_TLSv1_1);
    if (settings.ktls) {
        // OpenSSL tries the kernel once the keys are set and keeps the
        // records in user space when the kernel (or the cipher) refuses.
        SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    }
    // Writes take what fits and may be retried from a moved buffer (the
    // transport's queue); idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    const std::string ciphers =
        settings.ciphers.empty() ? std::string(kDefaultCiphers) : settings.ciphers;
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        *error = "no usable cipher in '" + ciphers + "'";
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn,
                               settings.h2 ? const_cast<unsigned char *>(kH2First) : nullptr);
    // Resumption by tickets alone: nothing is kept per session here.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    // Tickets live as long as their key opens them.
    SSL_CTX_set_timeout(ctx, static_cast<long>(2 * settings.ticket_period));
    // A read takes what the socket holds, not one record header at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

// Loads a certificate chain and its key into `ctx`. False with `*error`.
bool load_certificate(SSL_CTX *ctx, const CertificateFiles &files, std::string *error) {
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
        *error = files.cert_file + ": " + take_error("cannot load the certificate");
        return false;
    }
    if (!files.chain_file.empty()) {
        // Further chain certificates appended to the ones of cert_file.
        BIO *bio = BIO_new_file(files.chain_file.c_str(), "r");
        if (bio == nullptr) {
            *error = files.chain_file + ": " + take_error("cannot open the chain");
            return false;
        }
        bool any = false;
        while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            any = true;
            const long added = SSL_CTX_add1_chain_cert(ctx, x);
            X509_free(x);
            if (added != 1) {
                BIO_free(bio);
                *error = files.chain_file + ": " + take_error("cannot add a chain certificate");
                return false;
            }
        }
        BIO_free(bio);
        ERR_clear_error();  // the end of the file reads as an error
        if (!any) {
            *error = files.chain_file + ": no certificate in the chain file";
            return false;
        }
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = files.key_file + ": " + take_error("cannot load the key");
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "the key " + files.key_file + " does not match the certificate " + files.cert_file;
        ERR_clear_error();
        return false;
    }
    return true;
}

// The whole of a small file. False with `*error`.
bool read_file(const std::string &path, std::string *out, std::string *error) {
    BIO *bio = BIO_new_file(path.c_str(), "rb");
    if (bio == nullptr) {
        *error = path + ": " + take_error("cannot open the OCSP response");
        return false;
    }
    char chunk[4096];
    int n;
    while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0) {
        out->append(chunk, static_cast<size_t>(n));
    }
    BIO_free(bio);
    ERR_clear_error();
    return true;
}

// Stapling: a client that asks for the certificate's status gets the
// response read from the file (as it stands: the operator renews the file
// and reloads).
int on_status_request(SSL *ssl, void *arg) {
    const auto *staple = static_cast<const std::string *>(arg);
    if (staple->empty() || SSL_get_tlsext_status_type(ssl) != TLSEXT_STATUSTYPE_ocsp) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(staple->size()));
    if (copy == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    std::memcpy(copy, staple->data(), staple->size());
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple->size()));
    return SSL_TLSEXT_ERR_OK;
}

// Reads `files.ocsp_file` (when given) into `*staple` and has `ctx` staple it.
bool set_staple(SSL_CTX *ctx, const CertificateFiles &files, std::string *staple,
                std::string *error) {
    if (files.ocsp_file.empty()) {
        return true;
    }
    if (!read_file(files.ocsp_file, staple, error)) {
        return false;
    }
    const unsigned char *der = reinterpret_cast<const unsigned char *>(staple->data());
    OCSP_RESPONSE *parsed = d2i_OCSP_RESPONSE(nullptr, &der, static_cast<long>(staple->size()));
    if (parsed == nullptr) {
        *error = files.ocsp_file + ": not a DER OCSP response";
        ERR_clear_error();
        return false;
    }
    OCSP_RESPONSE_free(parsed);
    SSL_CTX_set_tlsext_status_cb(ctx, on_status_request);
    SSL_CTX_set_tlsext_status_arg(ctx, staple);
    return true;
}

bool holds_name(SSL_CTX *ctx, const char *name) {
    X509 *leaf = SSL_CTX_get0_certificate(ctx);
    return leaf != nullptr && X509_check_host(leaf, name, 0, 0, nullptr) == 1;
}

// SNI: the first certificate valid for the name the client asked for.
int on_server_name(SSL *ssl, int *, void *arg) {
    const auto *context = static_cast<const ServerContext *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    SSL_CTX *chosen = context->for_name(name);
    if (chosen != nullptr && SSL_set_SSL_CTX(ssl, chosen) == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

SSL_CTX *ServerContext::for_name(const char *name) const {
    if (holds_name(ctx_, name)) {
        return nullptr;
    }
    for (SSL_CTX *ctx : extra_) {
        if (holds_name(ctx, name)) {
            return ctx;
        }
    }
    return nullptr;
}

std::unique_ptr<ServerContext> ServerContext::create(const ServerSettings &settings,
                                                     const std::vector<CertificateFiles> &extra,
                                                     std::string *error) {
    ERR_clear_error();
    std::unique_ptr<ServerContext> made(new ServerContext(settings));
    // Each context's staple has its place before any context points at it.
    made->staples_.resize(1 + extra.size());
    const CertificateFiles default_files{settings.cert_file, settings.key_file, settings.chain_file,
                                         settings.ocsp_file};
    made->ctx_ = configured(settings, error);
    if (made->ctx_ == nullptr || !load_certificate(made->ctx_, default_files, error) ||
        !set_staple(made->ctx_, default_files, &made->staples_[0], error)) {
        return nullptr;
    }
    if (!made->keys_.install(made->ctx_)) {
        *error = take_error("cannot make a session ticket key");
        return nullptr;
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        const CertificateFiles &files = extra[i];
        SSL_CTX *ctx = configured(settings, error);
        if (ctx == nullptr) {
            return nullptr;
        }
        made->extra_.push_back(ctx);
        // Every certificate's tickets under the one set of keys: a session
        // resumes whichever certificate the name chose.
        if (!load_certificate(ctx, files, error) ||
            !set_staple(ctx, files, &made->staples_[i + 1], error) || !made->keys_.attach(ctx)) {
            if (error->empty()) {
                *error = take_error("cannot set the session ticket keys");
            }
            return nullptr;
        }
    }
    SSL_CTX_set_tlsext_servername_callback(made->ctx_, on_server_name);
    SSL_CTX_set_tlsext_servername_arg(made->ctx_, made.get());
    return made;
}

}  // namespace tls
