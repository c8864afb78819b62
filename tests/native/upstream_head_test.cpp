/*
 * Feeds literal HTTP/1.x requests through the head finder, the parser and the upstream head
 * writer, and compares the bytes that come out with literal expected text. The tests share one
 * helper, rewrite(), which runs those steps in order, since the writer needs both the parsed head
 * and the request bytes it was parsed from. A table of request and result pairs covers the
 * ordinary rules for fields. Separate tests vary the client address, the body length, the head
 * size and the added fields, or swap the authority in a head already written and compare that with
 * a head written for the new origin directly.
 */
#include "http1/upstream_head.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The defaults match the literals in the expected heads below, so a test changes only the member
// it is about. Changing a default here means changing those literals too.
struct Identity {
    std::string authority = "origin:8080";
    std::string scheme = "https";
    std::string via = "1.1 edge";
    std::string client = "10.0.0.7";
    std::string peer;               // a trusted peer: the chain is kept
    std::vector<RouteField> added;  // the table's fields for every request
};

// Parses `request` and rewrites it; the result is the exact head an origin
// would receive.
std::string rewrite(std::string request, const Identity &ident = {}, ssize content_length = -1) {
    ssize scan_from = 0;
    ssize head_end = 0;
    const ssize len = static_cast<ssize>(request.size());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. A failed step is therefore recorded and the helper still runs on.
    EXPECT_EQ(find_request_head(request.data(), 0, len, &scan_from, &head_end), HeadSearch::kFound);
    auto head = std::make_unique<RequestHead>();
    EXPECT_EQ(parse_request_head(request.data(), 0, head_end, head.get()), HeadResult::kOk)
        << request;
    // Filled by position with pointer and length pairs into `ident`, whose strings must stay
    // unchanged until the head has been written.
    const ForwardIdentity id = {
        ident.authority.data(),
        static_cast<ssize>(ident.authority.size()),
        ident.scheme.data(),
        static_cast<ssize>(ident.scheme.size()),
        ident.via.data(),
        static_cast<ssize>(ident.via.size()),
        ident.client.data(),
        static_cast<ssize>(ident.client.size()),
        ident.peer.data(),
        static_cast<ssize>(ident.peer.size()),
        {},
    };
    ByteBuffer out{};
    // Presence is judged by the field count and not by the value: "Content-Length: 0" must still
    // be written out, while a request without the field must not gain one.
    int write_cl = head->content_length_count > 0;
    ssize cl = head->content_length > 0 ? head->content_length : 0;
    // The default of -1 keeps what the request said. Zero counts as an override, so an empty
    // de-chunked body is still announced.
    if (content_length >= 0) {  // as after de-chunking
        write_cl = 1;
        cl = content_length;
    }
    EXPECT_EQ(
        write_upstream_head(&out, request.data(), *head, id, cl, write_cl, nullptr, nullptr,
                            nullptr, {ident.added.data(), static_cast<ssize>(ident.added.size())}),
        0);
    // Copied by length before the buffer is freed; the string must not refer to the buffer's
    // storage.
    std::string s(out.data, static_cast<size_t>(out.len));
    buffer_free(&out);
    return s;
}

// Must stay above kCases, whose initialisers concatenate these strings: objects in one source file
// are initialised in order of definition.
const std::string kTail = "x-forwarded-for: 10.0.0.7\r\nx-forwarded-proto: https\r\n";
// Has no line end, so that a case can append "; host=..." when the request named a host, or close
// the line directly when it did not.
const std::string kFwd = "forwarded: for=\"10.0.0.7\"; proto=https";

struct Case {
    const char *name;
    std::string request;
    std::string expected;
};

