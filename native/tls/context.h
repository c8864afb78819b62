// A TLS server context built from PEM files: a default certificate chain
// and key, and further ones chosen by the name the client asks for (SNI),
// TLS 1.2 or 1.3 as the floor, a cipher list for TLS 1.2 (TLS 1.3 keeps
// OpenSSL's AEAD suites), ALPN `http/1.1` (`h2` first when asked), renegotiation
// refused, session tickets sealed with rotating keys (ticket_keys.h: its own,
// or a ring shared by the workers of one supervisor) and no session cache of
// its own (resumption costs no memory per session). Python-free.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tls/ticket_keys.h"

namespace tls {

// TLS 1.2 ciphers when none are given: ECDHE key exchange with an AEAD only.
inline constexpr char kDefaultCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct ServerSettings {
    std::string cert_file;          // PEM: the certificate, then its chain
    std::string key_file;           // PEM: its private key
    std::string chain_file;         // PEM: further chain certificates, or empty
    std::string ocsp_file;          // DER: an OCSP response to staple, or empty
    int min_version = 0x0303;       // TLS1_2_VERSION or TLS1_3_VERSION
    std::string ciphers;            // TLS 1.2 cipher list; empty = kDefaultCiphers
    double ticket_period = 3600.0;  // seconds a ticket key seals new tickets
    // Ticket keys another process owns and rotates (shared_keys.h), which
    // outlive the context; NULL: the context makes and rotates its own.
    const KeyRing *shared_keys = nullptr;
    // Has OpenSSL hand the record layer to the kernel (kTLS) where the
    // kernel takes it; user-space TLS where it does not (session.h).
    bool ktls = false;
    bool h2 = false;  // ALPN offers h2 before http/1.1
};

// A further certificate, chosen for a client whose SNI name it is valid for.
struct CertificateFiles {
    std::string cert_file;
    std::string key_file;
    std::string chain_file;  // or empty
    std::string ocsp_file;   // or empty
};

class ServerContext {
public:
    // The context, or NULL with `*error` saying why (a file, a key that does
    // not match the certificate, a cipher list with nothing in it). `extra`
    // are chosen by SNI, the first whose names (subjectAltName, else the
    // common name; wildcards as X509_check_host reads them) hold the
    // client's; a client without SNI, or with a name none holds, gets the
    // default one.
    static std::unique_ptr<ServerContext> create(const ServerSettings &settings,
                                                 const std::vector<CertificateFiles> &extra,
                                                 std::string *error);
    ServerContext(const ServerContext &) = delete;
    ServerContext &operator=(const ServerContext &) = delete;
    ~ServerContext();

    SSL_CTX *get() const { return ctx_; }
    bool ktls() const { return ktls_; }
    const TicketKeys &ticket_keys() const { return keys_; }

    // The context of the certificate for `name` (NULL: the default one).
    SSL_CTX *for_name(const char *name) const;

private:
    explicit ServerContext(const ServerSettings &settings)
        : keys_(settings.ticket_period, settings.shared_keys), ktls_(settings.ktls) {}
    SSL_CTX *ctx_ = nullptr;
    std::vector<SSL_CTX *> extra_;  // owned, in the order given
    // The OCSP response stapled for each context's certificate (the default
    // first), empty for none; each context's status callback points at its own.
    std::vector<std::string> staples_;
    TicketKeys keys_;
    bool ktls_;
};

// Whether the kernel lists its TLS upper layer (the `tls` module) among the
// available TCP ULPs. A kernel may still load the module on first use.
bool kernel_lists_ktls();

// The reason of the oldest error in OpenSSL's queue of this thread (the
// queue is cleared), or `fallback` when it is empty.
std::string take_error(const char *fallback);

}  // namespace tls
