/*
 * Checks quoting in its three steps: count the bytes that need a backslash, add that to the length
 * with an overflow check, then write into a destination of exactly that size.
 */
#include "core/byte_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

TEST(Escape, WritesABackslashBeforeQuotesAndBackslashes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"10.0.0.7", "10.0.0.7"},
        {"::1", "::1"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\"", "\\\""},
        {"\\\\", "\\\\\\\\"},
        {"\"x\"", "\\\"x\\\""},
    };
    for (const Case &c : cases) {
        const ssize len = static_cast<ssize>(c.in.size());
        // For a"b\c the 5 bytes hold 2 escapes, so 7 are allocated, and the returned end must land
        // exactly behind the last one.
        const ssize escapes = count_escapes(c.in.data(), len);
        ASSERT_EQ(escaped_size(len, escapes), static_cast<ssize>(c.out.size())) << c.in;
        std::string buf(c.out.size(), '?');
        char *end = write_escaped(buf.data(), c.in.data(), len);
        EXPECT_EQ(end, buf.data() + buf.size());
        EXPECT_EQ(buf, c.out);
    }
}

TEST(Escape, SizesThatWouldOverflowAreRefused) {
    constexpr ssize kMax = std::numeric_limits<ssize>::max();
    EXPECT_EQ(escaped_size(kMax - 3, 3), kMax);
    EXPECT_EQ(escaped_size(kMax - 3, 4), -1);
    // Both halves are in range alone, but their sum is kMax + 1, one too many.
    EXPECT_EQ(escaped_size(kMax / 2 + 1, kMax / 2 + 1), -1);
    EXPECT_EQ(add_sizes(kMax, 0), kMax);
    EXPECT_EQ(add_sizes(kMax, 1), -1);
    EXPECT_EQ(add_sizes(0, 0), 0);
}

}  // namespace
