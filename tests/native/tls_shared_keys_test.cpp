// Ticket keys shared between processes: the store's rotation over driven
// time, what readers see of it (in this process and in a forked one), and
// real handshakes through memory: a ticket sealed by one context resumes
// on another context reading the same store, across one rotation but not
// two, and never between contexts with keys of their own. And a session's
// steps whatever error another caller left in the thread's queue.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_certificate.h"
#include "tls/context.h"
#include "tls/session.h"
#include "tls/shared_keys.h"
#include "tls/ticket_keys.h"

namespace {

constexpr double kPeriod = 100.0;

std::unique_ptr<tls::SharedKeyStore> make_store(double period, double now) {
    std::string error;
    auto store = tls::SharedKeyStore::create(period, now, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

TEST(SharedKeyStore, RotatesWhenThePeriodIsOverAndSaysWhenNext) {
    auto store = make_store(kPeriod, 1000.0);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->owned());
    EXPECT_EQ(store->generation(), 1u);
    EXPECT_DOUBLE_EQ(store->rotate_if_due(1030.0), 70.0);
    EXPECT_EQ(store->generation(), 1u);
    EXPECT_DOUBLE_EQ(store->rotate_if_due(1100.0), kPeriod);
    EXPECT_EQ(store->generation(), 2u);
    EXPECT_DOUBLE_EQ(store->rotate_if_due(1150.0), 50.0);
}

TEST(SharedKeyStore, ReadersSealWithTheCurrentAndOpenThePreviousForOnePeriod) {
    auto store = make_store(kPeriod, 1000.0);
    ASSERT_NE(store, nullptr);
    tls::TicketKeys worker_a(1.0, store->ring());  // the store's period rules
    tls::TicketKeys worker_b(1.0, store->ring());
    EXPECT_FALSE(worker_a.start(1000.0));  // readers make no keys
    tls::TicketKey first{}, second{}, found{};
    ASSERT_TRUE(worker_a.sealing_key(1010.0, &first));
    bool renew = true;
    ASSERT_TRUE(worker_b.opening_key(first.name, 1020.0, &found, &renew));
    EXPECT_FALSE(renew);
    EXPECT_EQ(std::memcmp(found.hmac, first.hmac, sizeof first.hmac), 0);

    // A reader never rotates, even past the period: the owner does.
    ASSERT_TRUE(worker_a.sealing_key(1150.0, &second));
    EXPECT_EQ(std::memcmp(second.name, first.name, sizeof first.name), 0);
    EXPECT_EQ(store->generation(), 1u);

    store->rotate_if_due(1100.0);
    ASSERT_TRUE(worker_a.sealing_key(1110.0, &second));
    EXPECT_NE(std::memcmp(second.name, first.name, sizeof first.name), 0);
    ASSERT_TRUE(worker_b.opening_key(first.name, 1150.0, &found, &renew));
    EXPECT_TRUE(renew);  // the previous key's tickets are sealed again
    ASSERT_TRUE(worker_b.opening_key(second.name, 1150.0, &found, &renew));
    EXPECT_FALSE(renew);
    // Two periods after it was made, the previous key opens nothing.
    EXPECT_FALSE(worker_b.opening_key(first.name, 1200.0, &found, &renew));

    // An unknown name opens nothing; a second rotation drops the first key.
    tls::TicketKey unknown{};
    EXPECT_FALSE(worker_b.opening_key(unknown.name, 1150.0, &found, &renew));
    store->rotate_if_due(1200.0);
    EXPECT_FALSE(worker_b.opening_key(first.name, 1199.0, &found, &renew));
}

TEST(SharedKeyStore, AnOwnerThatStopsRotatingHasNothingSealedItCouldNotOpen) {
    auto store = make_store(kPeriod, 0.0);
    ASSERT_NE(store, nullptr);
    tls::TicketKeys reader(kPeriod, store->ring());
    tls::TicketKey key{};
    EXPECT_TRUE(reader.sealing_key(199.0, &key));
    EXPECT_FALSE(reader.sealing_key(200.0, &key));
}

TEST(SharedKeyStore, WipedKeysSealAndOpenNothing) {
    auto store = make_store(kPeriod, 0.0);
    ASSERT_NE(store, nullptr);
    tls::TicketKeys reader(kPeriod, store->ring());
    tls::TicketKey key{}, found{};
    ASSERT_TRUE(reader.sealing_key(1.0, &key));
    store->wipe();
    EXPECT_EQ(store->generation(), 0u);
    bool renew = false;
    EXPECT_FALSE(reader.sealing_key(2.0, &found));
    EXPECT_FALSE(reader.opening_key(key.name, 2.0, &found, &renew));
    EXPECT_DOUBLE_EQ(store->rotate_if_due(500.0), kPeriod);  // stays wiped
    EXPECT_EQ(store->generation(), 0u);
}

TEST(SharedKeyStore, AForkedProcessReadsTheOwnersRotationsAndCannotWrite) {
    auto store = make_store(kPeriod, 0.0);
    ASSERT_NE(store, nullptr);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte = 0;
        close(go[1]);
        const bool read_go = read(go[0], &byte, 1) == 1;
        // 0: all seen as expected; each other bit one thing that was not.
        int status = read_go ? 0 : 1;
        status |= store->owned() ? 2 : 0;
        status |= store->generation() == 2u ? 0 : 4;
        status |= store->rotate(50.0) ? 8 : 0;
        store->wipe();  // not the owner: changes nothing
        status |= store->generation() == 2u ? 0 : 16;
        _exit(status);
    }
    close(go[0]);
    ASSERT_TRUE(store->rotate(10.0));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(store->generation(), 2u);
}

// ---- handshakes through memory ----

// One connection between a client context and a server context, driven
// through memory BIOs until both sides are done.
class Link {
public:
    Link(SSL_CTX *client_ctx, SSL_CTX *server_ctx, SSL_SESSION *offer) {
        client_ = SSL_new(client_ctx);
        server_ = SSL_new(server_ctx);
        SSL_set_bio(client_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(server_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
        SSL_set_tlsext_host_name(client_, "localhost");
        if (offer != nullptr) {
            SSL_set_session(client_, offer);
        }
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() {
        SSL_free(client_);
        SSL_free(server_);
    }

    // Runs the handshake, then a read on each side so that the client takes
    // the session tickets sent after it (TLS 1.3). False on a failure.
    bool run() {
        for (int round = 0; round < 20; ++round) {
            const int c = SSL_do_handshake(client_);
            const int s = SSL_do_handshake(server_);
            carry(client_, server_);
            carry(server_, client_);
            if (c == 1 && s == 1) {
                char byte;
                SSL_read(client_, &byte, 1);
                return SSL_is_init_finished(client_) == 1;
            }
        }
        return false;
    }
    bool reused() const { return SSL_session_reused(server_) == 1; }
    SSL_SESSION *session() const { return SSL_get1_session(client_); }

private:
    SSL *client_ = nullptr;
    SSL *server_ = nullptr;

    static void carry(SSL *from, SSL *to) {
        char chunk[16384];
        int n;
        while ((n = BIO_read(SSL_get_wbio(from), chunk, sizeof chunk)) > 0) {
            BIO_write(SSL_get_rbio(to), chunk, n);
        }
    }
};

class Resumption : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate_.ok());
        client_ = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(client_, nullptr);
        SSL_CTX_set_min_proto_version(client_, GetParam());
        SSL_CTX_set_max_proto_version(client_, GetParam());
        SSL_CTX_set_session_cache_mode(client_, SSL_SESS_CACHE_CLIENT);
        const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(client_, alpn, sizeof alpn);
    }
    void TearDown() override { SSL_CTX_free(client_); }

