/*
 * Drives request head parsing with complete, partial, malformed and randomly altered input.
 * judge() chains the two steps a caller needs, finding the end of the head and then parsing up to
 * it, and reduces the outcome to one status, which the tables compare with what they expect.
 * Further tests look at the recorded spans, at how the search resumes when bytes arrive in pieces,
 * and at a rescan of an already parsed buffer. Parsing rewrites field names in the buffer and
 * stores offsets into it, so head and buffer are kept together throughout.
 */
#include "http1/request_head.h"

#include <cstdint>
#include <cstring>

#include "http1/upstream_head.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The status a client gets for `bytes` sent in one piece: 0 = waiting for
// more, 200 = accepted.
struct Judged {
    unsigned status;
    std::string token;  // proxy-status error token, "" for none
    // Filled only when the search found a complete head; read its spans only after a status of
    // 200.
    std::unique_ptr<RequestHead> head;
    std::string buffer;  // after in-place lowercasing
};

// Takes the bytes by value and moves them into the result, because parsing changes them and the
// spans must be read against the changed copy.
Judged judge(std::string bytes) {
    Judged j{0, "", std::make_unique<RequestHead>(), std::move(bytes)};
    ssize scan_from = 0;
    ssize head_end = 0;
    const ssize len = static_cast<ssize>(j.buffer.size());
    // The search comes first because the parser needs head_end. Outcomes other than kFound are
    // settled here without parsing: an incomplete head keeps the initial status 0.
    switch (find_request_head(j.buffer.data(), 0, len, &scan_from, &head_end)) {
    case HeadSearch::kIncomplete: return j;
    case HeadSearch::kTooLarge: j.status = 431; return j;
    case HeadSearch::kBareLf: j.status = 400; return j;
    case HeadSearch::kFound: break;
    }
    const HeadResult r = parse_request_head(j.buffer.data(), 0, head_end, j.head.get());
    j.status = head_result_status(r);
    // A null name means the result carries no error token, so token stays empty and still compares
    // equal to the table's default.
    if (const char *t = proxy_error_name(head_result_token(r))) {
        j.token = t;
    }
    return j;
}

// An offset beyond the buffer throws, but a length running past the end is silently cut, so a span
// that is too long shows only as a wrong string.
std::string span(const std::string &buf, ssize off, ssize len) {
    return buf.substr(static_cast<size_t>(off), static_cast<size_t>(len));
}

// Used to reach the limit of 128 field lines exactly. After a Host line, 127 copies make 128 and
// are accepted, while 128 copies make 129 and get 431.
std::string lines(const std::string &field, int count) {
    std::string s;
    for (int i = 0; i < count; i++) {
        s += field;
    }
    return s;
}

struct Case {
    const char *name;
    std::string bytes;
    unsigned status;
    const char *token = "";
};

// Ends after the Host line without the blank line, so a row can add fields before closing the
// head. Its Host already counts as one field line.
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n";

