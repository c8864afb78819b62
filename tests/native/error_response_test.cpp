/*
 * These tests compare whole composed error responses byte for byte, so the order of fields is part
 * of what they fix. A response starts with the status line, then come the optional date,
 * proxy-status and added fields, and last the content fields, connection: close and any page body.
 * The proxy's name is taken from the via text. Extras supply the date, the fields and the page,
 * which is looked up by status beforehand.
 */
#include "http1/error_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Composes into a fresh buffer and copies the bytes out before freeing it, so the result does not
// depend on the buffer.
std::string compose(unsigned status, const std::string &via, ProxyError error) {
    ByteBuffer out{};
    EXPECT_EQ(compose_error(&out, status, via.data(), static_cast<ssize>(via.size()), error), 0);
    std::string s(out.data, static_cast<size_t>(out.len));
    buffer_free(&out);
    return s;
}

// The end of every response without a page. The explicit zero length tells the client that no body
// follows.
const std::string kTail = "content-length: 0\r\nconnection: close\r\n\r\n";

TEST(ErrorResponse, StatusLines) {
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {400, "HTTP/1.1 400 Bad Request\r\n"},
        {404, "HTTP/1.1 404 Not Found\r\n"},
        {408, "HTTP/1.1 408 Request Timeout\r\n"},
        {413, "HTTP/1.1 413 Content Too Large\r\n"},
        {417, "HTTP/1.1 417 Expectation Failed\r\n"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {501, "HTTP/1.1 501 Not Implemented\r\n"},
        {502, "HTTP/1.1 502 Bad Gateway\r\n"},
        {503, "HTTP/1.1 503 Service Unavailable\r\n"},
        {504, "HTTP/1.1 504 Gateway Timeout\r\n"},
        // Anything else is the proxy's own fault.
        {418, "HTTP/1.1 500 Internal Server Error\r\n"},
        {405, "HTTP/1.1 500 Internal Server Error\r\n"},
        {505, "HTTP/1.1 500 Internal Server Error\r\n"},
        {0, "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    for (const auto &[status, line] : cases) {
        // With no proxy error there is no proxy-status field, so the status line is followed
        // directly by the tail.
        EXPECT_EQ(compose(status, "1.1 edge", ProxyError::kNone), line + kTail) << status;
    }
}

TEST(ErrorResponse, ProxyStatusNamesTheProxyAfterViaFirstSpace) {
    // Only the first space separates, so "1.1 a b" names "a b". Without a space the whole text is
    // the name, and an empty name still gives a field that starts with the semicolon.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.1 edge-7", "edge-7"}, {"edge", "edge"}, {"1.1 a b", "a b"}, {"1.1 ", ""}, {"", ""},
    };
    for (const auto &[via, name] : cases) {
        EXPECT_EQ(compose(503, via, ProxyError::kConnectionTimeout),
                  "HTTP/1.1 503 Service Unavailable\r\nproxy-status: " + name +
                      ";error=connection_timeout\r\n" + kTail)
            << via;
    }
}

TEST(ErrorResponse, GatewayTimeoutNamesTheProxy) {
    EXPECT_EQ(
        compose(504, "1.1 edge", ProxyError::kConnectionReadTimeout),
        "HTTP/1.1 504 Gateway Timeout\r\nproxy-status: edge;error=connection_read_timeout\r\n" +
            kTail);
}

TEST(ErrorResponse, ReplacesWhateverOutHeld) {
    ByteBuffer out{};
    ASSERT_EQ(buffer_append(&out, "GET / HTTP/1.1\r\n\r\nbody", 22), 0);
    // A read position and a pin left from the old content would make a sender skip bytes or block
    // compaction, so composing has to clear both.
    out.pos = 3;
    out.pinned = 1;
    ASSERT_EQ(compose_error(&out, 400, "v", 1, ProxyError::kNone), 0);
    EXPECT_EQ(std::string(out.data, static_cast<size_t>(out.len)),
              "HTTP/1.1 400 Bad Request\r\n" + kTail);
    EXPECT_EQ(out.pos, 0);
    EXPECT_EQ(out.pinned, 0);
    buffer_free(&out);
}

}  // namespace

