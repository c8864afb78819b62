#include "http/field_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/syntax.h"

namespace {

// The plain reading of a field line, byte by byte: the first CR must be
// followed by LF, the name before the first colon must be a token (folded in
// place), the trimmed value must be field-value bytes.
bool reference_scan(char *data, ssize line, ssize head_end, FieldLineSpans *f) {
    char *start = data + line;
    char *cr =
        static_cast<char *>(std::memchr(start, '\r', static_cast<size_t>(head_end - line + 1)));
    if (cr[1] != '\n') {
        return false;
    }
    char *colon = static_cast<char *>(std::memchr(start, ':', static_cast<size_t>(cr - start)));
    if (colon == nullptr || !lowercase_token(start, colon - start)) {
        return false;
    }
    const char *v = colon + 1;
    const char *e = cr;
    while (v < e && (*v == ' ' || *v == '\t')) {
        v++;
    }
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) {
        e--;
    }
    if (!is_field_value(v, e - v)) {
        return false;
    }
    *f = {line, colon - start, v - data, e - v, cr - data};
    return true;
}

// Deterministic byte source for the generated lines.
struct Lcg {
    unsigned long long state = 88172645463325252ULL;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};

// Bytes chosen to cross every class boundary the scanner cares about.
constexpr char kNameBytes[] = "abcxyzABCXYZ0189-_^!~|`.:  \t@\x7f\x80\xff\r\n";
constexpr char kValueBytes[] = "abcXYZ 09,;=\"\t\x7f\x80\xff\x01\x1f\x20\x7e\r\n:";

std::string random_line(Lcg &rng) {
    std::string line;
    const unsigned name_len = rng.next(40);
    for (unsigned i = 0; i < name_len; i++) {
        line.push_back(rng.next(8) == 0 ? kNameBytes[rng.next(sizeof kNameBytes - 1)]
                                        : "Sec-Fetch-Mode"[rng.next(14)]);
    }
    if (rng.next(10) != 0) {
        line.push_back(':');
    }
    const unsigned value_len = rng.next(70);
    for (unsigned i = 0; i < value_len; i++) {
        line.push_back(rng.next(12) == 0 ? kValueBytes[rng.next(sizeof kValueBytes - 1)]
                                         : "Mozilla/5.0 (X11) Gecko"[rng.next(23)]);
    }
    line += "\r\n";
    return line;
}

TEST(FieldLine, ScanAgreesWithTheBytewiseReading) {
    Lcg rng;
    for (int round = 0; round < 20000; round++) {
        // One generated line, then zero or more well-formed ones, then the
        // head's final CR LF: lines near the end take the byte loops.
        std::string head = random_line(rng);
        for (unsigned i = rng.next(3); i > 0; i--) {
            head += "A: b\r\n";
        }
        head += "\r\n";
        const ssize head_end = static_cast<ssize>(head.size()) - 2;  // CR of the last CR LF
        // The final CR LF CR LF needs the line's own CR LF in front of it.
        if (head_end < 2 || head.compare(static_cast<size_t>(head_end) - 2, 4, "\r\n\r\n") != 0) {
            continue;
        }
        std::vector<char> fast(head.begin(), head.end());
        std::vector<char> slow(head.begin(), head.end());
        FieldLineSpans got{}, want{};
        const bool ok = scan_field_line(fast.data(), 0, head_end - 2, &got);
        const bool expected = reference_scan(slow.data(), 0, head_end - 2, &want);
        ASSERT_EQ(ok, expected) << "line: " << testing::PrintToString(head);
        if (ok) {
            EXPECT_EQ(got.name_len, want.name_len);
            EXPECT_EQ(got.value_off, want.value_off);
            EXPECT_EQ(got.value_len, want.value_len);
            EXPECT_EQ(got.cr, want.cr);
            ASSERT_EQ(fast, slow) << "folding differs: " << testing::PrintToString(head);
        }
    }
}

TEST(FieldLine, LongNamesFoldOnlyTheName) {
    std::string head = "X-Very-Long-Header-Name-Over-Sixteen: Mixed CASE Value\r\n\r\n";
    const ssize head_end = static_cast<ssize>(head.size()) - 4;
    FieldLineSpans f{};
    ASSERT_TRUE(scan_field_line(head.data(), 0, head_end, &f));
    EXPECT_EQ(head.substr(0, static_cast<size_t>(f.name_len)),
              "x-very-long-header-name-over-sixteen");
    EXPECT_EQ(head.substr(static_cast<size_t>(f.value_off), static_cast<size_t>(f.value_len)),
              "Mixed CASE Value");
}

TEST(FieldLine, ContentLengthAndChunked) {
    struct Case {
        const char *value;
        ssize want;
    };
    for (const Case &c : std::vector<Case>{{"0", 0},
                                           {"13", 13},
                                           {"000000000000000042", 42},
                                           {"999999999999999999", 999999999999999999},
                                           {"1000000000000000000", -1},
                                           {"", -1},
                                           {"1a", -1},
                                           {"+1", -1},
                                           {"1 ", -1}}) {
        EXPECT_EQ(parse_content_length(c.value, static_cast<ssize>(std::strlen(c.value))), c.want)
            << c.value;
    }
    EXPECT_TRUE(is_lone_chunked("ChUnKeD", 7));
    EXPECT_FALSE(is_lone_chunked("chunked,", 8));
    EXPECT_FALSE(is_lone_chunked("gzip", 4));
}

}  // namespace