// Rows with a NUL byte use the s suffix, since a plain literal would end at the NUL and test a
// shorter input. Repeated Content-Length is refused even when the values agree, while repeated
// chunked is accepted. Incremental is refused only as a single well-formed ?1; given twice or with
// a malformed parameter it is treated as absent. The last group fixes precedence: lines are judged
// in order, and checks on the whole head, such as a missing Host, come after them.
const std::vector<Case> kCases = {
    // accepted
    {"minimal", kGet + "\r\n", 200},
    {"http10 without host", "GET / HTTP/1.0\r\n\r\n", 200},
    {"lowercase method is a method", "head / HTTP/1.1\r\nHost: a\r\n\r\n", 200},
    {"utf8 target", "GET /caf\xC3\xA9?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200},
    {"value without space", "GET / HTTP/1.1\r\nHost:a\r\nX-A:b\r\n\r\n", 200},
    {"empty values", kGet + "X-A:\r\nX-B:   \r\n\r\n", 200},
    {"obs-text value", kGet + "X-A: \x80\xFF\t~\r\n\r\n", 200},
    {"18-digit content-length", kGet + "Content-Length: 000000000000000005\r\n\r\n", 200},
    {"equal content-length values refused later",
     kGet + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
    {"chunked any case", kGet + "Transfer-Encoding: ChUnKeD\r\n\r\n", 200},
    {"chunked twice", kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     200},
    {"incremental false", kGet + "Incremental: ?0\r\n\r\n", 200},
    {"incremental twice", kGet + "Incremental: ?1\r\nIncremental: ?1\r\n\r\n", 200},
    {"incremental malformed param", kGet + "Incremental: ?1;A\r\n\r\n", 200},
    {"128 field lines", "GET / HTTP/1.1\r\nHost: a\r\n" + lines("X: y\r\n", 127) + "\r\n", 200},
    {"128 connection fields",
     "GET / HTTP/1.1\r\nHost: a\r\n" + lines("Connection: x\r\n", 127) + "\r\n", 200},
    // request line
    {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"fragment", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"authority form", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"version 1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 400},
    {"lowercase version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
    {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
    {"trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
    {"empty first line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"method ends at CR", "GET\r\nHost: a\r\n\r\n", 400},
    {"space then CR", "GET \r\nHost: a\r\n\r\n", 400},
    {"NUL in method", "G\0T / HTTP/1.1\r\nHost: a\r\n\r\n"s, 400},
    {"DEL in target", "GET /\x7F HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"control in target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
    {"bare CR after request line", "GET / HTTP/1.1\rXHost: a\r\n\r\n", 400},
    // field lines
    {"bare CR in value", kGet + "X-A: b\rc\r\n\r\n", 400},
    {"folded line", kGet + " X-A: b\r\n\r\n", 400},
    {"folded line with tab", kGet + "\tX-A: b\r\n\r\n", 400},
    {"no colon", kGet + "X-A b\r\n\r\n", 400},
    {"space before colon", kGet + "X-A : b\r\n\r\n", 400},
    {"empty name", kGet + ": b\r\n\r\n", 400},
    {"non-token name", kGet + "X(A): b\r\n\r\n", 400},
    {"DEL in value", kGet + "X-A: b\x7F\r\n\r\n", 400},
    {"NUL in value", kGet + "X-A: \0\r\n\r\n"s, 400},
    {"bare LF in value", kGet + "X-A: a\nb\r\n\r\n", 400},
    {"content-length list", kGet + "Content-Length: 5, 5\r\n\r\n", 400},
    {"empty content-length", kGet + "Content-Length:\r\n\r\n", 400},
    {"19-digit content-length", kGet + "Content-Length: 0000000000000000005\r\n\r\n", 400},
    {"signed content-length", kGet + "Content-Length: +5\r\n\r\n", 400},
    {"different content-lengths", kGet + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
    {"gzip", kGet + "Transfer-Encoding: gzip\r\n\r\n", 501},
    {"gzip, chunked", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
    {"chunked, gzip", kGet + "Transfer-Encoding: chunked, gzip\r\n\r\n", 501},
    {"129 field lines", "GET / HTTP/1.1\r\nHost: a\r\n" + lines("X: y\r\n", 128) + "\r\n", 431},
    {"129 connection fields", "GET / HTTP/1.0\r\n" + lines("Connection: x\r\n", 129) + "\r\n", 431},
    // head-level
    {"http11 without host", "GET / HTTP/1.1\r\n\r\n", 400},
    {"two hosts", kGet + "Host: a\r\n\r\n", 400},
    {"two hosts http10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    {"chunked with content-length",
     kGet + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
    {"incremental true", kGet + "Incremental: ?1\r\n\r\n", 501, "incremental_refused"},
    {"incremental true with params", kGet + "Incremental: ?1; a=1;b\r\n\r\n", 501,
     "incremental_refused"},
    // order: an earlier line's refusal wins over later ones and head checks
    {"501 on line before 400 on a later line",
     "GET / HTTP/1.1\r\nTransfer-Encoding: x\r\nX : y\r\n\r\n", 501},
    {"line error before missing host", "GET / HTTP/1.1\r\nX : y\r\n\r\n", 400},
    {"431 before host check", "GET / HTTP/1.1\r\n" + lines("X: y\r\n", 129) + "\r\n", 431},
};

TEST(RequestHead, AcceptsAndRefusesWithTheExpectedStatus) {
    for (const Case &c : kCases) {
        const Judged j = judge(c.bytes);
        EXPECT_EQ(j.status, c.status) << c.name;
        EXPECT_EQ(j.token, c.token) << c.name;
    }
}

TEST(RequestHead, RecordsSpansAndLowercasesNamesInPlace) {
    // Mixes upper-case names, padding around the Host value and leading zeros, so that folding,
    // trimming and number reading each leave a visible result.
    const Judged j = judge(
        "POST /p?q=1 HTTP/1.1\r\nHOST:  example.org \t\r\nContent-Length: 007\r\n"
        "Connection: Keep-Alive\r\nX-Mixed-Case: V a l\r\n\r\n");
    // Must stop the test on failure, as the spans mean nothing for a refused head.
    ASSERT_EQ(j.status, 200u);
    const RequestHead &h = *j.head;
    EXPECT_EQ(span(j.buffer, h.method_off, h.method_len), "POST");
    EXPECT_EQ(span(j.buffer, h.target_off, h.target_len), "/p?q=1");
    EXPECT_EQ(span(j.buffer, h.host_off, h.host_len), "example.org");
    // "007" reads as 7. The number of Content-Length lines is kept apart from the value.
    EXPECT_EQ(h.content_length, 7);
    EXPECT_EQ(h.content_length_count, 1);
    // Guards the fixed indexes below, the highest of which is 3.
    ASSERT_EQ(h.field_count, 4);
    EXPECT_EQ(span(j.buffer, h.fields[0].name_off, h.fields[0].name_len), "host");
    EXPECT_EQ(span(j.buffer, h.fields[3].name_off, h.fields[3].name_len), "x-mixed-case");
    EXPECT_EQ(span(j.buffer, h.fields[3].value_off, h.fields[3].value_len), "V a l");
    // Connection values are listed a second time beside the general fields, still in the case they
    // were sent.
    ASSERT_EQ(h.connection_count, 1);
    EXPECT_EQ(span(j.buffer, h.connection_values[0].value_off, h.connection_values[0].value_len),
              "Keep-Alive");
    // Names are folded in the buffer itself; values are left alone.
    EXPECT_NE(j.buffer.find("host:  example.org"), std::string::npos);
    EXPECT_NE(j.buffer.find("x-mixed-case: V a l"), std::string::npos);
}

// HTTP/1.1 persists unless told to close and HTTP/1.0 closes unless told to keep alive. A close
// wins over keep-alive on the same line or another one, and both words match in any case. Method
// names do not: "head" is accepted as a method but is not HEAD.
TEST(RequestHead, DecidesMethodVersionFramingAndPersistence) {
    struct Decision {
        std::string bytes;
        int is_head, http10, keep_alive, chunked;
        // -1 means that no Content-Length was sent, which differs from an explicit 0.
        ssize content_length;
    };
    // The largest length here has 18 digits. Any 18-digit number fits a signed 64-bit integer,
    // whose maximum has 19, so limiting the digits rules out overflow without checking each step.
    // That is also why 19 digits are refused in the table above even when the value is 5.
    const std::vector<Decision> cases = {
        {kGet + "\r\n", 0, 0, 1, 0, -1},
        {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 1, 0, 1, 0, -1},
        {"head / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 0, 1, 0, -1},
        {"GET / HTTP/1.0\r\n\r\n", 0, 1, 0, 0, -1},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, 1, 1, 0, -1},
        {kGet + "Connection: keep-alive, close\r\n\r\n", 0, 0, 0, 0, -1},
        {"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", 0, 1, 0, 0, -1},
        {"GET / HTTP/1.0\r\nConnection: upgrade\r\nConnection: KEEP-ALIVE\r\n\r\n", 0, 1, 1, 0, -1},
        {kGet + "Transfer-Encoding: Chunked\r\n\r\n", 0, 0, 1, 1, -1},
        {kGet + "Content-Length: 0\r\n\r\n", 0, 0, 1, 0, 0},
        {kGet + "Content-Length: 999999999999999999\r\n\r\n", 0, 0, 1, 0, 999999999999999999},
    };
    for (const Decision &d : cases) {
        const Judged j = judge(d.bytes);
        ASSERT_EQ(j.status, 200u) << d.bytes;
        EXPECT_EQ(j.head->is_head, d.is_head) << d.bytes;
        EXPECT_EQ(j.head->http10, d.http10) << d.bytes;
        EXPECT_EQ(j.head->keep_alive, d.keep_alive) << d.bytes;
        EXPECT_EQ(head_is_chunked(*j.head), d.chunked == 1) << d.bytes;
        EXPECT_EQ(j.head->content_length, d.content_length) << d.bytes;
    }
}

TEST(HeadSearch, BufferedHeadLimit) {
    // Without a terminator 65536 buffered bytes wait, 65537 are refused.
    std::string head = "GET /" + std::string(65536 - 5, 'a');
    // "GET /" takes five bytes, so the fill of 65531 brings the buffer to exactly 65536.
    EXPECT_EQ(judge(head).status, 0u);
    EXPECT_EQ(judge(head + "a").status, 431u);
    // A complete head is parsed whatever its size.
    EXPECT_EQ(judge("GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n").status,
              200u);
}

TEST(HeadSearch, BareLfRefusedBeforeTheTerminator) {
    // A LF without its CR can never end up in an accepted head.
    for (const std::string head :
         {"GET / HTTP/1.1\nHost: a\n\n", "GET / HTTP/1.1\r\nHost: a\n", "\n", "GET /\n",
          "GET / HTTP/1.1\r\nHost: a\r\n\n", "GET / HTTP/1.1\r\n\n"}) {
        // The rows place the bare LF after the request line, after a field, at the very start and
        // right after a good CR LF. None of them contains a full CR LF CR LF, so the refusal has
        // to come from the search itself.
        EXPECT_EQ(judge(head).status, 400u) << head;
    }
    // CR LF line ends still wait for the rest; a lone CR is judged later.
    for (const std::string head :
         {"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\nX: a\rb"}) {
        EXPECT_EQ(judge(head).status, 0u) << head;
    }
    // Found across receives: only the new bytes are searched, the CR before
    // them still counts.
    std::string buf = "GET / HTTP/1.1\r";
    // Kept across the three calls below: each search stores where it stopped, and the next one
    // continues from there.
    ssize scan_from = 0;
    ssize head_end = 0;
    ASSERT_EQ(
        find_request_head(buf.data(), 0, static_cast<ssize>(buf.size()), &scan_from, &head_end),
        HeadSearch::kIncomplete);
    // The LF arrives apart from its CR. A search that looked only at new bytes would take it for a
    // bare LF and refuse a valid head.
    buf += "\nHost: a\r\n";
    ASSERT_EQ(
        find_request_head(buf.data(), 0, static_cast<ssize>(buf.size()), &scan_from, &head_end),
        HeadSearch::kIncomplete);
    // This LF follows the digit 1, so it is bare wherever the search resumes.
    buf += "X: 1\n";
    EXPECT_EQ(
        find_request_head(buf.data(), 0, static_cast<ssize>(buf.size()), &scan_from, &head_end),
        HeadSearch::kBareLf);
    // A bare LF wins over the buffered-head limit.
    EXPECT_EQ(judge("GET /" + std::string(70000, 'a') + "\n").status, 400u);
}

// Two foreign bytes stand before the message, as when it does not begin at the start of its
// buffer. The offsets taken and returned count from the start of the buffer, not from pos.
TEST(HeadSearch, ResumesThreeBytesBackAndNeverBeforeTheMessage) {
    std::string buf = "XXGET / HTTP/1.1\r\nHost: a\r\n\r";
    const ssize pos = 2;
    // Starts below pos, so the search must not begin at this value as it stands.
    ssize scan_from = 0;
    // Starts at -1, a value no found head can have.
    ssize head_end = -1;
    EXPECT_EQ(
        find_request_head(buf.data(), pos, static_cast<ssize>(buf.size()), &scan_from, &head_end),
        HeadSearch::kIncomplete);
    EXPECT_EQ(scan_from, static_cast<ssize>(buf.size()));
    // Completes a terminator whose first three bytes were already searched, so the search has to
    // step back three to see all four.
    buf += "\n";
    ASSERT_EQ(
        find_request_head(buf.data(), pos, static_cast<ssize>(buf.size()), &scan_from, &head_end),
        HeadSearch::kFound);
    // The head ends at the first byte of the four-byte terminator, which leaves out the CR LF of
    // the last field line.
    EXPECT_EQ(head_end, static_cast<ssize>(buf.size()) - 4);

    // Bytes more than three before scan_from are not searched again: a
    // terminator there is not seen (it would have been found before).
    std::string seen = "GET / HTTP/1.1\r\n\r\nXXXX";
    // The terminator occupies bytes 14 to 17 and the text is 22 bytes long. Three back from 22 is
    // 19, already past it.
    ssize from = static_cast<ssize>(seen.size());
    EXPECT_EQ(find_request_head(seen.data(), 0, from, &from, &head_end), HeadSearch::kIncomplete);
    // Within three bytes of the message start the search resumes at scan_from
    // itself, so a terminator at the very start is found only later.
    std::string early = "\r\n\r\n";
    // Three back from 2 would fall before the message, so the search starts at 2 and sees only the
    // second CR LF.
    ssize at = 2;
    EXPECT_EQ(find_request_head(early.data(), 0, 4, &at, &head_end), HeadSearch::kIncomplete);
}

// The rescan runs over a buffer whose names the first parse has already lowercased, and must
// arrive at the same offsets. It has its own head to fill, so the two results can be compared
// field by field.
TEST(RescanRequestHead, ReadsBackWhatTheParserAccepted) {
    Judged j = judge(
        "PUT /up HTTP/1.0\r\nHost: h\r\nConnection: x-a\r\nX-A: 1\r\nVia: v\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_EQ(j.status, 200u);
    RequestHead again;
    // judge() does not return the end of the head. The buffer holds nothing after the terminator,
    // so it lies four bytes before the end.
    const ssize head_end = static_cast<ssize>(j.buffer.size()) - 4;
    ASSERT_TRUE(rescan_request_head(j.buffer.data(), 0, head_end, &again));
    EXPECT_EQ(span(j.buffer, again.method_off, again.method_len), "PUT");
    EXPECT_EQ(span(j.buffer, again.target_off, again.target_len), "/up");
    EXPECT_EQ(span(j.buffer, again.host_off, again.host_len), "h");
    EXPECT_EQ(again.http10, 1);
    // Has to hold before the loop, which indexes both field lists with the same i.
    ASSERT_EQ(again.field_count, j.head->field_count);
    for (ssize i = 0; i < again.field_count; i++) {
        EXPECT_EQ(again.fields[i].name_off, j.head->fields[i].name_off);
        EXPECT_EQ(again.fields[i].value_off, j.head->fields[i].value_off);
        EXPECT_EQ(again.fields[i].value_len, j.head->fields[i].value_len);
    }
    ASSERT_EQ(again.connection_count, 1);
    EXPECT_EQ(
        span(j.buffer, again.connection_values[0].value_off, again.connection_values[0].value_len),
        "x-a");
}

}  // namespace

namespace {

// Mutated browser heads: whatever the parser answers, every span it reports
// lies inside the head, and an accepted head rewrites without reading
// outside it (run under the sanitizers to catch stray reads).
TEST(RequestHead, MutatedHeadsStayInsideTheirBytes) {
    const std::string base =
        "POST /a/b?c=d HTTP/1.1\r\nHost: example.org\r\nUser-Agent: x/1\r\nVia: 1.0 p\r\n"
        "Connection: keep-alive, X-A\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n";
    // Mostly delimiters, line ends and characters found in the base head, so that many edits hit
    // places where the grammar decides. DEL and a byte above ASCII are included as well.
    const char alphabet[] = "\r\n :;,/\t\"\\AaZz09-HTTP/1.0\x7f\x80";
    // A fixed seed gives the same mutations on each run, so a failing round can be repeated. The
    // generator below is a xorshift, which would stay at zero forever if seeded with zero.
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // One head serves all rounds, so the checks below also depend on each parse replacing what the
    // previous one left.
    auto head = std::make_unique<RequestHead>();
    ByteBuffer out{};
    int accepted = 0;
    for (int round = 0; round < 20000; round++) {
        std::string s = base;
        // One to four edits. The base is far longer than four bytes, so erasing cannot empty the
        // string and the modulo by its size never divides by zero.
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; e++) {
            const size_t at = next() % s.size();
            // The size less one leaves out the literal's closing NUL.
            const char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3) {
            case 0: s[at] = c; break;
            case 1: s.insert(at, 1, c); break;
            default: s.erase(at, 1); break;
            }
        }
        // Exactly the bytes, so a read past the end is a sanitizer error.
        std::unique_ptr<char[]> bytes(new char[s.size()]);
        std::memcpy(bytes.get(), s.data(), s.size());
        ssize scan_from = 0;
        ssize head_end = 0;
        // Heads that are unfinished or refused end the round here; reaching this point without a
        // stray read is all that is asked of them.
        if (find_request_head(bytes.get(), 0, static_cast<ssize>(s.size()), &scan_from,
                              &head_end) != HeadSearch::kFound) {
            continue;
        }
        if (parse_request_head(bytes.get(), 0, head_end, head.get()) != HeadResult::kOk) {
            continue;
        }
        auto inside = [&](ssize off, ssize len) {
            return off >= 0 && len >= 0 && off + len <= head_end;
        };
        ASSERT_TRUE(inside(head->method_off, head->method_len)) << s;
        ASSERT_TRUE(inside(head->target_off, head->target_len)) << s;
        // Also applies to an accepted HTTP/1.0 head without a Host, so even an unused host span
        // has to stay within range.
        ASSERT_TRUE(inside(head->host_off, head->host_len)) << s;
        for (ssize i = 0; i < head->field_count; i++) {
            ASSERT_TRUE(inside(head->fields[i].name_off, head->fields[i].name_len)) << s;
            ASSERT_TRUE(inside(head->fields[i].value_off, head->fields[i].value_len)) << s;
        }
        accepted++;
        // The values are as short as possible because only the reads from the request matter. With
        // a null peer and no added field, the writer takes its plainest path.
        const ForwardIdentity id = {"o", 1, "http", 4, "v", 1, "c", 1, nullptr, 0, {}};
        ASSERT_EQ(write_upstream_head(&out, bytes.get(), *head, id, 0, 0), 0);
    }
    buffer_free(&out);
    EXPECT_GT(accepted, 1000);  // the mutations must leave many heads acceptable
}

}  // namespace
