// The client context toward origins: what it refuses to be made from, how a
// connection is set up for its name, and the sessions it keeps per key
// (one per key, the newest replacing, the oldest key dropped past the cap).
#include <gtest/gtest.h>

#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <vector>

#include "tls/client_context.h"

namespace {

std::unique_ptr<tls::ClientContext> made(const tls::ClientSettings &settings = {}) {
    std::string error;
    auto context = tls::ClientContext::create(settings, &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

// A connection of `context` set up for `target` (owned by the caller).
SSL *connection(tls::ClientContext &context, const tls::ClientTarget &target) {
    SSL *ssl = SSL_new(context.get());
    std::string error;
    EXPECT_TRUE(context.prepare(ssl, &target, &error)) << error;
    return ssl;
}

// A session OpenSSL would offer again: it has an id.
SSL_SESSION *resumable(unsigned char id) {
    SSL_SESSION *session = SSL_SESSION_new();
    unsigned char bytes[32] = {id};
    SSL_SESSION_set1_id(session, bytes, sizeof bytes);
    return session;
}

// Hands `session` to the context as if it came on a connection of `key`.
bool arrives(tls::ClientContext &context, const std::string &key, SSL_SESSION *session) {
    const tls::ClientTarget target{"origin.test", key};
    SSL *ssl = connection(context, target);
    const bool taken = tls::ClientContext::on_new_session(ssl, session) == 1;
    SSL_free(ssl);
    if (!taken) {
        SSL_SESSION_free(session);
    }
    return taken;
}

// The session offered to the next connection of `key`, or NULL.
bool offered(tls::ClientContext &context, const std::string &key, unsigned char *id) {
    const tls::ClientTarget target{"origin.test", key};
    SSL *ssl = connection(context, target);
    SSL_SESSION *session = SSL_get_session(ssl);
    unsigned int len = 0;
    const unsigned char *bytes = session == nullptr ? nullptr : SSL_SESSION_get_id(session, &len);
    if (bytes != nullptr && len > 0) {
        *id = bytes[0];
    }
    SSL_free(ssl);
    return bytes != nullptr && len > 0;
}

TEST(ClientContext, RefusesWhatItCannotUse) {
    struct Case {
        const char *what;
        tls::ClientSettings settings;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"a certificate without its key", {"", "/c.pem", "", 0x0303, ""}, "needs its key"},
        {"a key without its certificate", {"", "", "/k.pem", 0x0303, ""}, "needs its key"},
        {"a CA file that is not there",
         {"/nonexistent/ca.pem", "", "", 0x0303, ""},
         "/nonexistent/ca.pem"},
        {"a floor below TLS 1.2", {"", "", "", 0x0302, ""}, "TLS 1.2 or TLS 1.3"},
        {"no usable cipher", {"", "", "", 0x0303, "NOTHING"}, "no usable cipher"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(tls::ClientContext::create(c.settings, &error), nullptr) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ClientContext, NameIsSentBySniAddressIsNot) {
    auto context = made();
    const struct {
        const char *name;
        const char *sni;
    } cases[] = {{"origin.test", "origin.test"}, {"127.0.0.1", nullptr}, {"::1", nullptr}};
    for (const auto &c : cases) {
        const tls::ClientTarget target{c.name, "key"};
        SSL *ssl = connection(*context, target);
        const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (c.sni == nullptr) {
            EXPECT_EQ(sni, nullptr) << c.name;
        } else {
            EXPECT_STREQ(sni, c.sni) << c.name;
        }
        long code = -1;
        EXPECT_EQ(tls::verify_failure(ssl, &code), "") << c.name;  // nothing refused yet
        SSL_free(ssl);
    }
}

TEST(ClientContext, KeepsTheNewestSessionOfEachKey) {
    auto context = made();
    unsigned char id = 0;
    EXPECT_FALSE(offered(*context, "a", &id));

    EXPECT_FALSE(arrives(*context, "a", SSL_SESSION_new()));  // no id: not resumable
    EXPECT_EQ(context->sessions(), 0u);

    EXPECT_TRUE(arrives(*context, "a", resumable(1)));
    EXPECT_TRUE(arrives(*context, "a", resumable(2)));
    EXPECT_TRUE(arrives(*context, "b", resumable(3)));
    EXPECT_EQ(context->sessions(), 2u);
    ASSERT_TRUE(offered(*context, "a", &id));
    EXPECT_EQ(id, 2);
    ASSERT_TRUE(offered(*context, "b", &id));
    EXPECT_EQ(id, 3);
    EXPECT_FALSE(offered(*context, "c", &id));
}

TEST(ClientContext, DropsTheOldestKeyPastTheCap) {
    auto context = made();
    const std::size_t cap = tls::ClientContext::kMaxSessions;
    for (std::size_t i = 0; i <= cap; ++i) {
        ASSERT_TRUE(arrives(*context, "key " + std::to_string(i),
                            resumable(static_cast<unsigned char>(i))));
    }
    EXPECT_EQ(context->sessions(), cap);
    unsigned char id = 0;
    EXPECT_FALSE(offered(*context, "key 0", &id));
    EXPECT_TRUE(offered(*context, "key 1", &id));
    EXPECT_TRUE(offered(*context, "key " + std::to_string(cap), &id));
}

}  // namespace