// The expected text fixes order as well as content: host first, then content-length, the client's
// remaining fields, the forwarding fields and via. So "Content-Length: 007" between two other
// fields comes out as "content-length: 7" ahead of both. X-B is dropped although it precedes the
// Connection field that lists it, so dropping cannot depend on field order. Underscores match a
// managed name one for one: X_Forwarded_For goes, x__forwarded_for stays. Three Via values, the
// middle one empty, join as "1.0 A, , 1.1 B" before the proxy's own entry.
const std::vector<Case> kCases = {
    {"minimal", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\n" + kTail + "x-forwarded-host: a\r\n" + kFwd +
         "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"http10 upgraded, no host", "GET /x HTTP/1.0\r\n\r\n",
     "GET /x HTTP/1.1\r\nhost: origin:8080\r\n" + kTail + kFwd + "\r\nvia: 1.1 edge\r\n\r\n"},
    {"target copied byte for byte", "GET /a%20b/caf\xC3\xA9?q=1&r=%2F HTTP/1.1\r\nHost: a\r\n\r\n",
     "GET /a%20b/caf\xC3\xA9?q=1&r=%2F HTTP/1.1\r\nhost: origin:8080\r\n" + kTail +
         "x-forwarded-host: a\r\n" + kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"content-length normalised, fields in order",
     "POST /p HTTP/1.1\r\nX-One: 1\r\nContent-Length: 007\r\nHost: a\r\nX-Two:  2 \r\n\r\n",
     "POST /p HTTP/1.1\r\nhost: origin:8080\r\ncontent-length: 7\r\nx-one: 1\r\nx-two: 2\r\n" +
         kTail + "x-forwarded-host: a\r\n" + kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"content-length zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
     "POST / HTTP/1.1\r\nhost: origin:8080\r\ncontent-length: 0\r\n" + kTail +
         "x-forwarded-host: a\r\n" + kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"managed and connection-listed fields dropped",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: X-Hop, close\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
     "Trailer: x\r\nUpgrade: h2c\r\nX-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Proto: http\r\n"
     "X-Forwarded-Host: evil\r\nForwarded: for=evil\r\nProxy-Authorization: b\r\n"
     "Proxy-Authenticate: c\r\nx-hop: dropped\r\nClose: kept\r\nX-Keep: yes\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\nclose: kept\r\nx-keep: yes\r\n" + kTail +
         "x-forwarded-host: a\r\n" + kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"underscore spellings of managed names dropped",
     "GET / HTTP/1.1\r\nHost: a\r\nX_Forwarded_For: 6.6.6.6\r\nx_forwarded-proto: http\r\n"
     "X-Forwarded_Host: evil\r\nContent_Length: 5\r\nTransfer_Encoding: chunked\r\n"
     "Keep_Alive: 5\r\nProxy_Authorization: b\r\nX_Keep: yes\r\nx__forwarded_for: kept\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\nx_keep: yes\r\nx__forwarded_for: kept\r\n" + kTail +
         "x-forwarded-host: a\r\n" + kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"second connection field lists a name",
     "GET / HTTP/1.1\r\nHost: a\r\nX-B: 1\r\nConnection: keep-alive\r\nConnection: x-b\r\nX-C: 2\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\nx-c: 2\r\n" + kTail + "x-forwarded-host: a\r\n" +
         kFwd + "; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"via chained, also when connection-listed",
     "GET / HTTP/1.1\r\nVia: 1.0 A\r\nHost: a\r\nConnection: via\r\nVia:\r\nVia: 1.1 B\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\n" + kTail + "x-forwarded-host: a\r\n" + kFwd +
         "; host=\"a\"\r\nvia: 1.0 A, , 1.1 B, 1.1 edge\r\n\r\n"},
    {"host quoted in forwarded only", "GET / HTTP/1.1\r\nHost: a\"b\\c\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\n" + kTail + "x-forwarded-host: a\"b\\c\r\n" + kFwd +
         "; host=\"a\\\"b\\\\c\"\r\nvia: 1.1 edge\r\n\r\n"},
    {"empty host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: origin:8080\r\n" + kTail + kFwd + "\r\nvia: 1.1 edge\r\n\r\n"},
};

TEST(UpstreamHead, RewritesExactly) {
    for (const Case &c : kCases) {
        EXPECT_EQ(rewrite(c.request), c.expected) << c.name;
    }
}

TEST(UpstreamHead, ClientAddressVariants) {
    Identity none;
    none.client = "";
    // Without a client address both x-forwarded-for and the for= element vanish, and forwarded
    // must then start at proto= with no stray separator.
    EXPECT_EQ(rewrite("GET / HTTP/1.1\r\nHost: a\r\n\r\n", none),
              "GET / HTTP/1.1\r\nhost: origin:8080\r\nx-forwarded-proto: https\r\n"
              "x-forwarded-host: a\r\nforwarded: proto=https; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n");
    // RFC 7239 section 6: the IPv6 node in brackets; x-forwarded-for keeps it bare.
    Identity v6;
    v6.client = "::1";
    EXPECT_EQ(
        rewrite("GET / HTTP/1.0\r\n\r\n", v6),
        "GET / HTTP/1.1\r\nhost: origin:8080\r\nx-forwarded-for: ::1\r\n"
        "x-forwarded-proto: https\r\nforwarded: for=\"[::1]\"; proto=https\r\nvia: 1.1 edge\r\n\r\n");
    Identity odd;
    odd.client = "a\"b\\";
    EXPECT_EQ(
        rewrite("GET / HTTP/1.0\r\n\r\n", odd),
        "GET / HTTP/1.1\r\nhost: origin:8080\r\nx-forwarded-for: a\"b\\\r\n"
        "x-forwarded-proto: https\r\nforwarded: for=\"a\\\"b\\\\\"; proto=https\r\nvia: 1.1 edge\r\n\r\n");
}

