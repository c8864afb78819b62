#include "http/forwarding.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

ByteSpan span(const std::string &s) { return ByteSpan{s.data(), static_cast<ssize>(s.size())}; }

// A plain string must not reach this one: it would be copied into a temporary
// optional, and the span would point into that copy once it is gone.
ByteSpan span(const std::optional<std::string> &s) { return s ? span(*s) : ByteSpan{nullptr, 0}; }

// The forwarded value, its exact size and its cheap bound agree for every
// shape of client and host: the interpreter path allocates the exact size,
// the head writer reserves the bound.
TEST(Forwarding, ForwardedValueSizeBoundAndBytesAgree) {
    struct Case {
        std::optional<std::string> client;
        std::string scheme;
        std::optional<std::string> host;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"10.0.0.7", "https", "web1", "for=\"10.0.0.7\"; proto=https; host=\"web1\""},
        {std::nullopt, "http", std::nullopt, "proto=http"},
        {"", "", "", "for=\"\"; proto=; host=\"\""},
        {"::1", "http", std::nullopt, "for=\"[::1]\"; proto=http"},
        {"::ffff:192.0.2.1", "http", std::nullopt, "for=\"[::ffff:192.0.2.1]\"; proto=http"},
        {"a\"b\\c", "http", "h\"\\", "for=\"a\\\"b\\\\c\"; proto=http; host=\"h\\\"\\\\\""},
        {"\"\"\"", "http", std::nullopt, "for=\"\\\"\\\"\\\"\"; proto=http"},
    };
    for (const Case &c : cases) {
        const std::string via = "1.1 pellix";
        const ForwardingFacts f = {
            span(c.client), span(c.scheme), span(c.host), span(via), {nullptr, 0}};
        const ssize size = forwarded_value_size(f);
        ASSERT_EQ(size, static_cast<ssize>(c.value.size())) << c.value;
        EXPECT_GE(forwarded_value_bound(f), size) << c.value;
        std::string out(static_cast<size_t>(size), '?');
        EXPECT_EQ(write_forwarded_value(out.data(), f), out.data() + size) << c.value;
        EXPECT_EQ(out, c.value);
    }
}

TEST(Forwarding, ForwardedValueSizeBeyondTheLargestSizeIsRefused) {
    constexpr ssize kMax = std::numeric_limits<ssize>::max();
    const char scheme[] = "http";
    // Only the sizes are read: the spans claim more bytes than exist, so the
    // escape count sees none but the sums overflow.
    const ForwardingFacts f = {
        {nullptr, 0}, {scheme, kMax - 2}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(forwarded_value_size(f), -1);
}

}  // namespace
