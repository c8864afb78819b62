// Session ticket keys over driven time: which key seals, which keys open
// and when a ticket is renewed; and the server context's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tls/context.h"
#include "tls/ticket_keys.h"

namespace {

constexpr double kPeriod = 100.0;

bool same(const tls::TicketKeys::Key *a, const tls::TicketKeys::Key *b) {
    return std::memcmp(a->name, b->name, sizeof a->name) == 0;
}

TEST(TicketKeys, SealForOnePeriodOpenForTwoRenewInTheSecond) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(1000.0));
    const tls::TicketKeys::Key first = *keys.sealing_key(1000.0);
    EXPECT_TRUE(same(keys.sealing_key(1099.0), &first));
    EXPECT_EQ(keys.generation(), 1u);

    bool renew = true;
    ASSERT_NE(keys.opening_key(first.name, 1050.0, &renew), nullptr);
    EXPECT_FALSE(renew);

    // The first period is over: the next seal rotates.
    const tls::TicketKeys::Key second = *keys.sealing_key(1100.0);
    EXPECT_FALSE(same(&second, &first));
    EXPECT_EQ(keys.generation(), 2u);
    ASSERT_NE(keys.opening_key(first.name, 1150.0, &renew), nullptr);
    EXPECT_TRUE(renew);  // the old key's tickets come back under the new one
    ASSERT_NE(keys.opening_key(second.name, 1150.0, &renew), nullptr);
    EXPECT_FALSE(renew);

    // Two periods after it was made, the first key opens nothing.
    EXPECT_EQ(keys.opening_key(first.name, 1200.0, &renew), nullptr);
    ASSERT_NE(keys.opening_key(second.name, 1200.0, &renew), nullptr);
    EXPECT_TRUE(renew);
}

TEST(TicketKeys, WithoutSealingAKeyStillExpires) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(0.0));
    const tls::TicketKeys::Key first = *keys.sealing_key(0.0);
    bool renew = false;
    ASSERT_NE(keys.opening_key(first.name, 150.0, &renew), nullptr);
    EXPECT_TRUE(renew);
    EXPECT_EQ(keys.opening_key(first.name, 200.0, &renew), nullptr);
    // A later rotation keeps the lapsed key lapsed.
    keys.sealing_key(500.0);
    EXPECT_EQ(keys.opening_key(first.name, 500.0, &renew), nullptr);
}

TEST(TicketKeys, AnUnknownNameOpensNothing) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(0.0));
    unsigned char name[16] = {};
    bool renew = false;
    EXPECT_EQ(keys.opening_key(name, 1.0, &renew), nullptr);
}

TEST(ServerContext, SaysWhyItCannotBeMade) {
    struct Case {
        tls::ServerSettings settings;
        const char *says;
    };
    tls::ServerSettings missing;
    missing.cert_file = "/nonexistent/cert.pem";
    missing.key_file = "/nonexistent/key.pem";
    tls::ServerSettings floor = missing;
    floor.min_version = 0x0302;
    tls::ServerSettings ciphers = missing;
    ciphers.ciphers = "NO-SUCH-CIPHER";
    const Case cases[] = {
        {missing, "/nonexistent/cert.pem"},
        {floor, "TLS 1.2 or TLS 1.3"},
        {ciphers, "no usable cipher"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(tls::ServerContext::create(c.settings, {}, &error), nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