TEST(UpstreamHead, DechunkedBodyAnnouncedWithContentLength) {
    const std::string head =
        rewrite("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 8);
    // rfind with position 0 can match only at the start, which makes this a prefix check. It also
    // shows that nothing stands between content-length and the forwarding fields.
    EXPECT_EQ(
        head.rfind("POST / HTTP/1.1\r\nhost: origin:8080\r\ncontent-length: 8\r\nx-forwarded-for",
                   0),
        0u);
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
    EXPECT_NE(rewrite("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 0)
                  .find("\r\ncontent-length: 0\r\n"),
              std::string::npos);
}

TEST(UpstreamHead, ReusesTheBufferAndGrowsForLargeHeads) {
    std::string big = "GET / HTTP/1.1\r\nHost: a\r\n";
    // Ten fields of 207 bytes and ninety of 208 make 20790 bytes, hence the bound of 20000 below.
    for (int i = 0; i < 100; i++) {
        big += "X-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    }
    big += "\r\n";
    const std::string out = rewrite(big);
    EXPECT_GT(out.size(), 20000u);
    // The last client field must arrive whole and run straight into the forwarding fields, which
    // shows that the end of the large head was not cut.
    EXPECT_NE(out.find("x-99: " + std::string(200, 'v') + "\r\nx-forwarded-for"),
              std::string::npos);
}

// The same request for another origin: the authority replaced where
// upstream_authority_at says, shorter or longer, the body behind the head
// moved with it, and the result the head written for that origin at once.
TEST(UpstreamHead, RehostedForAnotherOrigin) {
    std::string request = "PUT /some/path?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n";
    const std::string body = "data";
    ssize scan_from = 0;
    ssize head_end = 0;
    const ssize len = static_cast<ssize>(request.size());
    ASSERT_EQ(find_request_head(request.data(), 0, len, &scan_from, &head_end), HeadSearch::kFound);
    auto head = std::make_unique<RequestHead>();
    ASSERT_EQ(parse_request_head(request.data(), 0, head_end, head.get()), HeadResult::kOk);
    // An offset into the head to be written, not into the request. Here it is 35: 29 bytes of
    // request line with its line end, then "host: ".
    const ssize at = upstream_authority_at(*head, nullptr);
    // Against the 11 bytes of "origin:8080" these are 3, 33 and 0 bytes long, so what follows
    // moves by -8, +22 and -11.
    for (const char *to_text : {"b:1", "a-much-longer-origin.example:8443", ""}) {
        const std::string to = to_text;
        Identity first;
        Identity second;
        second.authority = to;
        // Written afresh on each pass, so that the old authority and its length are the same for
        // each target.
        std::string written = rewrite(request, first);
        ASSERT_EQ(written.substr(static_cast<size_t>(at), first.authority.size()), first.authority);
        ByteBuffer out{};
        ASSERT_EQ(buffer_append(&out, written.data(), static_cast<ssize>(written.size())), 0);
        ASSERT_EQ(buffer_append(&out, body.data(), static_cast<ssize>(body.size())), 0);
        ASSERT_EQ(rehost_upstream_head(&out, at, static_cast<ssize>(first.authority.size()),
                                       to.data(), static_cast<ssize>(to.size())),
                  0);
        EXPECT_EQ(std::string(out.data, static_cast<size_t>(out.len)),
                  rewrite(request, second) + body)
            << to;
        buffer_free(&out);
    }
}

// The table's fields for every request: after the client's fields, before
// the request id and the forwarding fields; with none, nothing changes.
TEST(UpstreamHead, TableFieldsAfterTheClients) {
    Identity ident;
    const char name[] = "x-edge";
    const char value[] = "on";
    // The lengths leave out the terminating zero of both arrays.
    ident.added.push_back({name, 6, value, 2});
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n";
    const std::string out = rewrite(request, ident);
    EXPECT_NE(out.find("accept: */*\r\nx-edge: on\r\nx-forwarded-for"), std::string::npos) << out;
    const std::string plain = rewrite(request);
    EXPECT_EQ(plain.find("x-edge"), std::string::npos);
    // sizeof counts the literal's terminating zero, hence the -1: the head grows by exactly the 12
    // bytes of the added line.
    EXPECT_EQ(out.size(), plain.size() + sizeof "x-edge: on\r\n" - 1);
}

}  // namespace