    std::unique_ptr<tls::ServerContext> server(const tls::KeyRing *shared) {
        tls::ServerSettings settings;
        settings.cert_file = certificate_.cert();
        settings.key_file = certificate_.key();
        settings.shared_keys = shared;
        std::string error;
        auto made = tls::ServerContext::create(settings, {}, &error);
        EXPECT_NE(made, nullptr) << error;
        return made;
    }

    // A first connection to `first`; the session it gave offered to `second`.
    // Whether the second resumed.
    bool resumes(const tls::ServerContext &first, const tls::ServerContext &second) {
        Link issuing(client_, first.get(), nullptr);
        EXPECT_TRUE(issuing.run());
        EXPECT_FALSE(issuing.reused());
        SSL_SESSION *session = issuing.session();
        EXPECT_NE(session, nullptr);
        Link offering(client_, second.get(), session);
        const bool ran = offering.run();
        SSL_SESSION_free(session);
        EXPECT_TRUE(ran);  // resumed or not, the handshake completes
        return offering.reused();
    }

    testing_tls::TestCertificate certificate_;
    SSL_CTX *client_ = nullptr;
};

TEST_P(Resumption, ATicketOfOneContextResumesOnAnotherReadingTheSameStore) {
    auto store = make_store(3600.0, tls::monotonic_seconds());
    ASSERT_NE(store, nullptr);
    auto worker_a = server(store->ring());
    auto worker_b = server(store->ring());
    ASSERT_TRUE(worker_a && worker_b);
    EXPECT_TRUE(resumes(*worker_a, *worker_b));
    EXPECT_TRUE(resumes(*worker_b, *worker_a));
}

TEST_P(Resumption, ContextsWithKeysOfTheirOwnDoNotResumeEachOthersTickets) {
    auto worker_a = server(nullptr);
    auto worker_b = server(nullptr);
    ASSERT_TRUE(worker_a && worker_b);
    EXPECT_TRUE(resumes(*worker_a, *worker_a));
    EXPECT_FALSE(resumes(*worker_a, *worker_b));  // an unknown key name: a full handshake
}

TEST_P(Resumption, ATicketSurvivesOneRotationButNotTwo) {
    auto store = make_store(3600.0, tls::monotonic_seconds());
    ASSERT_NE(store, nullptr);
    auto worker_a = server(store->ring());
    auto worker_b = server(store->ring());
    ASSERT_TRUE(worker_a && worker_b);

    Link issuing(client_, worker_a->get(), nullptr);
    ASSERT_TRUE(issuing.run());
    SSL_SESSION *session = issuing.session();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(store->rotate(tls::monotonic_seconds()));
    {
        Link after_one(client_, worker_b->get(), session);
        ASSERT_TRUE(after_one.run());
        EXPECT_TRUE(after_one.reused());  // the previous key still opens it
    }
    ASSERT_TRUE(store->rotate(tls::monotonic_seconds()));
    {
        Link after_two(client_, worker_b->get(), session);
        ASSERT_TRUE(after_two.run());
        EXPECT_FALSE(after_two.reused());
    }
    SSL_SESSION_free(session);
}

TEST_P(Resumption, WipedKeysStillHandshakeWithoutResuming) {
    auto store = make_store(3600.0, tls::monotonic_seconds());
    ASSERT_NE(store, nullptr);
    auto worker = server(store->ring());
    ASSERT_NE(worker, nullptr);
    store->wipe();
    EXPECT_FALSE(resumes(*worker, *worker));
}

INSTANTIATE_TEST_SUITE_P(Versions, Resumption, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int> &version) {
                             return version.param == TLS1_2_VERSION ? "TLS12" : "TLS13";
                         });

}  // namespace

namespace {

// An error another caller left in this thread's queue does not turn a
// session's "wait for bytes" into a failure.
TEST(Session, AnErrorLeftInTheQueueByAnotherCallerIsNotTheSessions) {
    testing_tls::TestCertificate certificate;
    ASSERT_TRUE(certificate.ok());
    tls::ServerSettings settings;
    settings.cert_file = certificate.cert();
    settings.key_file = certificate.key();
    std::string error;
    auto context = tls::ServerContext::create(settings, {}, &error);
    ASSERT_NE(context, nullptr) << error;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    {
        tls::Session session;
        ASSERT_TRUE(session.attach(context->get(), fds[0]));
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
        EXPECT_EQ(session.handshake(), tls::Step::kWantRead);
        EXPECT_EQ(ERR_peek_error(), 0u);  // and the queue is left empty
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
