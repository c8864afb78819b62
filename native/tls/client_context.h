// A TLS client context for connections to origins: TLS 1.2 or 1.3 as the
// floor, the server side's cipher list for TLS 1.2, ALPN `http/1.1`,
// renegotiation refused, and the origin's certificate verified always,
// against the system's store or the CA certificates of one file, for the
// name (or IP address) the connection was made for. An optional client
// certificate and key answer an origin that asks for one.
//
// Resumption: the context keeps the last resumable session of each
// connection key (the origin's address and verified name) and offers it to
// the next connection made with that key, so that pooled connections to one
// origin make one full handshake. TLS 1.3 tickets arrive after the
// handshake; both versions store through OpenSSL's new-session callback.
// Python-free.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace tls {

struct ClientSettings {
    std::string ca_file;       // PEM CA certificates; empty = the system's store
    std::string cert_file;     // PEM client certificate (and chain), or empty
    std::string key_file;      // its private key; given with cert_file
    int min_version = 0x0303;  // TLS1_2_VERSION or TLS1_3_VERSION
    std::string ciphers;       // TLS 1.2 cipher list; empty = kDefaultCiphers
};

// What one connection is verified for, and the key its session is kept under.
struct ClientTarget {
    std::string name;         // a DNS name (verified and sent by SNI) or an IP literal
    std::string session_key;  // connections of one key resume each other's session
};

class ClientContext {
public:
    // Sessions kept at most; past that the oldest key's goes first.
    static constexpr std::size_t kMaxSessions = 1024;

    // The context, or NULL with `*error` saying why (a file, a key that does
    // not match the certificate, a cipher list with nothing in it).
    static std::unique_ptr<ClientContext> create(const ClientSettings &settings,
                                                 std::string *error);
    ClientContext(const ClientContext &) = delete;
    ClientContext &operator=(const ClientContext &) = delete;
    ~ClientContext();

    SSL_CTX *get() const { return ctx_; }

    // Sets up `ssl` (a new client SSL of this context) for `target`: the
    // name checked (as an IP address for an IP literal, which gets no SNI),
    // SNI, and the key's last session offered. `target` is read again when
    // the session arrives and must outlive `ssl`'s handshake and reads.
    // False with `*error` when OpenSSL refuses the name.
    bool prepare(SSL *ssl, const ClientTarget *target, std::string *error);

    // The number of keys with a session kept.
    std::size_t sessions() const { return sessions_.size(); }

    // OpenSSL's new-session callback: keeps a resumable session under the
    // key of the connection it came on.
    static int on_new_session(SSL *ssl, SSL_SESSION *session);

private:
    ClientContext() = default;
    void keep(const std::string &key, SSL_SESSION *session);

    SSL_CTX *ctx_ = nullptr;
    struct Kept {
        SSL_SESSION *session;
        unsigned long long order;  // when it was stored, for eviction
    };
    std::unordered_map<std::string, Kept> sessions_;
    unsigned long long stored_ = 0;
};

// The reason a handshake of `ssl` failed its certificate check, as the
// interpreter's ssl module words it ("Hostname mismatch, certificate is not
// valid for 'x'.", "self-signed certificate", ...), or empty when the
// certificate was not what failed.
std::string verify_failure(SSL *ssl, long *code);

}  // namespace tls
