/*
 * Covers request ids from acceptance and creation to their place in the heads sent to origin and
 * client. An id either comes from the client's own field, when client_request_id finds exactly one
 * usable value, or is made by make_request_id. It then travels as a name and value pair, which the
 * upstream writer, the response parser and the error composer each insert as a single line. Those
 * pairs hold pointers, so the strings behind them must live until the output is written.
 */
#include "http/request_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http1/error_response.h"
#include "http1/request_id_field.h"
#include "http1/response_head.h"
#include "http1/upstream_head.h"

namespace {

// Borrows the string's bytes without copying them, so it must not be given a temporary that dies
// before the span is used.
ByteSpan span(const std::string &s) { return {s.data(), static_cast<ssize>(s.size())}; }

// Fixes the accepted range at 1 to 200 bytes of visible ASCII. The rows test both length edges,
// the highest allowed character, and space, tab, NUL, DEL and non-ASCII bytes. The NUL row passes
// its length explicitly, or the string would end after "a".
TEST(RequestId, AcceptableIds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {std::string(200, '~'), true},
        {std::string(201, 'a'), false},
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"\x7f", false},
    };
    for (const auto &[id, ok] : cases) {
        EXPECT_EQ(request_id_acceptable(id.data(), static_cast<ssize>(id.size())), ok) << id;
    }
}

std::string made() {
    // The filler is not a hex digit, so a position left unwritten fails the digit check below.
    std::string id(kRequestIdMade, '?');
    make_request_id(id.data());
    return id;
}

