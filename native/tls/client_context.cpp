/*
 * Builds an OpenSSL client context from settings, ties each connection to the target it must be
 * verified for, and carries sessions from one connection to the next. create must succeed first;
 * prepare then runs on each new SSL before its handshake, storing the target pointer in the SSL
 * and offering a kept session. When OpenSSL later reports a new session, the callback goes from
 * the SSL to its context and target and files the session under the target's key. verify_failure
 * reads the same target pointer to name the host in its message.
 */
#include "tls/client_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls/context.h"

namespace tls {

namespace {

// ALPN wire form: a length byte, then that many characters, here 8 and "http/1.1", 9 bytes in all.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The slot of an SSL that points at its ClientTarget.
int target_index() {
    // Registered once, on first use, and shared by every context. No free callback is given, so an
    // SSL never owns its target. A negative index means registration failed, which create checks.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const ClientTarget *target_of(SSL *ssl) {
    return static_cast<const ClientTarget *>(SSL_get_ex_data(ssl, target_index()));
}

bool is_ip_literal(const std::string &name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The settings of the context; false with `*error`.
bool configure(SSL_CTX *ctx, const ClientSettings &settings, std::string *error) {
    if (settings.min_version != TLS1_2_VERSION && settings.min_version != TLS1_3_VERSION) {
        *error = "the protocol floor is TLS 1.2 or TLS 1.3";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, settings.min_version);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // As the server side: partial writes from a queue that may move, and
    // idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    const std::string ciphers =
        settings.ciphers.empty() ? std::string(kDefaultCiphers) : settings.ciphers;
    // Governs TLS 1.2 and below; the TLS 1.3 suites are set by a separate call and keep their
    // defaults.
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        *error = "no usable cipher in '" + ciphers + "'";
        return false;
    }
    // This call returns 0 on success, the reverse of its neighbours.
    if (SSL_CTX_set_alpn_protos(ctx, kHttp11, sizeof kHttp11) != 0) {
        *error = take_error("cannot set ALPN");
        return false;
    }
    // The origin's certificate is always checked; a chain that fails ends
    // the handshake (the reason stays in the SSL for verify_failure).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A given CA file is used instead of the system's store, not in addition to it.
    const bool loaded = settings.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                                 : SSL_CTX_load_verify_locations(
                                                       ctx, settings.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
        *error =
            (settings.ca_file.empty() ? std::string("the system's CA store") : settings.ca_file) +
            ": " + take_error("cannot load the CA certificates");
        return false;
    }
    // create has already refused a certificate without a key, so key_file is set here.
    if (!settings.cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
            *error = settings.cert_file + ": " + take_error("cannot load the certificate");
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            *error = settings.key_file + ": " + take_error("cannot load the key");
            return false;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            *error = "the key " + settings.key_file + " does not match the certificate " +
                     settings.cert_file;
            return false;
        }
    }
    // Sessions are handed to on_new_session and kept here by key, not in
    // OpenSSL's cache (which a client never looks up by itself).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, ClientContext::on_new_session);
    SSL_CTX_set_read_ahead(ctx, 1);
    return true;
}

}  // namespace

ClientContext::~ClientContext() {
    // Each entry owns one reference, taken over in on_new_session. After a failed create the map
    // is empty and ctx_ may be null, which SSL_CTX_free accepts.
    for (auto &entry : sessions_) {
        SSL_SESSION_free(entry.second.session);
    }
    SSL_CTX_free(ctx_);
}

