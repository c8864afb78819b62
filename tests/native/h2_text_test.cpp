/*
 * Checks both directions of the translation between HTTP/2 fields and HTTP/1.1 text.
 * request_text() turns a field list into a request head or a fault, and chunk() frames body bytes.
 * A ResponseReader takes HTTP/1.1 response bytes and calls a sink, whose callbacks here append one
 * line per event to a Seen log. Tables hold the expected text, and joined() evens out the log so
 * that one expectation fits every way of splitting the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2_core/request_text.h"
#include "h2_core/response_text.h"

namespace {

using h2::Field;

// With a fault, only `fault` is compared; `text` and `chunked` count for kNone alone.
struct RequestCase {
    const char *name;
    std::vector<Field> fields;
    bool end_stream;
    h2::RequestFault fault;
    const char *text;  // the HTTP/1.1 head, when there is no fault
    bool chunked;
};

// Has no :path, so each case built on it adds its own.
const Field kGet[] = {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test"}};

// Takes `base` by value, so the shared list stays unchanged; the added fields come after it in
// order.
std::vector<Field> with(std::vector<Field> base, std::vector<Field> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Must stand between kGet and kRequestCases: objects in one source file are initialized from top
// to bottom, and the table reads this while it is built.
const std::vector<Field> kBase(std::begin(kGet), std::end(kGet));

// Beyond plain copying, the cases fix these rules: split cookies become one line joined by "; "
// after the other fields, so accept moves ahead of them; host is compared with :authority without
// regard to case and dropped when equal; te is not passed on; an open stream without
// content-length gets chunked framing.
const RequestCase kRequestCases[] = {
    {"plain get", with(kBase, {{":path", "/x?y"}, {"accept", "*/*"}}), true,
     h2::RequestFault::kNone,
     "GET /x?y HTTP/1.1\r\nhost: a.test\r\naccept: */*\r\nconnection: close\r\n\r\n", false},
    {"cookies joined",
     with(kBase, {{":path", "/"}, {"cookie", "a=1"}, {"accept", "x"}, {"cookie", "b=2"}}), true,
     h2::RequestFault::kNone,
     "GET / HTTP/1.1\r\nhost: a.test\r\naccept: x\r\ncookie: a=1; b=2\r\nconnection: close\r\n\r\n",
     false},
    {"host that agrees is dropped",
     with(kBase, {{":path", "/"}, {"host", "A.test"}, {"te", "trailers"}}), true,
     h2::RequestFault::kNone, "GET / HTTP/1.1\r\nhost: a.test\r\nconnection: close\r\n\r\n", false},
    {"body without length is chunked", with(kBase, {{":path", "/"}}), false,
     h2::RequestFault::kNone,
     "GET / HTTP/1.1\r\nhost: a.test\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n",
     true},
    {"body with length", with(kBase, {{":path", "/"}, {"content-length", "3"}}), false,
     h2::RequestFault::kNone,
     "GET / HTTP/1.1\r\nhost: a.test\r\ncontent-length: 3\r\nconnection: close\r\n\r\n", false},
    {"host alone",
     {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "b.test"}},
     true,
     h2::RequestFault::kNone,
     "GET / HTTP/1.1\r\nhost: b.test\r\nconnection: close\r\n\r\n",
     false},
    {"host that disagrees (RFC 9113 8.3.1)", with(kBase, {{":path", "/"}, {"host", "b.test"}}),
     true, h2::RequestFault::kAuthorityMismatch, "", false},
    {"no authority at all",
     {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}},
     true,
     h2::RequestFault::kNoAuthority,
     "",
     false},
};

TEST(H2RequestText, Cases) {
    for (const RequestCase &c : kRequestCases) {
        std::string out;
        bool chunked = false;
        const h2::RequestFault fault =
            h2::request_text(c.fields.data(), c.fields.size(), c.end_stream, &out, &chunked);
        EXPECT_EQ(fault, c.fault) << c.name;
        if (c.fault == h2::RequestFault::kNone) {
            EXPECT_EQ(out, c.text) << c.name;
            EXPECT_EQ(chunked, c.chunked) << c.name;
        }
    }
}

TEST(H2RequestText, Chunks) {
    std::string out;
    // The size line is lowercase hex: 31 bytes give "1f".
    h2::chunk("hello world, this is 31 bytes!!", 31, &out);
    // An empty chunk writes "0" and a blank line, which ends the body. A caller with more data to
    // come must therefore not pass an empty piece.
    h2::chunk(nullptr, 0, &out);
    EXPECT_EQ(out, "1f\r\nhello world, this is 31 bytes!!\r\n0\r\n\r\n");
}

// What a ResponseReader made of a response, as text.
struct Seen {
    std::string frames;
};

// " END" on this line means the response finished with its head, as for 204 or a HEAD request; no
// separate END line follows then.
int seen_head(void *ctx, unsigned status, const std::vector<Field> &fields, bool end_stream) {
    std::string &s = static_cast<Seen *>(ctx)->frames;
    s += "HEADERS " + std::to_string(status);
    for (const Field &f : fields) {
        s += " " + std::string(f.name) + "=" + std::string(f.value);
    }
    s += end_stream ? " END\n" : "\n";
    return 0;
}

// Writes one line per call, so the number of DATA lines depends on how the input was split.
int seen_data(void *ctx, const char *bytes, std::size_t n) {
    static_cast<Seen *>(ctx)->frames += "DATA " + std::string(bytes, n) + "\n";
    return 0;
}