namespace {

// The lengths are written by hand next to the texts and must change with them: "nosniff" is 7
// bytes.
constexpr RouteField kHsts[] = {
    {"strict-transport-security", 25, "max-age=63072000", 16},
    {"x-content-type-options", 22, "nosniff", 7},
};
// The page's body length is what goes into content-length. The 504 entry has an empty body but is
// still a page, so it keeps its content type.
constexpr ErrorPage kPages[] = {
    {502, "text/html", 9, "<h1>down</h1>\n", 14},
    {504, "text/plain", 10, "", 0},
};

// Uses a fixed via text, which is why the expected proxy-status fields name "edge".
std::string compose_with(unsigned status, ProxyError error, const ErrorExtras &extras) {
    ByteBuffer out{};
    EXPECT_EQ(compose_error(&out, status, "1.1 edge", 8, error, extras), 0);
    std::string s(out.data, static_cast<size_t>(out.len));
    buffer_free(&out);
    return s;
}

TEST(ErrorResponse, DatePageAndAddedFields) {
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const AddedFields added{kHsts, 2};
    // The result points to an entry of kPages, so the table must outlive the extras that refer to
    // it.
    const ErrorPage *down = find_error_page(kPages, 2, 502);
    // The final flag in the extras marks an answer to HEAD. It leaves out the body but keeps
    // content-length at 14, the length a GET would receive.
    const struct {
        const char *name;
        unsigned status;
        ErrorExtras extras;
        std::string want;
    } cases[] = {
        {"date only",
         400,
         {date, {}, nullptr, false},
         "HTTP/1.1 400 Bad Request\r\ndate: " + date +
             "\r\nproxy-status: edge;error=connection_terminated\r\n" + kTail},
        {"a page",
         502,
         {{}, {}, down, false},
         "HTTP/1.1 502 Bad Gateway\r\nproxy-status: edge;error=connection_terminated\r\n"
         "content-type: text/html\r\ncontent-length: 14\r\nconnection: close\r\n\r\n"
         "<h1>down</h1>\n"},
        {"a page for HEAD: its length, no body",
         502,
         {{}, {}, down, true},
         "HTTP/1.1 502 Bad Gateway\r\nproxy-status: edge;error=connection_terminated\r\n"
         "content-type: text/html\r\ncontent-length: 14\r\nconnection: close\r\n\r\n"},
        {"everything",
         502,
         {date, added, down, false},
         "HTTP/1.1 502 Bad Gateway\r\ndate: " + date +
             "\r\nproxy-status: edge;error=connection_terminated\r\n"
             "strict-transport-security: max-age=63072000\r\nx-content-type-options: nosniff\r\n"
             "content-type: text/html\r\ncontent-length: 14\r\nconnection: close\r\n\r\n"
             "<h1>down</h1>\n"},
        {"an empty page",
         504,
         {{}, {}, find_error_page(kPages, 2, 504), false},
         "HTTP/1.1 504 Gateway Timeout\r\nproxy-status: edge;error=connection_terminated\r\n"
         "content-type: text/plain\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compose_with(c.status, ProxyError::kConnectionTerminated, c.extras), c.want)
            << c.name;
    }
    // A status without a page keeps the bodiless answer.
    EXPECT_EQ(find_error_page(kPages, 2, 503), nullptr);
    EXPECT_EQ(
        compose_with(503, ProxyError::kNone, {{}, {}, find_error_page(kPages, 2, 503), false}),
        "HTTP/1.1 503 Service Unavailable\r\n" + kTail);
}

TEST(ErrorResponse, StatusesThatTakeAPage) {
    // These are the statuses with a status line of their own, together with 500, the fallback for
    // the rest.
    for (unsigned status : {400u, 404u, 408u, 413u, 417u, 431u, 500u, 501u, 502u, 503u, 504u}) {
        EXPECT_TRUE(is_proxy_answer_status(status)) << status;
    }
    // Ordinary HTTP statuses such as 403 or 429 are refused too, not just values outside the error
    // range.
    for (unsigned status : {0u, 200u, 401u, 403u, 429u, 505u}) {
        EXPECT_FALSE(is_proxy_answer_status(status)) << status;
    }
}

}  // namespace