TEST(RequestId, MadeIdsAre32HexDigitsAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; i++) {
        const std::string id = made();
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

// A generator's state is copied by fork. If the child went on from that copy, its first id would
// equal the parent's next one, and the two made after the fork are therefore compared.
TEST(RequestId, AForkedChildDoesNotRepeatItsParent) {
    made();  // the parent is seeded
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = made();
        const ssize_t n = write(fds[1], id.data(), id.size());
        // Leaves without running exit handlers or flushing output buffers inherited from the
        // parent, which would otherwise act twice.
        _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // Must come before the read: while the parent holds a write end, a child that died without
    // writing would leave the read waiting forever.
    close(fds[1]);
    std::string child(kRequestIdMade, '\0');
    ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(child, made());  // the parent's next id
}

struct ParsedRequest {
    std::string text;
    std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
};

std::unique_ptr<ParsedRequest> request(const std::string &fields) {
    auto p = std::make_unique<ParsedRequest>();
    p->text = "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    ssize scan_from = 0;
    ssize end = 0;
    EXPECT_EQ(
        find_request_head(p->text.data(), 0, static_cast<ssize>(p->text.size()), &scan_from, &end),
        HeadSearch::kFound);
    EXPECT_EQ(parse_request_head(p->text.data(), 0, end, p->head.get()), HeadResult::kOk);
    return p;
}

// Lowercase, because parsing has already folded the names in the head it is compared with.
const std::string kName = "x-request-id";

// The value is used only when one field carries exactly this name and its value is acceptable. Two
// such fields give none, even if each would do alone, and X-Request-Ids does not match by its
// prefix.
TEST(RequestId, TheClientsOwnIdWhenThereIsExactlyOneAcceptable) {
    const std::vector<std::pair<std::string, const char *>> cases = {
        {"X-Request-Id: abc-123\r\n", "abc-123"},
        {"", nullptr},
        {"X-Request-Id: a b\r\n", nullptr},
        {"X-Request-Id:\r\n", nullptr},
        {"X-Request-Id: " + std::string(201, 'a') + "\r\n", nullptr},
        {"X-Request-Id: one\r\nx-request-id: two\r\n", nullptr},
        {"X-Request-Ids: abc\r\n", nullptr},
    };
    for (const auto &[fields, expected] : cases) {
        const auto p = request(fields);
        const ByteSpan id = client_request_id(p->text.data(), *p->head, span(kName));
        if (expected == nullptr) {
            EXPECT_EQ(id.data, nullptr) << fields;
        } else {
            ASSERT_NE(id.data, nullptr) << fields;
            EXPECT_EQ(std::string(id.data, static_cast<size_t>(id.len)), expected);
        }
    }
}

// Both of the client's id lines must vanish, whatever their spelling, and the chosen one appears
// once, after the kept fields and before the forwarding fields.
TEST(RequestId, TheOriginGetsOneIdLine) {
    const auto p = request("X-Request-Id: theirs\r\nX-Keep: 1\r\nx-request-id: again\r\n");
    const std::string value = "0123456789abcdef0123456789abcdef";
    const AddedField line = {span(kName), span(value)};
    // The lengths are counted by hand and must follow any change to the strings beside them. The
    // null peer means no received chain is kept.
    const ForwardIdentity id = {"o:1", 3, "http", 4, "1.1 e", 5, "10.0.0.7", 8, nullptr, 0, &line};
    ByteBuffer out{};
    ASSERT_EQ(write_upstream_head(&out, p->text.data(), *p->head, id, 0, 0), 0);
    EXPECT_EQ(std::string(out.data, static_cast<size_t>(out.len)),
              "GET / HTTP/1.1\r\nhost: o:1\r\nx-keep: 1\r\n"
              "x-request-id: 0123456789abcdef0123456789abcdef\r\n"
              "x-forwarded-for: 10.0.0.7\r\nx-forwarded-proto: http\r\nx-forwarded-host: a\r\n"
              "forwarded: for=\"10.0.0.7\"; proto=http; host=\"a\"\r\nvia: 1.1 e\r\n\r\n");
    buffer_free(&out);
}

TEST(RequestId, TheClientGetsTheIdOnRelayedAndProxyMadeAnswers) {
    const std::string value = "abc-123";
    ResponseContext ctx{0, 0, 0};
    const AddedField line = {span(kName), span(value)};
    // The context stores only a pointer, so line has to outlive the parse calls.
    ctx.request_id = &line;
    struct Case {
        std::string in;
        std::string out;
    };
    // The id goes after the kept fields but before transfer-encoding on a chunked answer. An id
    // set by the origin is replaced, not doubled.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nx-request-id: abc-123\r\n\r\n"},
        {"HTTP/1.1 204 No Content\r\nX-Request-Id: origin-made\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nx-a: 1\r\nx-request-id: abc-123\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 200 OK\r\nx-request-id: abc-123\r\ntransfer-encoding: chunked\r\n\r\n"},
    };
    for (const Case &c : cases) {
        std::string data = c.in;
        ssize scan_from = 0;
        int interim = 0;
        ByteBuffer out{};
        ResponseHead head{};
        // One call both parses the origin's head and writes the client's version into out, so the
        // output can be checked directly.
        ASSERT_EQ(parse_response_head(data.data(), 0, static_cast<ssize>(data.size()), &scan_from,
                                      &interim, ctx, &out, &head),
                  ResponseHeadResult::kHead)
            << c.in;
        EXPECT_EQ(std::string(out.data, static_cast<size_t>(out.len)), c.out);
        buffer_free(&out);
    }
    ByteBuffer out{};
    ErrorExtras extras;
    extras.request_id = {span(kName), span(value)};
    // The proxy is named in proxy-status by what follows the version in the via value, so "1.1
    // edge" gives "edge". Here the id comes before content-length, unlike in the relayed answers.
    ASSERT_EQ(compose_error(&out, 502, "1.1 edge", 8, ProxyError::kDestinationUnavailable, extras),
              0);
    EXPECT_EQ(std::string(out.data, static_cast<size_t>(out.len)),
              "HTTP/1.1 502 Bad Gateway\r\nproxy-status: edge;error=destination_unavailable\r\n"
              "x-request-id: abc-123\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    buffer_free(&out);
}

}  // namespace
