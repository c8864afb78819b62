/*
 * Checks how an Upgrade header is matched against a configured list of protocols, filtered down to
 * it, and compared with the answer. An offer is a bit mask in which bit i stands for the i-th
 * listed name, and the answer check takes that mask, so the list order must stay the same between
 * the two.
 */
#include "http/upgrade_protocols.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UpgradeProtocols listed(std::initializer_list<const char *> names) {
    UpgradeProtocols p{};
    for (const char *n : names) {
        // The list keeps the pointers, so the names must outlive it; string literals do.
        p.names[p.count] = n;
        p.lens[p.count] = static_cast<ssize>(std::char_traits<char>::length(n));
        p.count++;
    }
    return p;
}

std::uint32_t offer(const UpgradeProtocols &p, const std::string &value) {
    return upgrade_offer(p, value.data(), static_cast<ssize>(value.size()));
}

std::string kept(const UpgradeProtocols &p, const std::string &value) {
    // Output can outgrow input, as "a,b" becomes "a, b". The buffer is sized generously, then cut
    // to the returned length.
    std::string out(2 * value.size() + 2, '\0');
    out.resize(static_cast<size_t>(
        write_upgrade_offer(p, value.data(), static_cast<ssize>(value.size()), out.data())));
    return out;
}

bool fits(const UpgradeProtocols &p, std::uint32_t asked, const std::string &value) {
    return upgrade_answer_fits(p, asked, value.data(), static_cast<ssize>(value.size()));
}

TEST(UpgradeProtocols, OfferIsTheListedProtocolsByName) {
    const UpgradeProtocols p = listed({"websocket", "h2c"});
    EXPECT_EQ(offer(p, "websocket"), 1u);
    EXPECT_EQ(offer(p, "WebSocket/13"), 1u);
    // "websocket" is bit 0 and "h2c" bit 1, giving 3 in whichever order they are sent.
    EXPECT_EQ(offer(p, "h2c, websocket"), 3u);
    EXPECT_EQ(offer(p, "foo, ,bar/2"), 0u);
    EXPECT_EQ(offer(p, "websockets"), 0u);  // a name, not a prefix
    EXPECT_EQ(offer(listed({}), "websocket"), 0u);
}

TEST(UpgradeProtocols, KeepsListedElementsInOrderAsSent) {
    const UpgradeProtocols p = listed({"websocket", "foo"});
    EXPECT_EQ(kept(p, "websocket"), "websocket");
    EXPECT_EQ(kept(p, "h2c, Foo/2 ,,WebSocket"), "Foo/2, WebSocket");
    EXPECT_EQ(kept(p, "a,foo,b,foo,c"), "foo, foo");  // the bound: one byte more per element
    EXPECT_EQ(kept(p, "h2c"), "");
}

TEST(UpgradeProtocols, AnswerSwitchesOnlyToOfferedProtocols) {
    const UpgradeProtocols p = listed({"websocket", "h2c"});
    EXPECT_TRUE(fits(p, 1u, "websocket"));
    EXPECT_TRUE(fits(p, 1u, "WEBSOCKET/13"));
    EXPECT_FALSE(fits(p, 1u, "h2c"));             // listed, not offered
    EXPECT_FALSE(fits(p, 1u, "websocket, foo"));  // one of them not listed
    EXPECT_FALSE(fits(p, 3u, ""));                // names none
    EXPECT_FALSE(fits(p, 3u, " , "));
    EXPECT_TRUE(fits(p, 3u, "h2c, websocket"));
}

}  // namespace