int seen_end(void *ctx, const std::vector<Field> &trailers) {
    std::string &s = static_cast<Seen *>(ctx)->frames;
    s += "END";
    for (const Field &f : trailers) {
        s += " " + std::string(f.name) + "=" + std::string(f.value);
    }
    s += "\n";
    return 0;
}

struct ResponseCase {
    const char *name;
    bool head_request;
    const char *bytes;
    bool closes;  // the writer closes after the bytes
    // Compared only when `closes` is true.
    int close_rc;
    const char *frames;  // the frames, with the data of every write joined
};

// Hop-by-hop fields such as connection, keep-alive and transfer-encoding disappear, in trailers
// too, and names come out in lowercase. A close completes a body that has no length, but with 3 of
// 9 promised bytes it gives -1 and no END.
const ResponseCase kResponseCases[] = {
    {"length body", false,
     "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\nx-a: b\r\n\r\nhello", false, 0,
     "HEADERS 200 content-length=5 x-a=b\nDATA hello\nEND\n"},
    {"chunked body with trailers", false,
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n"
     "connection: x\r\n\r\n",
     false, 0, "HEADERS 200\nDATA hello\nEND x-sum=1\n"},
    {"interim then final", false,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nkeep-alive: 5\r\n\r\n", false, 0,
     "HEADERS 100\nHEADERS 204 END\n"},
    {"head request", true, "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n", false, 0,
     "HEADERS 200 content-length=50 END\n"},
    {"until close", false, "HTTP/1.1 200 OK\r\n\r\nabc", true, 0, "HEADERS 200\nDATA abc\nEND\n"},
    {"cut off", false, "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc", true, -1,
     "HEADERS 200 content-length=9\nDATA abc\n"},
    {"no head at all", false, "", true, -1, ""},
};

// Every case, fed whole and then byte by byte: the frames are the same
// once the data of consecutive DATA frames is joined.
std::string joined(const std::string &frames) {
    std::string out;
    std::size_t at = 0;
    bool in_data = false;
    while (at < frames.size()) {
        // Each event ends in a newline, so the search always finds one. This holds only while the
        // bodies in the table contain no newline themselves.
        const std::size_t eol = frames.find('\n', at);
        const std::string line = frames.substr(at, eol - at);
        at = eol + 1;
        if (line.rfind("DATA ", 0) == 0) {
            // The first DATA line is kept whole but without its newline; later ones add only what
            // follows the 5 bytes of "DATA ". So "DATA he", "DATA llo", "END" becomes "DATA
            // hello", "END".
            out += in_data ? line.substr(5) : line;
            in_data = true;
            continue;
        }
        if (in_data) {
            out += "\n";
            in_data = false;
        }
        out += line + "\n";
    }
    // A log can stop inside data, as in the cut-off case, and the newline held back is still owed.
    if (in_data) {
        out += "\n";
    }
    return out;
}

TEST(H2ResponseText, CasesAtEverySplit) {
    for (const ResponseCase &c : kResponseCases) {
        const std::string bytes = c.bytes;
        // The first step exceeds the length, so everything goes in one feed. Steps of 1 and 3
        // break line ends, chunk sizes and bodies at many places. The empty case is never fed, and
        // close() is the first call its reader gets.
        for (const std::size_t step : {bytes.size() + 1, std::size_t{1}, std::size_t{3}}) {
            Seen seen;
            const h2::ResponseSink sink = {&seen, seen_head, seen_data, seen_end};
            // A reader carries its position in the response, so every pass needs a new one.
            h2::ResponseReader reader(c.head_request);
            for (std::size_t at = 0; at < bytes.size(); at += step) {
                ASSERT_EQ(reader.feed(bytes.data() + at, std::min(step, bytes.size() - at), sink),
                          0)
                    << c.name;
            }
            // When the connection stays open, END has to come from the length or the chunks alone.
            if (c.closes) {
                EXPECT_EQ(reader.close(sink), c.close_rc) << c.name;
            }
            EXPECT_EQ(joined(seen.frames), c.frames) << c.name << " step " << step;
        }
    }
}

TEST(H2ResponseText, RefusesWhatIsNotAResponse) {
    Seen seen;
    const h2::ResponseSink sink = {&seen, seen_head, seen_data, seen_end};
    h2::ResponseReader reader(false);
    // 101 is refused although it is a 1xx status like the accepted 100: HTTP/2 has no protocol
    // switch by that status.
    EXPECT_EQ(reader.feed("HTTP/1.1 101 Switching\r\n\r\n", 26, sink), -1);
    h2::ResponseReader other(false);
    EXPECT_EQ(other.feed("junk\r\n\r\n", 8, sink), -1);
    // Bytes past the end of a response, in its last write or a later one.
    const std::string over = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello";
    h2::ResponseReader whole(false);
    // Content-length is 2 but five body bytes arrive, so "llo" is surplus and the whole write
    // fails.
    EXPECT_EQ(whole.feed(over.data(), over.size(), sink), -1);
    h2::ResponseReader later(false);
    // Leaving out the last 3 bytes stops exactly after "he", where the response is complete; the
    // surplus then arrives by itself.
    EXPECT_EQ(later.feed(over.data(), over.size() - 3, sink), 0);
    EXPECT_TRUE(later.done());
    EXPECT_EQ(later.feed("llo", 3, sink), -1);
}

}  // namespace
