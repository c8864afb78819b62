#include "http1/error_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string compose(unsigned status, const std::string &via, ProxyError error) {
    ByteBuffer out{};
    EXPECT_EQ(compose_error(&out, status, via.data(), static_cast<ssize>(via.size()), error), 0);
    std::string s(out.data, static_cast<size_t>(out.len));
    buffer_free(&out);
    return s;
}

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
        EXPECT_EQ(compose(status, "1.1 edge", ProxyError::kNone), line + kTail) << status;
    }
}

TEST(ErrorResponse, ProxyStatusNamesTheProxyAfterViaFirstSpace) {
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
