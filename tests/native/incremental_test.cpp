/*
 * Tests two yes/no checks on header value text: is_sf_bare_item for a single structured-field
 * item, and parse_incremental for a whole value made of a boolean and its parameters. Tables pin
 * down the grammar row by row, with the UTF-8 rules of display strings in a table of their own.
 * Random values placed against guard pages then make sure that neither check reads outside its
 * input or answers anything but 0 or 1.
 */
#include "http/incremental.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace {

ssize len_of(const std::string &s) { return static_cast<ssize>(s.size()); }

// Shared by the tables below. For the display string table `in` holds just the text between the
// quotes, and the test adds the rest.
struct Case {
    std::string in;
    int result;
};

TEST(IsSfBareItem, Cases) {
    // Padding of a byte sequence may be left out, but if present it must complete a group of four:
    // "YQ" and "YQ==" pass, "YQ=" does not, and a lone leftover character never does. Integers and
    // dates hold at most 15 digits, decimals at most 12 before the point and one to three after
    // it. Quoted strings and display strings are refused here, although parse_incremental accepts
    // both as parameter values.
    const std::vector<Case> cases = {
        // booleans
        {"?0", 1},
        {"?1", 1},
        {"?2", 0},
        {"?", 0},
        {"?10", 0},
        // tokens
        {"a", 1},
        {"*", 1},
        {"Z", 1},
        {"tok/en:x", 1},
        {"a!#$%&'*+-.^_`|~", 1},
        {"a b", 0},
        {"a\"", 0},
        {"a;", 0},
        {"a\x80", 0},
        // byte sequences
        {"::", 1},
        {":YQ==:", 1},
        {":YWI=:", 1},
        {":YQ:", 1},
        {":YWJj:", 1},
        {":aGk=:", 1},
        {":+/+/:", 1},
        {":Y:", 0},
        {":YQ=:", 0},
        {":==:", 0},
        {":a===:", 0},
        {":YWJjZ:", 0},
        {":Y=Q=:", 0},
        {":YQ", 0},
        {":", 0},
        {":Y-Q:", 0},
        {":YWJj=:", 0},
        // dates
        {"@0", 1},
        {"@-1", 1},
        {"@999999999999999", 1},
        {"@", 0},
        {"@-", 0},
        {"@1.5", 0},
        {"@1000000000000000", 0},
        {"@a", 0},
        // integers
        {"0", 1},
        {"-0", 1},
        {"007", 1},
        {"-999999999999999", 1},
        {"999999999999999", 1},
        {"1000000000000000", 0},
        {"-", 0},
        {"--1", 0},
        {"1a", 0},
        {"+1", 0},
        // decimals
        {"1.5", 1},
        {"-1.250", 1},
        {"999999999999.999", 1},
        {"1.", 0},
        {"1.2345", 0},
        {"9999999999999.9", 0},
        {".5", 0},
        {"1.2.3", 0},
        {"-.5", 0},
        // other first bytes
        {"", 0},
        {"\"x\"", 0},
        {" 1", 0},
        {"%\"\"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_sf_bare_item(c.in.data(), len_of(c.in)), c.result);
    }
    // A negative length is answered with 0, even though the pointer has readable bytes behind it.
    EXPECT_EQ(is_sf_bare_item("?1", -1), 0);
}

TEST(ParseIncremental, Cases) {
    // The answer is 1 for a true value whose parameters are all well formed, so 0 covers both a
    // valid "?0" and a malformed value. Spaces may follow a semicolon but not precede it, and a
    // tab is refused in either place. Inside a quoted string a backslash may stand before a quote
    // or another backslash and nothing else.
    const std::vector<Case> cases = {
        {"?1", 1},
        {"?1;a", 1},
        {"?1; a=1;b", 1},
        {"?1;   a", 1},
        {"?1;a=\"x\\\"y\"", 1},
        {"?1;a=\"x\\\\\"", 1},
        {"?1;a=\"\"", 1},
        {"?1;k=%\"caf%c3%a9\"", 1},
        {"?1;k=%\"\"", 1},
        {"?1;k=:aGk=:", 1},
        {"?1;k=@-1", 1},
        {"?1;k=1.250", 1},
        {"?1;k=tok/en:x", 1},
        {"?1;*x=?0", 1},
        {"?1;a_b-c.d*9=1;a_b-c.d*9=2", 1},  // keys may repeat
        {"?0", 0},
        {"?", 0},
        {"", 0},
        {"?1x", 0},
        {"?1 ;a", 0},
        {"?1;", 0},
        {"?1; ", 0},
        {"?1;A", 0},
        {"?1;1a", 0},
        {"?1;aB", 0},
        {"?1;a=", 0},
        {"?1;a=;b", 0},
        {"?1;\ta", 0},
        {"?1;a=\"x\" ;b", 0},
        {"?1;a=\"x", 0},
        {"?1;a=\"x\\n\"", 0},
        {"?1;a=\"x\\", 0},
        {"?1;a=\"\t\"", 0},
        {"?1;a=\"\x7f\"", 0},
        {"?1;a=\"\xc3\xa9\"", 0},
        {"?1;a=1 ", 0},
        {"?1;a=1,b", 0},
        {"?1;k=%\"%C3%A9\"", 0},
        {"?1;k=%\"%c3\"", 0},
        {"?1;k=%\"%ed%a0%80\"", 0},
        {"?1;k=%x", 0},
        {"?1;k=%", 0},
        {"?1;k=%\"abc", 0},
        {"?1;k=1.2345", 0},
        {"?1;k=1234567890123.4", 0},
        {"?1;k=:a===:", 0},
        {"?1;k=?2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_incremental(c.in.data(), len_of(c.in)), c.result);
    }
}

// Display strings: raw bytes and escapes, and the UTF-8 rules over the
// decoded bytes, lead by lead at the edges of each continuation range.
TEST(ParseIncremental, DisplayStringBytes) {
    // The first continuation byte has a narrower range after some leads: a0-bf after e0, 80-9f
    // after ed, 90-bf after f0 and 80-8f after f4. This shuts out overlong forms, surrogates and
    // code points above U+10FFFF. Hex digits must be lowercase, so "%A9" fails on its spelling
    // alone.
    const std::vector<Case> cases = {
        {" !#$&'~", 1},
        {"%25%22%00%7f", 1},  // escapes may carry any ASCII byte
        {"%c2%80", 1},
        {"%df%bf", 1},
        {"%c1%bf", 0},
        {"%c2%7f", 0},
        {"%c2%c0", 0},
        {"%e0%a0%80", 1},
        {"%e0%9f%bf", 0},
        {"%e1%80%80", 1},
        {"%ec%bf%bf", 1},
        {"%ed%9f%bf", 1},
        {"%ed%a0%80", 0},
        {"%ee%80%80", 1},
        {"%ef%bf%bf", 1},
        {"%e0%a0%7f", 0},
        {"%e0%a0%c0", 0},  // bounds reset to 80-bf after the first
        {"%f0%90%80%80", 1},
        {"%f0%8f%bf%bf", 0},
        {"%f1%80%80%80", 1},
        {"%f3%bf%bf%bf", 1},
        {"%f4%8f%bf%bf", 1},
        {"%f4%90%80%80", 0},
        {"%f5%80%80%80", 0},
        {"%80", 0},
        {"%bf", 0},
        {"%ff", 0},
        {"%c3", 0},
        {"%e2%82", 0},
        {"%c3a", 0},
        {"%c3%a9x%e2%82%ac", 1},
        {"%", 0},
        {"%2", 0},
        {"%2g", 0},
        {"%2G", 0},
        {"%A9", 0},
        {"\x7f", 0},
        {"\x1f", 0},
        {"\t", 0},
        {"\xc3\xa9", 0},  // raw bytes outside ASCII print
    };
    for (const Case &c : cases) {
        // No row contains a raw quote, so the added one closes the string. After a row such as
        // "%2" it lands where a hex digit is due, which makes the escape invalid.
        const std::string value = "?1;k=%\"" + c.in + "\"";
        SCOPED_TRACE(value);
        EXPECT_EQ(parse_incremental(value.data(), len_of(value)), c.result);
    }
}

// Random values built from the grammar's own bytes, placed against guard
// pages: both checks must answer without reading outside the value.
TEST(IncrementalProperty, RandomValuesStayInBounds) {
    GuardedBytes guarded;
    std::mt19937 rng(7341);
    const std::string alphabet = "?1;=\"\\%:@-.*aZ09e /+%c3a9\xc3\x80\t";
    std::uniform_int_distribution<std::size_t> len_dist(0, 20);
    std::uniform_int_distribution<std::size_t> alpha(0, alphabet.size() - 1);
    int accepted = 0;
    for (int round = 0; round < 50000; round++) {
        // Random bytes would seldom begin with a true value and a semicolon, so half of the rounds
        // get that prefix to reach the parameter code. The other half tests the first bytes.
        std::string s = round % 2 == 0 ? "?1;" : "";
        const std::size_t n = len_dist(rng);
        for (std::size_t i = 0; i < n; i++) {
            s.push_back(alphabet[alpha(rng)]);
        }
        for (auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
            const char *p = guarded.place(s, guard);
            const int inc = parse_incremental(p, len_of(s));
            const int item = is_sf_bare_item(p, len_of(s));
            ASSERT_TRUE(inc == 0 || inc == 1);
            ASSERT_TRUE(item == 0 || item == 1);
            // Each accepted value counts twice, once per placement; the check below needs no more
            // than a nonzero total.
            accepted += inc;
        }
    }
    EXPECT_GT(accepted, 0);  // the generator does reach the accepting paths
}

}  // namespace
