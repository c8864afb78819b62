// The TLS server session (tls/session, tls/context, tls/ticket_keys) fed
// hostile client bytes: the session of a real ServerContext on one end of
// a socket pair, exactly as the reactor drives it, and the client's bytes
// written into the other end in pieces (whole, byte by byte, or cut at
// other strides), then the end of the stream.
//
// Input: byte 0 chooses the context (bits 0-1: TLS 1.3 floor, keys shared
// through a SharedKeyStore), the piece size (bits 2-4) and what the rest
// of the input is (bits 5-6):
//   0, 3  the client's bytes from the first one: a ClientHello, whole or
//         cut, reaching the SNI, ALPN, status and ticket callbacks;
//   1     plaintext that a real client (OpenSSL, in this process) sends
//         after a completed handshake: the session must echo exactly those
//         bytes, then see the client's close_notify;
//   2     raw bytes after a real client's completed handshake: hostile
//         records in an established connection.
// Bit 7 caps that client at TLS 1.2. The certificate is made at start by
// OpenSSL itself (no key file is checked in).
//
// Besides the sanitizers: every step is one of its documented values, a
// failure says why, a finished handshake answers its questions, no record
// before a finished handshake, and the echo is byte-exact.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "test_certificate.h"
#include "tls/context.h"
#include "tls/session.h"
#include "tls/shared_keys.h"
#include "tls/ticket_keys.h"

namespace {

struct Contexts {
    testing_tls::TestCertificate certificate;
    std::unique_ptr<tls::SharedKeyStore> store;
    std::unique_ptr<tls::ServerContext> by_choice[4];
    SSL_CTX *client[2] = {nullptr, nullptr};  // up to TLS 1.3, up to TLS 1.2
};

Contexts *contexts() {
    static Contexts *made = [] {
        auto *c = new Contexts();
        FUZZ_CHECK(c->certificate.ok());
        std::string error;
        c->store = tls::SharedKeyStore::create(3600.0, tls::monotonic_seconds(), &error);
        FUZZ_CHECK(c->store != nullptr);
        for (int choice = 0; choice < 4; ++choice) {
            tls::ServerSettings settings;
            settings.cert_file = c->certificate.cert();
            settings.key_file = c->certificate.key();
            settings.min_version = (choice & 1) != 0 ? 0x0304 : 0x0303;
            settings.shared_keys = (choice & 2) != 0 ? c->store->ring() : nullptr;
            // A second certificate, so that SNI has a choice to make.
            const tls::CertificateFiles extra{c->certificate.cert(), c->certificate.key(), "", ""};
            c->by_choice[choice] = tls::ServerContext::create(settings, {extra}, &error);
            FUZZ_CHECK(c->by_choice[choice] != nullptr);
        }
        for (int i = 0; i < 2; ++i) {
            c->client[i] = SSL_CTX_new(TLS_client_method());
            FUZZ_CHECK(c->client[i] != nullptr);
            SSL_CTX_set_max_proto_version(c->client[i], i == 0 ? TLS1_3_VERSION : TLS1_2_VERSION);
            const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            SSL_CTX_set_alpn_protos(c->client[i], alpn, sizeof alpn);
        }
        return c;
    }();
    return made;
}

constexpr std::size_t kPieces[8] = {1 << 20, 1, 2, 5, 64, 333, 1024, 4096};
// Turns enough for every piece, and as many again for what follows them.
std::size_t turns_for(std::size_t size, std::size_t piece) { return 2 * (size / piece) + 256; }

enum Mode { kRawFromStart = 0, kPlaintext = 1, kRawAfterHandshake = 2 };

bool documented(tls::Step step) {
    switch (step) {
    case tls::Step::kDone:
    case tls::Step::kWantRead:
    case tls::Step::kWantWrite:
    case tls::Step::kClosed:
    case tls::Step::kTruncated:
    case tls::Step::kFailed: return true;
    }
    return false;
}

// One step's checks; true while the connection goes on.
bool goes_on(const tls::Session &session, tls::Step step) {
    FUZZ_CHECK(documented(step));
    if (step == tls::Step::kFailed) {
        FUZZ_CHECK(!session.reason().empty());
    }
    return step == tls::Step::kDone || step == tls::Step::kWantRead ||
           step == tls::Step::kWantWrite;
}

void check_handshake(const tls::Session &session) {
    FUZZ_CHECK(session.version() != nullptr && session.cipher() != nullptr);
    FUZZ_CHECK(session.cipher_bits() >= 128);
    FUZZ_CHECK(session.alpn().empty() || session.alpn() == "http/1.1");
    (void)session.reused();
    (void)session.server_name();
}

// The socket end of the client (`fd`) and, for a real client, its SSL
// over memory BIOs: what it writes goes to the socket, what the socket
// holds goes to it.
struct Peer {
    int fd;
    SSL *ssl = nullptr;

