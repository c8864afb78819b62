#include "http1/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string date(long long second) {
    char text[kHttpDateLength];
    format_http_date(second, text);
    return {text, kHttpDateLength};
}

TEST(HttpDate, ImfFixdates) {
    const struct {
        long long second;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110's example
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a 400th year
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
        {4107456000, "Sun, 28 Feb 2100 00:00:00 GMT"},  // 2100 is no leap year
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-5, "Thu, 01 Jan 1970 00:00:00 GMT"},                 // clamped
        {253402300800 + 99, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped
    };
    for (const auto &c : cases) {
        EXPECT_EQ(date(c.second), c.text) << c.second;
    }
}

TEST(HttpDate, TheCacheFormatsOncePerSecond) {
    HttpDateCache cache;
    EXPECT_EQ(cache.at(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Within the second the text is not written again: a mark left in it stays.
    cache.text[0] = 'X';
    EXPECT_EQ(cache.at(784111777), "Xun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(cache.at(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
}

}  // namespace
