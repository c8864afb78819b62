/*
 * Pins down how an origin's response head becomes the head the client receives, along with the
 * decisions on body framing and connection reuse. Most cases go through the parse() helper, which
 * runs parse_response_head on a private copy and keeps the rewritten bytes, the decisions and the
 * two carried values, scan_from and interim. Tests of a head that arrives in pieces call the
 * parser directly, since scan_from and the output buffer must then last from one call to the next.
 * The last test covers a separate check, which decides what fields may be added to responses.
 */
#include "http1/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything one parser call leaves behind. The tests look at head and out only after result has
// been found to be kHead.
struct Parsed {
    ResponseHeadResult result;
    ResponseHead head;
    std::string out;   // the rewritten head
    std::string data;  // the input after parsing (names lowercased)
    ssize scan_from;
    int interim;
};

// Runs the parser once. scan_from and interim are in-out arguments, so the caller's starting
// values go in and the updated ones come back in the result. A head that does not start at offset
// 0 needs both pos and scan_from set.
Parsed parse(const std::string &bytes, ResponseContext ctx = {}, int interim = 0, ssize pos = 0,
             ssize scan_from = 0) {
    ByteBuffer out{};
    // The parser writes into its input, so it gets a copy and the caller's constant string stays
    // as it was.
    std::string data = bytes;
    Parsed p{};
    p.scan_from = scan_from;
    p.interim = interim;
    p.result = parse_response_head(data.data(), pos, static_cast<ssize>(data.size()), &p.scan_from,
                                   &p.interim, ctx, &out, &p.head);
    // Copied before buffer_free releases the memory. A call that wrote nothing can leave data
    // null, and a null pointer must not reach assign, hence the empty string.
    p.out.assign(out.data == nullptr ? "" : out.data, static_cast<size_t>(out.len));
    p.data = data;
    buffer_free(&out);
    return p;
}

// The flags are positional: first a HEAD request, then an HTTP/1.0 client, then a client
// connection that is to close. Members not listed are left at their defaults, so these contexts
// add no fields.
constexpr ResponseContext kPlain{0, 0, 0};
constexpr ResponseContext kHead{1, 0, 0};
constexpr ResponseContext kClose{0, 0, 1};
constexpr ResponseContext kHttp10{0, 1, 0};
constexpr ResponseContext kHttp10Head{1, 1, 0};

using B = ResponseBody;

// One accepted head with its expected results. close_after concerns the origin's connection and
// client_close the client's, and the two are independent: "Connection: close" with a
// Content-Length gives 1 and 0, while de-chunking for an HTTP/1.0 client gives 0 and 1.
struct Accepted {
    const char *name;
    std::string in;
    ResponseContext ctx;
    std::string out;
    B body;
    // The declared body length still to come, not what has already arrived: the first case expects
    // 5 although the test appends only the four bytes "BODY".
    ssize remaining;
    int close_after;
    // Whether the client gets chunked framing, as opposed to how the origin sends the body. An
    // HTTP/1.0 client gives body kChunked with chunked 0: the body is read as chunks but sent on
    // without them.
    int chunked;
    int client_close;
    // 0 only for an interim head meant for an HTTP/1.0 client. The head is still parsed and
    // written to out, so the caller has to look at this flag before sending it.
    int relay;
};