std::unique_ptr<ClientContext> ClientContext::create(const ClientSettings &settings,
                                                     std::string *error) {
    // take_error reports the oldest queued error, so leftovers from earlier calls on this thread
    // would be blamed for a failure here.
    ERR_clear_error();
    // True when exactly one of the two is empty.
    if (settings.cert_file.empty() != settings.key_file.empty()) {
        *error = "a client certificate needs its key, and a key its certificate";
        return nullptr;
    }
    std::unique_ptr<ClientContext> made(new ClientContext());
    made->ctx_ = SSL_CTX_new(TLS_client_method());
    if (made->ctx_ == nullptr) {
        *error = take_error("cannot make a TLS context");
        return nullptr;
    }
    // A raw pointer back to the owner, for on_new_session. It stays valid because the object lives
    // on the heap and cannot be copied.
    SSL_CTX_set_app_data(made->ctx_, made.get());
    if (target_index() < 0 || !configure(made->ctx_, settings, error)) {
        // configure words its own failures, so an empty message points to target_index.
        if (error->empty()) {
            *error = take_error("cannot make a TLS context");
        }
        ERR_clear_error();
        return nullptr;
    }
    return made;
}

bool ClientContext::prepare(SSL *ssl, const ClientTarget *target, std::string *error) {
    ERR_clear_error();
    // The slot holds a plain void pointer, hence the cast; target_of gives the const back. It must
    // be set before the handshake, since a session may arrive during it.
    if (SSL_set_ex_data(ssl, target_index(), const_cast<ClientTarget *>(target)) != 1) {
        *error = take_error("cannot set up the TLS connection");
        return false;
    }
    const std::string &name = target->name;
    if (!name.empty()) {
        bool named;
        if (is_ip_literal(name)) {
            // An address is checked against the certificate's IP entries and
            // is never sent by SNI (RFC 6066 section 3).
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        } else {
            // Accepts "*.example.com" in a certificate but not "w*.example.com".
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // The first call sets the name the certificate is checked for, the second the name
            // sent to the server; neither implies the other.
            named = SSL_set1_host(ssl, name.c_str()) == 1 &&
                    SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
        }
        if (!named) {
            *error = "cannot verify the origin as '" + name + "'";
            ERR_clear_error();
            return false;
        }
    }
    const auto kept = sessions_.find(target->session_key);
    // SSL_set_session takes a reference of its own, so the map keeps its entry and may evict it
    // later while this connection still uses the session.
    if (kept != sessions_.end() && SSL_set_session(ssl, kept->second.session) != 1) {
        ERR_clear_error();  // a session it cannot take: a full handshake
    }
    return true;
}

int ClientContext::on_new_session(SSL *ssl, SSL_SESSION *session) {
    auto *context = static_cast<ClientContext *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const ClientTarget *target = target_of(ssl);
    // Without a target there is no key to file the session under.
    if (context == nullptr || target == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;  // OpenSSL keeps its reference
    }
    context->keep(target->session_key, session);
    return 1;  // the reference is ours now
}

void ClientContext::keep(const std::string &key, SSL_SESSION *session) {
    const auto found = sessions_.find(key);
    // Replacing a key's session also renews its order, so a key in regular use moves away from
    // eviction. The map does not grow, so the limit is not consulted.
    if (found != sessions_.end()) {
        SSL_SESSION_free(found->second.session);
        found->second = {session, ++stored_};
        return;
    }
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.begin();
        // A linear scan over at most kMaxSessions entries, run just when a new key meets a full
        // map. Orders come from a rising counter and never tie: among 5, 9 and 2, the entry with 2
        // goes.
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.order < oldest->second.order) {
                oldest = it;
            }
        }
        SSL_SESSION_free(oldest->second.session);
        sessions_.erase(oldest);
    }
    sessions_.emplace(key, Kept{session, ++stored_});
}

std::string verify_failure(SSL *ssl, long *code) {
    const long result = SSL_get_verify_result(ssl);
    *code = result;
    if (result == X509_V_OK) {
        return std::string();
    }
    const ClientTarget *target = target_of(ssl);
    const std::string name = target != nullptr ? target->name : std::string();
    // The two mismatches are worded here because OpenSSL's generic text does not include the name.
    if (result == X509_V_ERR_HOSTNAME_MISMATCH) {
        return "Hostname mismatch, certificate is not valid for '" + name + "'.";
    }
    if (result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "IP address mismatch, certificate is not valid for '" + name + "'.";
    }
    return X509_verify_cert_error_string(result);
}

}  // namespace tls