    void carry() {
        if (ssl == nullptr) {
            return;
        }
        char chunk[16384];
        int n;
        while ((n = BIO_read(SSL_get_wbio(ssl), chunk, sizeof chunk)) > 0) {
            FUZZ_CHECK(send(fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n);
        }
        ssize_t got;
        while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            BIO_write(SSL_get_rbio(ssl), chunk, static_cast<int>(got));
        }
    }
    // Drops what the server sent (a raw client reads nothing).
    void drop() {
        char sink[16384];
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
};

// Runs the real client's handshake against the session. False when it
// did not finish (it always should).
bool handshake(tls::Session &session, Peer &peer) {
    bool server_done = false;
    for (int turn = 0; turn < 64; ++turn) {
        const int c = SSL_do_handshake(peer.ssl);
        peer.carry();
        if (!server_done) {
            const tls::Step step = session.handshake();
            if (!goes_on(session, step)) {
                return false;
            }
            server_done = step == tls::Step::kDone;
        }
        peer.carry();
        if (c == 1 && server_done) {
            check_handshake(session);
            return true;
        }
    }
    return false;
}

// Mode kPlaintext: the client sends `bytes` in pieces; the session echoes
// every byte it reads; the client gets back exactly what it sent.
void echo(tls::Session &session, Peer &peer, const std::uint8_t *bytes, std::size_t size,
          std::size_t piece) {
    std::string echoed, owed;
    std::size_t sent = 0;
    bool closing = false, closed = false;
    const std::size_t turns = turns_for(size, piece);
    for (std::size_t turn = 0; turn < turns && !closed; ++turn) {
        if (sent < size) {
            const std::size_t n = size - sent < piece ? size - sent : piece;
            const int put = SSL_write(peer.ssl, bytes + sent, static_cast<int>(n));
            FUZZ_CHECK(put > 0);
            sent += static_cast<std::size_t>(put);
        } else if (!closing && echoed.size() == size) {
            SSL_shutdown(peer.ssl);
            closing = true;
        }
        peer.carry();
        char plain[4096];
        std::size_t got = 0;
        const tls::Step step = session.read(plain, sizeof plain, &got);
        FUZZ_CHECK(documented(step));
        FUZZ_CHECK(step == tls::Step::kDone ? got > 0 : got == 0);
        owed.append(plain, got);
        if (step == tls::Step::kClosed) {
            FUZZ_CHECK(closing);
            closed = true;
        } else {
            FUZZ_CHECK(step == tls::Step::kDone || step == tls::Step::kWantRead);
        }
        while (!owed.empty()) {
            std::size_t put = 0;
            const tls::Step wrote = session.write(owed.data(), owed.size(), &put);
            FUZZ_CHECK(wrote == tls::Step::kDone || wrote == tls::Step::kWantWrite);
            if (wrote != tls::Step::kDone) {
                break;
            }
            FUZZ_CHECK(put > 0 && put <= owed.size());
            owed.erase(0, put);
        }
        peer.carry();
        char back[16384];
        int n;
        while ((n = SSL_read(peer.ssl, back, sizeof back)) > 0) {
            echoed.append(back, static_cast<std::size_t>(n));
        }
        FUZZ_CHECK(echoed.size() <= sent);
    }
    FUZZ_CHECK(closed);
    FUZZ_CHECK(echoed.size() == size &&
               echoed.compare(0, size, reinterpret_cast<const char *>(bytes), size) == 0);
}

// Modes kRawFromStart and kRawAfterHandshake: the bytes as they are, then
// their end; the session steps on them until it is done with them.
void raw(tls::Session &session, Peer &peer, bool handshaken, const std::uint8_t *bytes,
         std::size_t size, std::size_t piece) {
    std::size_t sent = 0;
    bool open = true;
    const std::size_t turns = turns_for(size, piece);
    for (std::size_t turn = 0; open && turn < turns; ++turn) {
        if (sent < size) {
            const std::size_t n = size - sent < piece ? size - sent : piece;
            const ssize_t put = send(peer.fd, bytes + sent, n, MSG_NOSIGNAL);
            if (put > 0) {
                sent += static_cast<std::size_t>(put);
            }
            if (sent == size) {
                shutdown(peer.fd, SHUT_WR);
            }
        } else if (sent == 0 && turn == 0) {
            shutdown(peer.fd, SHUT_WR);
        }
        tls::Step step;
        if (!handshaken) {
            step = session.handshake();
            FUZZ_CHECK(step != tls::Step::kClosed);
            handshaken = step == tls::Step::kDone;
            if (handshaken) {
                check_handshake(session);
            }
        } else {
            char plain[4096];
            std::size_t got = 0;
            step = session.read(plain, sizeof plain, &got);
            FUZZ_CHECK(step == tls::Step::kDone ? got > 0 : got == 0);
            if (step == tls::Step::kDone) {
                std::size_t put = 0;
                step = session.write(plain, got, &put);
                FUZZ_CHECK(put <= got);
            }
        }
        peer.drop();
        open = goes_on(session, step);
        // Nothing more will come: the session has said all it can.
        if (open && sent == size && step == tls::Step::kWantRead && turn > 4) {
            break;
        }
    }
    if (handshaken) {
        (void)session.shutdown();
        peer.drop();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    contexts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Contexts *c = contexts();
    const tls::ServerContext &context = *c->by_choice[data[0] & 3];
    const std::size_t piece = kPieces[(data[0] >> 2) & 7];
    const int mode = (data[0] >> 5) & 3;
    const std::uint8_t *bytes = data + 1;
    const std::size_t left = size - 1;

    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    Peer peer{fds[1]};
    {
        tls::Session session;
        FUZZ_CHECK(session.attach(context.get(), fds[0]));
        if (mode == kPlaintext || mode == kRawAfterHandshake) {
            peer.ssl = SSL_new(c->client[(data[0] >> 7) & 1]);
            FUZZ_CHECK(peer.ssl != nullptr);
            SSL_set_bio(peer.ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
            SSL_set_connect_state(peer.ssl);
            SSL_set_tlsext_host_name(peer.ssl, "localhost");
            // A TLS 1.2 client against a TLS 1.3 floor is refused: nothing
            // after the handshake to try then.
            if (handshake(session, peer)) {
                if (mode == kPlaintext) {
                    echo(session, peer, bytes, left, piece);
                } else {
                    raw(session, peer, true, bytes, left, piece);
                }
            } else {
                FUZZ_CHECK((data[0] & 1) != 0 && (data[0] >> 7) != 0);
            }
            SSL_free(peer.ssl);
        } else {
            raw(session, peer, false, bytes, left, piece);
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