// Accepted heads: the exact head the client receives and the decisions.
std::vector<Accepted> accepted_cases() {
    // Exactly as many Connection fields as are allowed; MalformedHeads tries one more. Each names
    // a different option, x0 to x127, so all of them have to be remembered until the fields are
    // filtered.
    const std::string k128 = [] {
        std::string s;
        for (int i = 0; i < 128; i++) s += "Connection: x" + std::to_string(i) + "\r\n";
        return s;
    }();
    // Fields keep the origin's order, except for the framing that the proxy writes itself, which
    // goes last: Transfer-Encoding arrives before X-A and leaves after it. A body with no length
    // and no chunks can only end with the connection, so "connection: close" is added and both
    // close flags are set. HEAD, 204 and 304 responses have no body whatever their fields say, so
    // they never need that close.
    return {
        {"worked example: client keeps its connection",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close, X-Trace\r\n"
         "X-Trace: abc\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\n\r\n",
         kPlain, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\n",
         B::kLength, 5, 1, 0, 0, 1},
        {"worked example: body until close", "HTTP/1.1 200 OK\r\nDate: x\r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\ndate: x\r\nconnection: close\r\n\r\n", B::kUntilClose, 0, 1, 0, 1, 1},
        {"interim head relayed, waits for the next", "HTTP/1.1 100 Continue\r\n\r\n", kPlain,
         "HTTP/1.1 100 Continue\r\n\r\n", B::kNextHead, 0, 0, 0, 0, 1},
        {"interim head carries the client's close",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", kClose,
         "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\nconnection: close\r\n\r\n", B::kNextHead, 0, 0,
         0, 1, 1},
        {"code 999 is final", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", kPlain,
         "HTTP/1.1 999 Odd\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"protocol word not examined", "XYZZY/9 200 OK\r\nContent-Length: 0\r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", kPlain, "HTTP/1.1 204\r\n\r\n", B::kNone, 0, 0,
         0, 0, 1},
        {"reason with HTAB and obs-text", "HTTP/1.1 200 O\tK \xC3\xA9\r\nContent-Length: 1\r\n\r\n",
         kPlain, "HTTP/1.1 200 O\tK \xC3\xA9\r\ncontent-length: 1\r\n\r\n", B::kLength, 1, 0, 0, 0,
         1},
        {"chunked relayed with its framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\nX-A: 1\r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\nx-a: 1\r\ntransfer-encoding: chunked\r\n\r\n", B::kChunked, 0, 0, 1, 0,
         1},
        {"content-length of 18 digits with leading zeros",
         "HTTP/1.1 200 OK\r\nContent-Length: 000000000000000012 \r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\ncontent-length: 000000000000000012\r\n\r\n", B::kLength, 12, 0, 0, 0,
         1},
        {"content-length 0 has no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"HEAD response keeps its content-length, has no body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", kHead,
         "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"HEAD response without framing does not wait for a close", "HTTP/1.1 200 OK\r\n\r\n",
         kHead, "HTTP/1.1 200 OK\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"204 with chunked: neither transfer-encoding nor body",
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", kPlain,
         "HTTP/1.1 204 No Content\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"304 passes content-length on", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
         kPlain, "HTTP/1.1 304 Not Modified\r\ncontent-length: 7\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"managed fields dropped, host kept",
         "HTTP/1.1 200 OK\r\nTE: trailers\r\nTrailer: x\r\nUpgrade: h2c\r\nVia: 1.1 o\r\n"
         "Forwarded: for=a\r\nX-Forwarded-For: a\r\nX-Forwarded-Host: b\r\nX-Forwarded-Proto: "
         "http\r\nProxy-Authenticate: Basic\r\nProxy-Authorization: x\r\nKeep-Alive: 5\r\n"
         "Connection: keep-alive\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
         kPlain, "HTTP/1.1 200 OK\r\nhost: h\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 0, 0, 0,
         1},
        {"a field named close survives Connection: close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nClose: yes\r\nContent-Length: 0\r\n\r\n", kPlain,
         "HTTP/1.1 200 OK\r\nclose: yes\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 1, 0, 0, 1},
        {"options of every Connection field are dropped",
         "HTTP/1.1 200 OK\r\nConnection: a\r\nA: 1\r\nB: 2\r\nConnection: b, Close\r\n"
         "Content-Length: 0\r\n\r\n",
         kPlain, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 1, 0, 0, 1},
        {"128 Connection fields", "HTTP/1.1 200 OK\r\n" + k128 + "Content-Length: 0\r\n\r\n",
         kPlain, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
        {"names lowercased, values trimmed, empty value",
         "HTTP/1.1 200 OK\r\nX-MiXeD:\t  a b \t\r\nX-Empty:   \r\nX-Bare:\r\nContent-Length: 0\r\n\r\n",
         kPlain,
         "HTTP/1.1 200 OK\r\nx-mixed: a b\r\nx-empty: \r\nx-bare: \r\ncontent-length: 0\r\n\r\n",
         B::kNone, 0, 0, 0, 0, 1},
        {"HTTP/1.0 client: interim head parsed, not relayed", "HTTP/1.1 100 Continue\r\n\r\n",
         kHttp10, "HTTP/1.1 100 Continue\r\n\r\n", B::kNextHead, 0, 0, 0, 0, 0},
        {"HTTP/1.0 client: chunked de-chunked and closed",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", kHttp10,
         "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", B::kChunked, 0, 0, 0, 1, 1},
        {"HTTP/1.0 client: content-length relayed as is",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", kHttp10,
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", B::kLength, 3, 0, 0, 0, 1},
        {"HTTP/1.0 client: HEAD with chunked stays bodiless",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", kHttp10Head,
         "HTTP/1.1 200 OK\r\n\r\n", B::kNone, 0, 0, 0, 0, 1},
    };
}

TEST(ResponseHead, AcceptedHeadsAreRewritten) {
    for (const Accepted &c : accepted_cases()) {
        SCOPED_TRACE(c.name);
        // Bytes after the head show that the parser stops at the blank line: next must be the size
        // of the head alone, with "BODY" left for whoever reads the body.
        Parsed p = parse(c.in + "BODY", c.ctx);
        ASSERT_EQ(p.result, ResponseHeadResult::kHead);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.head.body, c.body);
        EXPECT_EQ(p.head.remaining, c.remaining);
        EXPECT_EQ(p.head.close_after, c.close_after);
        EXPECT_EQ(p.head.chunked, c.chunked);
        EXPECT_EQ(p.head.client_close, c.client_close);
        EXPECT_EQ(p.head.relay, c.relay);
        EXPECT_EQ(p.head.next, static_cast<ssize>(c.in.size()));
    }
}

// Heads the parser refuses: each is a 502 for the client and a failure for
// the origin.
TEST(ResponseHead, MalformedHeads) {
    // The same option each time, so the limit is seen to count fields and not distinct names.
    // Without the limit this head would pass as one whose body runs until close.
    const std::string k129 = [] {
        std::string s;
        for (int i = 0; i < 129; i++) s += "Connection: x\r\n";
        return s;
    }();
    // Each input ends in a blank line, so none can be refused merely for being unfinished. The NUL
    // case passes its length of 20, because a string built from the bare literal would stop at the
    // NUL. Nineteen digits are refused even though the value is 1: the limit is on digits, and any
    // 18 digits fit a signed 64-bit integer without an overflow check.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"101 switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {"code below 100", "HTTP/1.1 099 Low\r\n\r\n"},
        {"two digits", "HTTP/1.1 20\r\n\r\n"},
        {"letter in code", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"no SP in status line", "HTTP/1.1\r\n\r\n"},
        {"NUL in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20)},
        {"control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n"},
        {"DEL in reason", "HTTP/1.1 200 O\x7FK\r\n\r\n"},
        {"bare LF in reason", "HTTP/1.1 200 OK\nSet-Cookie: a=b\r\n\r\n"},
        {"bare CR in status line", "HTTP/1.1 200 OK\rX-A: 1\r\nContent-Length: 0\r\n\r\n"},
        {"bare CR between fields",
         "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\nContent-Length: 0\r\n\r\n"},
        {"bare LF in value", "HTTP/1.1 200 OK\r\nX-A: 1\nX-B: 2\r\n\r\n"},
        {"line without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"},
        {"SP before colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n"},
        {"folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\n\r\n"},
        {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n"},
        {"obs-text in name", "HTTP/1.1 200 OK\r\nX-\xC3\xA9: v\r\n\r\n"},
        {"control byte in value", "HTTP/1.1 200 OK\r\nX-A: a\x01\r\n\r\n"},
        {"content-length of 19 digits",
         "HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000001\r\n\r\n"},
        {"content-length not digits", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\n"},
        {"content-length signed", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\n"},
        {"content-length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n"},
        {"content-length list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n"},
        {"two equal content-lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"},
        {"coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
        {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"two transfer-encodings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"content-length with chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"129 Connection fields", "HTTP/1.1 200 OK\r\n" + k129 + "\r\n"},
    };
    for (const auto &[name, in] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse(in).result, ResponseHeadResult::kMalformed);
    }
}

TEST(ResponseHead, InterimHeadsAreCountedPerRequest) {
    // The count belongs to the caller and is carried from head to head. Starting at 15, this head
    // is the sixteenth and the last one allowed.
    Parsed p = parse("HTTP/1.1 100 Continue\r\n\r\n", kPlain, 15);
    ASSERT_EQ(p.result, ResponseHeadResult::kHead);
    EXPECT_EQ(p.interim, 16);
    // The seventeenth interim head of one request is refused, also for an
    // HTTP/1.0 client that never sees them.
    EXPECT_EQ(parse("HTTP/1.1 100 Continue\r\n\r\n", kPlain, 16).result,
              ResponseHeadResult::kMalformed);
    EXPECT_EQ(parse("HTTP/1.1 100 Continue\r\n\r\n", kHttp10, 16).result,
              ResponseHeadResult::kMalformed);
    // Final heads do not count.
    Parsed f = parse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kPlain, 16);
    EXPECT_EQ(f.result, ResponseHeadResult::kHead);
    // A final head leaves the count at 16; it neither adds to it nor resets it.
    EXPECT_EQ(f.interim, 16);
}

TEST(ResponseHead, NamesAreLowercasedInPlace) {
    Parsed p = parse("HTTP/1.1 200 OK\r\nX-Trace-ID: ABC\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(p.result, ResponseHeadResult::kHead);
    // Only the names change. The value "ABC" keeps its case and no byte moves, so offsets into the
    // buffer stay valid.
    EXPECT_EQ(p.data, "HTTP/1.1 200 OK\r\nx-trace-id: ABC\r\ncontent-length: 0\r\n\r\n");
}

TEST(ResponseHead, HeadAtAnOffsetAfterAnEarlierResponse) {
    const std::string before = "previous response bytes";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const ssize pos = static_cast<ssize>(before.size());
    Parsed p = parse(before + head + "hi", kPlain, 0, pos, pos);
    ASSERT_EQ(p.result, ResponseHeadResult::kHead);
    // next is an offset into the whole buffer, not relative to pos: 23 bytes of earlier data and a
    // head of 38 give 61.
    EXPECT_EQ(p.head.next, pos + static_cast<ssize>(head.size()));
    EXPECT_EQ(p.out, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n");
}

// The end of a head that arrives in pieces is found wherever the pieces
// split it, and the search resumes near where it stopped.
TEST(ResponseHead, TerminatorSplitAcrossReads) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // Cuts from 1 to 37 of the 38 bytes, so every split inside the final CR LF CR LF is covered as
    // well.
    for (size_t cut = 1; cut < head.size(); cut++) {
        SCOPED_TRACE(cut);
        ssize scan_from = 0;
        int interim = 0;
        ByteBuffer out{};
        ResponseHead h{};
        std::string data = head.substr(0, cut);
        ASSERT_EQ(parse_response_head(data.data(), 0, static_cast<ssize>(data.size()), &scan_from,
                                      &interim, kPlain, &out, &h),
                  ResponseHeadResult::kIncomplete);
        // All bytes so far count as searched, even when they end partway through the terminator.
        // With a cut at 36 the terminator began at 34, so the next call has to take bytes before
        // scan_from into account.
        EXPECT_EQ(scan_from, static_cast<ssize>(cut));
        // The assignment may move the string's storage, so the next call fetches data() again.
        // scan_from stays usable because it is an offset and not a pointer.
        data = head;
        ASSERT_EQ(parse_response_head(data.data(), 0, static_cast<ssize>(data.size()), &scan_from,
                                      &interim, kPlain, &out, &h),
                  ResponseHeadResult::kHead);
        EXPECT_EQ(h.next, static_cast<ssize>(head.size()));
        // One release covers both calls, since they share the buffer.
        buffer_free(&out);
    }
}

TEST(ResponseHead, WaitLimitAppliesOnlyWhileTheEndIsMissing) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Big: ";
    // Fills the input to exactly kMaxResponseHeadWait bytes, start included. That length may still
    // wait for more; a single further byte without an end is refused.
    std::string pending = start + std::string(kMaxResponseHeadWait - start.size(), 'a');
    EXPECT_EQ(parse(pending).result, ResponseHeadResult::kIncomplete);
    EXPECT_EQ(parse(pending + "a").result, ResponseHeadResult::kMalformed);
    // The same head arriving complete is accepted, however long.
    Parsed p = parse(pending + std::string(1000, 'a') + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(p.result, ResponseHeadResult::kHead);
    EXPECT_EQ(p.out.size(), 17 + 7 + kMaxResponseHeadWait - start.size() + 1000 + 2 + 19 + 2);
}

// A head whose lines end in a bare LF never reaches CR LF CR LF: it is
// refused as soon as the LF is seen, wherever the reads split it.
TEST(ResponseHead, BareLfIsRefusedBeforeTheEnd) {
    // The second and third inputs hold no complete head, yet the answer must be kMalformed and not
    // kIncomplete; otherwise the caller would go on waiting for an end that cannot come. In the
    // last one the second LF is bare because the byte before it is an LF, not a CR.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"LF-only head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
        {"LF-only status line", "HTTP/1.1 200 OK\n"},
        {"LF at the start", "\n"},
        {"LF ends a field", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\n"},
        {"LF after CR LF", "HTTP/1.1 200 OK\r\n\n"},
    };
    for (const auto &[name, in] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse(in).result, ResponseHeadResult::kMalformed);
    }
    // Found also when the LF arrives after the search had stopped before it.
    ssize scan_from = 0;
    int interim = 0;
    ByteBuffer out{};
    ResponseHead h{};
    std::string data = "HTTP/1.1 200 OK\r\nX-A: 1";
    ASSERT_EQ(parse_response_head(data.data(), 0, static_cast<ssize>(data.size()), &scan_from,
                                  &interim, kPlain, &out, &h),
              ResponseHeadResult::kIncomplete);
    // The new LF is the first byte not yet searched, and the byte that makes it bare, the "1", was
    // seen by the previous call. The search therefore has to look one byte back across the split.
    data += "\n";
    EXPECT_EQ(parse_response_head(data.data(), 0, static_cast<ssize>(data.size()), &scan_from,
                                  &interim, kPlain, &out, &h),
              ResponseHeadResult::kMalformed);
    buffer_free(&out);
    // CR LF split between reads is no bare LF.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nX-A: 1\r", kPlain, 0, 0, 26).result,
              ResponseHeadResult::kIncomplete);
}

// An HTTP/1.0 origin closes after its response unless it said keep-alive:
// its connection is not reused. The client gets HTTP/1.1 either way.
TEST(ResponseHead, Http10OriginsPersistOnlyWithKeepAlive) {
    Parsed plain = parse("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(plain.result, ResponseHeadResult::kHead);
    // The Content-Length marks where the body ends, but that alone does not keep a 1.0 connection
    // open. Only the origin's side is affected: the rewritten head carries no "connection: close".
    EXPECT_EQ(plain.head.close_after, 1);
    EXPECT_EQ(plain.out, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    // The option is matched without regard to case.
    Parsed kept = parse("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(kept.result, ResponseHeadResult::kHead);
    EXPECT_EQ(kept.head.close_after, 0);
    Parsed http11 = parse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(http11.head.close_after, 0);
}

}  // namespace

namespace {

// Each entry is a name, its length, a value and its length. The lengths are written by hand, so
// they must change with the text: "max-age=63072000" is 16.
constexpr RouteField kTableAdds[] = {
    {"strict-transport-security", 25, "max-age=63072000", 16},
    {"x-content-type-options", 22, "nosniff", 7},
};
constexpr RouteField kRouteAdds[] = {{"x-route", 7, "api", 3}};

TEST(ResponseHead, AddedFieldsFollowTheOriginsOwn) {
    Route route{};
    route.add_response = kRouteAdds;
    route.add_response_count = 1;
    ResponseContext table_only{0, 0, 0};
    // Pointer and count of the table's fields. The route's fields come separately through
    // ctx.route, which holds only the address of route, so route must outlive every parse that
    // uses it.
    table_only.added = {kTableAdds, 2};
    ResponseContext both = table_only;
    both.route = &route;
    ResponseContext closing = both;
    closing.client_close = 1;
    ResponseContext route_only{0, 0, 0};
    route_only.route = &route;
    const std::string in =
        "HTTP/1.1 200 OK\r\nX-Content-Type-Options: sniff\r\nContent-Length: 2\r\n\r\n";
    // The origin's fields as rewritten, without the closing blank line, so that each case can
    // append its added fields and then end the head.
    const std::string origin =
        "HTTP/1.1 200 OK\r\nx-content-type-options: sniff\r\n"
        "content-length: 2\r\n";
    // The expected order is the origin's fields, the table's, the route's, then transfer-encoding
    // and connection. The interim case uses the context with both sources and still expects
    // nothing added.
    const struct {
        const char *name;
        std::string in;
        ResponseContext ctx;
        std::string out;
    } cases[] = {
        // Appended: the origin's field of the same name stays.
        {"table's", in, table_only,
         origin +
             "strict-transport-security: max-age=63072000\r\nx-content-type-options: nosniff\r\n"
             "\r\n"},
        {"table's, then the route's", in, both,
         origin +
             "strict-transport-security: max-age=63072000\r\nx-content-type-options: nosniff\r\n"
             "x-route: api\r\n\r\n"},
        {"the route's alone", in, route_only, origin + "x-route: api\r\n\r\n"},
        // Before the framing the proxy writes itself.
        {"chunked, closing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", closing,
         "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=63072000\r\n"
         "x-content-type-options: nosniff\r\nx-route: api\r\ntransfer-encoding: chunked\r\n"
         "connection: close\r\n\r\n"},
        // An interim head is relayed as it came.
        {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", both,
         "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"},
    };
    for (const auto &c : cases) {
        const Parsed p = parse(c.in, c.ctx);
        ASSERT_EQ(p.result, ResponseHeadResult::kHead) << c.name;
        EXPECT_EQ(p.out, c.out) << c.name;
    }
}

TEST(AddedFields, RefusedNamesAndValues) {
    // Names are compared without regard to case and with an underscore read as a hyphen, which is
    // why transfer_encoding and content_type are refused. An HTAB is allowed inside a value but
    // not at either end, and an empty value is accepted.
    const struct {
        std::string name;
        std::string value;
        const char *problem;  // nullptr: accepted
    } cases[] = {
        {"strict-transport-security", "max-age=63072000; includeSubDomains", nullptr},
        {"X-Frame-Options", "DENY", nullptr},
        {"x-empty", "", nullptr},
        {"x-tab", "a\tb", nullptr},
        {"x a", "v", "is not a field name (letters, digits and !#$%&'*+-.^_`|~)"},
        {"", "v", "is not a field name (letters, digits and !#$%&'*+-.^_`|~)"},
        {"Content-Length", "5", "is managed by the proxy and cannot be added"},
        {"transfer_encoding", "chunked", "is managed by the proxy and cannot be added"},
        {"Connection", "close", "is managed by the proxy and cannot be added"},
        {"keep-alive", "1", "is managed by the proxy and cannot be added"},
        {"upgrade", "x", "is managed by the proxy and cannot be added"},
        {"via", "x", "is managed by the proxy and cannot be added"},
        {"proxy-status", "x", "is written by the proxy itself and cannot be added"},
        {"Date", "x", "is written by the proxy itself and cannot be added"},
        {"content_type", "x", "is written by the proxy itself and cannot be added"},
        {"x-a", "a\r\nset-cookie: b", "has a value with CR, LF or NUL"},
        {"x-a", "a\nb", "has a value with CR, LF or NUL"},
        {"x-a", std::string("a\0b", 3), "has a value with CR, LF or NUL"},
        {"x-a", "a\x01", "has a value with a control byte"},
        {"x-a", "a\x7f", "has a value with a control byte"},
        {"x-a", " a", "has a value that starts or ends with whitespace"},
        {"x-a", "a\t", "has a value that starts or ends with whitespace"},
    };
    for (const auto &c : cases) {
        // The lengths are passed explicitly so that the check sees past a NUL: measured as a C
        // string, "a\0b" would be just "a" and would be accepted.
        const char *problem =
            added_response_field_problem(c.name.data(), static_cast<ssize>(c.name.size()),
                                         c.value.data(), static_cast<ssize>(c.value.size()));
        // EXPECT_STREQ compares the text rather than the addresses and treats two null pointers as
        // equal, so the accepted cases need no branch of their own.
        EXPECT_STREQ(problem, c.problem) << c.name << ": " << c.value;
    }
}

}  // namespace
