// Session ticket keys over driven time: which key seals, which keys open
// and when a ticket is renewed; and the server context's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tls/context.h"
#include "tls/ticket_keys.h"

namespace {

constexpr double kPeriod = 100.0;

bool same(const tls::TicketKey &a, const tls::TicketKey &b) {
    return std::memcmp(a.name, b.name, sizeof a.name) == 0;
}

// The key that seals at `now` (a failure to get one fails the test).
tls::TicketKey sealing(tls::TicketKeys &keys, double now) {
    tls::TicketKey key{};
    EXPECT_TRUE(keys.sealing_key(now, &key));
    return key;
}

// Whether the key named like `key` opens at `now`, and `*renew`.
bool opening(const tls::TicketKeys &keys, const tls::TicketKey &key, double now, bool *renew) {
    tls::TicketKey found{};
    const bool opened = keys.opening_key(key.name, now, &found, renew);
    if (opened) {
        EXPECT_TRUE(same(found, key));
        EXPECT_EQ(std::memcmp(found.aes, key.aes, sizeof key.aes), 0);
    }
    return opened;
}

TEST(TicketKeys, SealForOnePeriodOpenForTwoRenewInTheSecond) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(1000.0));
    const tls::TicketKey first = sealing(keys, 1000.0);
    EXPECT_TRUE(same(sealing(keys, 1099.0), first));
    EXPECT_EQ(keys.generation(), 1u);

    bool renew = true;
    ASSERT_TRUE(opening(keys, first, 1050.0, &renew));
    EXPECT_FALSE(renew);

    // The first period is over: the next seal rotates.
    const tls::TicketKey second = sealing(keys, 1100.0);
    EXPECT_FALSE(same(second, first));
    EXPECT_EQ(keys.generation(), 2u);
    ASSERT_TRUE(opening(keys, first, 1150.0, &renew));
    EXPECT_TRUE(renew);  // the old key's tickets come back under the new one
    ASSERT_TRUE(opening(keys, second, 1150.0, &renew));
    EXPECT_FALSE(renew);

    // Two periods after it was made, the first key opens nothing.
    EXPECT_FALSE(opening(keys, first, 1200.0, &renew));
    ASSERT_TRUE(opening(keys, second, 1200.0, &renew));
    EXPECT_TRUE(renew);
}

TEST(TicketKeys, WithoutSealingAKeyStillExpires) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(0.0));
    const tls::TicketKey first = sealing(keys, 0.0);
    bool renew = false;
    ASSERT_TRUE(opening(keys, first, 150.0, &renew));
    EXPECT_TRUE(renew);
    EXPECT_FALSE(opening(keys, first, 200.0, &renew));
    // A later rotation keeps the lapsed key lapsed.
    sealing(keys, 500.0);
    EXPECT_FALSE(opening(keys, first, 500.0, &renew));
}

TEST(TicketKeys, AnUnknownNameOpensNothing) {
    tls::TicketKeys keys(kPeriod);
    ASSERT_TRUE(keys.start(0.0));
    tls::TicketKey unknown{};
    bool renew = false;
    EXPECT_FALSE(keys.opening_key(unknown.name, 1.0, &unknown, &renew));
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
