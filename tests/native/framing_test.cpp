/*
 * Checks the functions that cut an HTTP/1.1 byte stream into head, chunk-size lines and trailer
 * lines, mostly with tables of input and expected answer. The inputs of most tests are copied
 * against an inaccessible page, so a read past the given length crashes the test instead of
 * passing unnoticed. The functions keep no state between calls: the caller passes in where to
 * search from, or how many trailer bytes it has already used. A last test throws random bytes at
 * the three parsers and compares the head search with std::string::find.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace {

// The parsers take signed lengths, since -1 serves as the "not found" answer in the same type.
ssize len_of(const std::string &s) { return static_cast<ssize>(s.size()); }

// ---- head terminator -----------------------------------------------------------

TEST(FindHeadEnd, Cases) {
    struct Case {
        std::string data;
        ssize from;
        ssize expected;
    };
    // The expected value is an offset from the start of the data, not from `from`. In
    // "a\r\nb\r\n\r\nc\r\n\r\n" the blank lines begin at 4 and 9, so a search from 5 answers 9,
    // not 4. A `from` beyond the data, such as 9 in five bytes, must answer -1 without reading.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", 0, 14},
        {"\r\n\r\n", 0, 0},
        {"\r\n\r", 0, -1},
        {"", 0, -1},
        {"ab", 0, -1},
        {"a\r\nb\r\n\r\nc\r\n\r\n", 0, 4},
        {"a\r\nb\r\n\r\nc\r\n\r\n", 5, 9},  // the search starts where it is told
        {"\r\r\n\r\n", 0, 1},
        {"\r\n\n\r\n\r\n", 0, 3},  // a bare LF does not end the head
        {"x\n\r\n\r\n", 0, 2},
        {"x\r\n\r\n", 2, -1},  // starting past the CR misses it
        {"x\r\n\r\n", 9, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        GuardedBytes guarded;
        // With the guard page behind the data, an empty row yields a pointer to the guard page
        // itself, so reading even one byte of it faults.
        const char *p = guarded.place(c.data, GuardedBytes::Guard::kAfter);
        EXPECT_EQ(find_head_end(p, c.from, len_of(c.data)), c.expected);
    }
}

// A terminator is four bytes long, so up to three of them may already have been searched when a
// new receive arrives. The start therefore moves back three bytes once scan_from lies more than
// three past pos: 14 gives 11 and 100 gives 97. Up to that distance scan_from is used as it is (13
// stays 13), and a scan_from below pos is raised to pos.
TEST(HeadSearchStart, Cases) {
    struct Case {
        ssize pos, scan_from, expected;
    };
    const std::vector<Case> cases = {
        {10, 0, 10}, {10, 9, 10}, {10, 10, 10}, {10, 13, 13}, {10, 14, 11}, {10, 100, 97},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(head_search_start(c.pos, c.scan_from), c.expected) << c.pos << " " << c.scan_from;
    }
}

// A terminator split across receives is found when the search resumes from
// head_search_start, at every split point.
TEST(FindHeadEnd, ResumedAcrossEverySplit) {
    const std::string head = "GET / HTTP/1.1\r\nhost: a\r\n\r\nNEXT";
    const ssize end = 23;
    // The terminator fills offsets 23 to 26, so splits 24, 25 and 26 cut it in two. At split 26
    // the second search resumes at 23, exactly on its first CR; resuming at 26 itself would miss
    // it. From split 27 on the first call already finds it.
    for (ssize split = 0; split <= len_of(head); split++) {
        ssize scan_from = 0;
        ssize found = find_head_end(head.data(), head_search_start(0, scan_from), split);
        if (found < 0) {
            scan_from = split;
            found = find_head_end(head.data(), head_search_start(0, scan_from), len_of(head));
        }
        EXPECT_EQ(found, end) << "split at " << split;
    }
}

// ---- chunk-size lines ------------------------------------------------------------

TEST(ChunkSizeLine, Cases) {
    struct Case {
        std::string line;
        LineResult result;
        ssize size;
    };
    // Size is the value of the hex digits: "1a" is 16 + 10 = 26. Leading zeros do not count
    // towards the limit, so kMaxChunkSize still passes with a zero in front, while the next larger
    // value is malformed. A line is judged once its LF is there: "5\r" waits for more, but "5\n"
    // is refused for the missing CR.
    const std::vector<Case> cases = {
        {"0\r\n", LineResult::kOk, 0},
        {"1a\r\n", LineResult::kOk, 26},
        {"FfFf\r\n", LineResult::kOk, 0xFFFF},
        {"0000000000000000000000005\r\n", LineResult::kOk, 5},
        {"7FFFFFFFFFFFFFF\r\n", LineResult::kOk, kMaxChunkSize},
        {"07FFFFFFFFFFFFFF\r\n", LineResult::kOk, kMaxChunkSize},
        {"800000000000000\r\n", LineResult::kMalformed, 0},
        {"FFFFFFFFFFFFFFFFF\r\n", LineResult::kMalformed, 0},
        {"5;a=\"b c\"\r\n", LineResult::kOk, 5},
        {"5 ; a\r\n", LineResult::kOk, 5},
        {"5;\r\n", LineResult::kMalformed, 0},
        {"5 \r\n", LineResult::kMalformed, 0},
        {"5x\r\n", LineResult::kMalformed, 0},
        {"\r\n", LineResult::kMalformed, 0},
        {";a\r\n", LineResult::kMalformed, 0},
        {"-1\r\n", LineResult::kMalformed, 0},
        {"0x5\r\n", LineResult::kMalformed, 0},
        {"5\n", LineResult::kMalformed, 0},
        {"\n", LineResult::kMalformed, 0},
        {"5\r\r\n", LineResult::kMalformed, 0},
        {"5", LineResult::kNeedMore, 0},
        {"5\r", LineResult::kNeedMore, 0},
        {"", LineResult::kNeedMore, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        GuardedBytes guarded;
        const char *p = guarded.place(c.line, GuardedBytes::Guard::kAfter);
        const ChunkSizeLine r = parse_chunk_size_line(p, len_of(c.line), kRequestChunkLineMaxLf);
        EXPECT_EQ(r.result, c.result);
        // Size and line length carry meaning for an accepted line alone; the zeros in the other
        // rows are filler and are not compared.
        if (c.result == LineResult::kOk) {
            EXPECT_EQ(r.size, c.size);
            EXPECT_EQ(r.line_len, len_of(c.line));
        }
    }
}

TEST(ChunkSizeLine, ParsesOnlyUpToTheFirstLf) {
    const std::string data = "3\r\nabc\r\n0\r\n\r\n";
    const ChunkSizeLine r =
        parse_chunk_size_line(data.data(), len_of(data), kRequestChunkLineMaxLf);
    EXPECT_EQ(r.result, LineResult::kOk);
    EXPECT_EQ(r.size, 3);
    // The length counts the CR LF, so it is also the offset at which the chunk data "abc" begins.
    EXPECT_EQ(r.line_len, 3);
}

// "5;" plus padding in an extension: a line of `total` bytes through its LF.
std::string line_of(std::size_t total) {
    // Four bytes of prefix and two of line end leave total - 6 for padding: 8193 gives 8187 times
    // 'x'. A total below 6 would wrap the unsigned subtraction.
    std::string line = "5;a=";
    line.append(total - line.size() - 2, 'x');
    return line + "\r\n";
}

// The request side lets the LF lie 8192 bytes from the line start, the
// response side 8191; both wait for an LF while 8192 bytes or fewer are
// buffered.
TEST(ChunkSizeLine, LengthLimitsOfBothSides) {
    struct Case {
        std::size_t line_bytes;
        ssize max_lf;
        LineResult result;
    };
    // A line of n bytes has its LF at offset n - 1, and max_lf is the largest offset allowed. So
    // 8193 bytes put the LF at 8192, which the request side takes and the response side refuses.
    const std::vector<Case> whole_lines = {
        {8193, kRequestChunkLineMaxLf, LineResult::kOk},
        {8194, kRequestChunkLineMaxLf, LineResult::kMalformed},
        {8192, kResponseChunkLineMaxLf, LineResult::kOk},
        {8193, kResponseChunkLineMaxLf, LineResult::kMalformed},
    };
    GuardedBytes guarded;
    for (const Case &c : whole_lines) {
        const std::string line = line_of(c.line_bytes);
        const char *p = guarded.place(line, GuardedBytes::Guard::kAfter);
        EXPECT_EQ(parse_chunk_size_line(p, len_of(line), c.max_lf).result, c.result)
            << c.line_bytes << " bytes, max_lf " << c.max_lf;
    }
    for (ssize max_lf : {kRequestChunkLineMaxLf, kResponseChunkLineMaxLf}) {
        // One buffer serves both lengths: starting at p + 1 leaves 8192 bytes that still end at
        // the guard page. The digits would overflow any chunk size, yet the answer is to wait,
        // because the size is not judged before an LF is seen.
        const std::string no_lf(8193, '1');
        const char *p = guarded.place(no_lf, GuardedBytes::Guard::kAfter);
        EXPECT_EQ(parse_chunk_size_line(p + 1, 8192, max_lf).result, LineResult::kNeedMore);
        EXPECT_EQ(parse_chunk_size_line(p, 8193, max_lf).result, LineResult::kTooLong);
    }
}

// ---- trailer lines -------------------------------------------------------------------

TEST(TrailerLine, Cases) {
    struct Case {
        std::string data;
        ssize trailer_bytes;
        TrailerResult result;
        ssize line_len;
    };
    // trailer_bytes is what earlier lines of the section have used, and the new bytes are added to
    // it. Four unfinished bytes after 65532 make 65536 and wait; after 65533 they make 65537 and
    // are refused. The closing CR LF counts as well, so it fits after 65534 but not after 65535.
    // An unfinished line over the limit gives kTooLarge, a complete one kOverflow.
    const std::vector<Case> cases = {
        {"\r\n", 0, TrailerResult::kEnd, 2},
        {"x: 1\r\n\r\n", 0, TrailerResult::kField, 6},
        {"x: 1\n", 0, TrailerResult::kMalformed, 0},
        {"\n", 0, TrailerResult::kMalformed, 0},
        {"x: 1", 0, TrailerResult::kNeedMore, 0},
        {"", 0, TrailerResult::kNeedMore, 0},
        // unfinished line: waits while the section stays within 65536 bytes
        {"x: 1", 65532, TrailerResult::kNeedMore, 0},
        {"x: 1", 65533, TrailerResult::kTooLarge, 0},
        // complete line: may bring the section to exactly 65536 bytes
        {"x: 1\r\n", 65530, TrailerResult::kField, 6},
        {"x: 1\r\n", 65531, TrailerResult::kOverflow, 0},
        {"\r\n", 65534, TrailerResult::kEnd, 2},
        {"\r\n", 65535, TrailerResult::kOverflow, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data + " after " + std::to_string(c.trailer_bytes));
        GuardedBytes guarded;
        const char *p = guarded.place(c.data, GuardedBytes::Guard::kAfter);
        const TrailerLine r = parse_trailer_line(p, len_of(c.data), c.trailer_bytes);
        EXPECT_EQ(r.result, c.result);
        // Compared in every row, unlike the chunk-size line: a result that consumes nothing must
        // report length 0.
        EXPECT_EQ(r.line_len, c.line_len);
    }
}

// ---- property: random framing bytes against guard pages ---------------------------

TEST(FramingProperty, RandomBytesStayInBounds) {
    GuardedBytes guarded;
    std::mt19937 rng(99);
    // A small set of bytes that matter to the grammar, in strings of at most 16, makes line ends
    // and valid sizes turn up often.
    const std::string alphabet = "\r\n0aF;= \"\\x";
    std::uniform_int_distribution<std::size_t> len_dist(0, 16);
    std::uniform_int_distribution<std::size_t> alpha(0, alphabet.size() - 1);
    for (int round = 0; round < 30000; round++) {
        std::string s(len_dist(rng), '\0');
        for (char &ch : s) {
            ch = alphabet[alpha(rng)];
        }
        const ssize n = len_of(s);
        // One placement catches reads past the end, the other reads before the start, for example
        // a look back for the CR of an LF at offset 0.
        for (auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
            const char *p = guarded.place(s, guard);
            const ssize end = find_head_end(p, 0, n);
            const std::size_t first = s.find("\r\n\r\n");
            ASSERT_EQ(end, first == std::string::npos ? -1 : static_cast<ssize>(first)) << s;
            const ChunkSizeLine line = parse_chunk_size_line(p, n, kResponseChunkLineMaxLf);
            if (line.result == LineResult::kOk) {
                ASSERT_LE(line.line_len, n);
                // An accepted length must end exactly on the LF, or the caller would continue in
                // the middle of a line.
                ASSERT_EQ(p[line.line_len - 1], '\n');
            }
            const TrailerLine trailer = parse_trailer_line(p, n, 0);
            ASSERT_LE(trailer.line_len, n);
        }
    }
}

}  // namespace
