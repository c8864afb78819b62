/*
 * Each case builds a one-request head in memory, parses it and asks for the affinity key under a
 * given source and name. The key is read from a header field, from one cookie inside the Cookie
 * fields, or from the client's address. That address is also the answer when the named header or
 * cookie is absent or empty, so a lookup in these cases never ends without a key.
 */
#include "http1/affinity_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The key found for `fields` (field lines, each ending in CR LF) under `key`,
// with "10.0.0.1" as the client's address.
std::string key_of(const std::string &fields, int source, const std::string &name) {
    std::string buffer = "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    auto head = std::make_unique<RequestHead>();
    // The head's end is the offset of the CR LF CR LF that closes it. With no extra fields the
    // buffer is 27 bytes, so end is 23, the CR after "Host: a".
    const ssize end = static_cast<ssize>(buffer.size()) - 4;
    EXPECT_EQ(parse_request_head(buffer.data(), 0, end, head.get()), HeadResult::kOk) << fields;
    const AffinityKey key{source, name.data(), static_cast<ssize>(name.size())};
    const KeySpan span = affinity_key_of(buffer.data(), *head, key, {"10.0.0.1", 8});
    // The span is only a pointer and a length, so its bytes are copied out while buffer still
    // lives.
    return std::string(span.data, static_cast<std::size_t>(span.len));
}

TEST(AffinityKey, FoundInTheHeadOrTheClientAddress) {
    struct Case {
        const char *fields;
        int source;
        const char *name;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"X-User: 42\r\n", kAffinityClient, "", "10.0.0.1"},
        {"X-User: 42\r\n", kAffinityHeader, "x-user", "42"},
        {"x-user:  a b \r\n", kAffinityHeader, "x-user", "a b"},
        {"X-User: 1\r\nX-User: 2\r\n", kAffinityHeader, "x-user", "1"},
        {"X-User:\r\nX-User: 2\r\n", kAffinityHeader, "x-user", "2"},  // an empty one is no key
        {"X-Other: 42\r\n", kAffinityHeader, "x-user", "10.0.0.1"},
        {"X-User:\r\n", kAffinityHeader, "x-user", "10.0.0.1"},
        {"Cookie: sid=abc\r\n", kAffinityCookie, "sid", "abc"},
        {"Cookie: a=1; sid=abc; b=2\r\n", kAffinityCookie, "sid", "abc"},
        {"Cookie: a=1;sid=abc \r\n", kAffinityCookie, "sid", "abc"},
        {"Cookie: a=1\r\nCookie: sid=xyz\r\n", kAffinityCookie, "sid", "xyz"},
        {"Cookie: sidx=1; xsid=2; sid=3\r\n", kAffinityCookie, "sid", "3"},  // whole names only
        {"Cookie: SID=1\r\n", kAffinityCookie, "sid", "10.0.0.1"},  // cookie names keep their case
        {"Cookie: sid=\r\n", kAffinityCookie, "sid", "10.0.0.1"},
        {"Cookie: sid\r\n", kAffinityCookie, "sid", "10.0.0.1"},
        {"X-Sid: sid=1\r\n", kAffinityCookie, "sid", "10.0.0.1"},  // only Cookie fields
        {"", kAffinityCookie, "sid", "10.0.0.1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(key_of(c.fields, c.source, c.name), c.expected)
            << c.fields << " source " << c.source;
    }
}

}  // namespace
