// The TLS server session (tls/session, tls/context, tls/ticket_keys) fed
// hostile client bytes: the session of a real ServerContext on one end of
// a socket pair, exactly as the reactor drives it, and the input written
// into the other end in pieces (whole, byte by byte, or cut at other
// strides), then the end of the stream. The ClientHello reaches the SNI,
// ALPN, status and ticket callbacks (a ticket in a pre_shared_key or
// SessionTicket extension is opened under either own or shared keys).
//
// Input: byte 0 chooses the context (bit 0: TLS 1.3 floor, bit 1: keys
// shared through a SharedKeyStore) and the piece size (bits 2-4); the rest
// is what the client sends. The certificate is made at start by OpenSSL
// itself (no key file is checked in).
//
// Besides the sanitizers: every step is one of its documented values, a
// failure says why, a finished handshake answers its questions, and the
// session never reports a close or a record before a handshake finished.
#include <cerrno>
#include <cstdint>
#include <memory>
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
        return c;
    }();
    return made;
}

constexpr std::size_t kPieces[8] = {1 << 20, 1, 2, 5, 64, 333, 1024, 4096};

// Reads and drops what the server sent, so that its writes never block.
void drain(int fd) {
    char sink[16384];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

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
    const std::uint8_t *client = data + 1;
    const std::size_t left_total = size - 1;

    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    {
        tls::Session session;
        FUZZ_CHECK(session.attach(context.get(), fds[0]));
        bool handshaken = false;
        bool open = true;
        std::size_t sent = 0;
        // Each turn: one more piece of the client's bytes (then its end),
        // and the server's step on them.
        for (int turn = 0; open && turn < 1 << 14; ++turn) {
            if (sent < left_total) {
                const std::size_t n = left_total - sent < piece ? left_total - sent : piece;
                const ssize_t put = send(fds[1], client + sent, n, MSG_NOSIGNAL);
                if (put > 0) {
                    sent += static_cast<std::size_t>(put);
                }
                if (sent == left_total) {
                    shutdown(fds[1], SHUT_WR);
                }
            }
            tls::Step step;
            if (!handshaken) {
                step = session.handshake();
                FUZZ_CHECK(step != tls::Step::kClosed);
                handshaken = step == tls::Step::kDone;
                if (handshaken) {
                    FUZZ_CHECK(session.version() != nullptr && session.cipher() != nullptr);
                    FUZZ_CHECK(session.cipher_bits() >= 128);
                    FUZZ_CHECK(session.alpn().empty() || session.alpn() == "http/1.1");
                    (void)session.reused();
                    (void)session.server_name();
                }
            } else {
                char plain[4096];
                std::size_t got = 0;
                step = session.read(plain, sizeof plain, &got);
                FUZZ_CHECK(got <= sizeof plain);
                FUZZ_CHECK(step == tls::Step::kDone ? got > 0 : got == 0);
                if (step == tls::Step::kDone) {
                    std::size_t put = 0;
                    step = session.write(plain, got, &put);
                    FUZZ_CHECK(put <= got);
                }
            }
            drain(fds[1]);
            open = goes_on(session, step);
            // Nothing more will come and nothing is buffered: the session
            // has said all it can.
            if (open && sent == left_total && step == tls::Step::kWantRead && turn > 4) {
                break;
            }
        }
        if (handshaken) {
            (void)session.shutdown();
            drain(fds[1]);
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
