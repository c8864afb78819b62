/*
 * Checks how a request head is interpreted once parsed: which methods count as idempotent, what
 * the Expect fields ask for, and what is left after fields are dropped. The head tests build a PUT
 * request, run it through find_request_head and parse_request_head, then query the result. The
 * head refers to its text by offset, so the buffer must live as long as the head and is handed
 * over with it.
 */
#include "http1/request_semantics.h"

#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "http/syntax.h"

namespace {

// An accepted head of `fields` (each line without CR LF), parsed in place.
struct Parsed {
    std::string buffer;
    std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
};

std::unique_ptr<Parsed> parse(const std::vector<std::string> &fields) {
    auto p = std::make_unique<Parsed>();
    p->buffer = "PUT /x HTTP/1.1\r\nHost: a\r\n";
    for (const std::string &f : fields) {
        p->buffer += f + "\r\n";
    }
    p->buffer += "\r\n";
    ssize scan_from = 0, head_end = 0;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function returns one. The search must come first: it sets the head_end that the parser is
    // given.
    EXPECT_EQ(find_request_head(p->buffer.data(), 0, static_cast<ssize>(p->buffer.size()),
                                &scan_from, &head_end),
              HeadSearch::kFound);
    EXPECT_EQ(parse_request_head(p->buffer.data(), 0, head_end, p->head.get()), HeadResult::kOk);
    return p;
}

TEST(RequestSemantics, IdempotentMethodsAreExactNames) {
    for (const char *m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        EXPECT_TRUE(method_is_idempotent(m, static_cast<ssize>(std::strlen(m)))) << m;
    }
    // The length is part of the match: "GE" and "GETS" are one byte away from GET, and "get" shows
    // that case counts.
    for (const char *m : {"POST", "PATCH", "CONNECT", "get", "GETS", "GE", "", "PUT "}) {
        EXPECT_FALSE(method_is_idempotent(m, static_cast<ssize>(std::strlen(m)))) << m;
    }
}

TEST(RequestSemantics, Expectations) {
    // Empty list members ask for nothing, while one unknown member gives kOther even beside
    // 100-continue, whether on the same line or in another field.
    const std::vector<std::pair<std::vector<std::string>, Expectation>> cases = {
        {{}, Expectation::kNone},
        {{"Expect:"}, Expectation::kNone},
        {{"Expect: , ,"}, Expectation::kNone},
        {{"Expect: 100-continue"}, Expectation::kContinue},
        {{"EXPECT:  100-Continue\t"}, Expectation::kContinue},
        {{"Expect: 100-continue, 100-CONTINUE"}, Expectation::kContinue},
        {{"Expect: 100-continue,"}, Expectation::kContinue},
        {{"Expect: 100-continue", "Expect:"}, Expectation::kContinue},
        {{"Expect: something-else"}, Expectation::kOther},
        {{"Expect: 100-continue, x"}, Expectation::kOther},
        {{"Expect: 100-continue", "Expect: x"}, Expectation::kOther},
        {{"Expect: 100-continue;a=b"}, Expectation::kOther},
        {{"Expect: 100-continu"}, Expectation::kOther},
        {{"X-Expect: x", "Expectation: y"}, Expectation::kNone},
    };
    for (const auto &[fields, expected] : cases) {
        auto p = parse(fields);
        EXPECT_EQ(find_expectation(p->buffer.data(), *p->head), expected)
            << (fields.empty() ? "" : fields[0]);
    }
}

TEST(RequestSemantics, DropFieldsKeepsTheRestInOrder) {
    auto p = parse({"Expect: 100-continue", "X-A: 1", "expect: x", "X-B: 2"});
    drop_fields(p->buffer.data(), p->head.get(), kExpectName);
    std::vector<std::string> names;
    for (ssize i = 0; i < p->head->field_count; i++) {
        const FieldSpan &f = p->head->fields[i];
        names.push_back(
            p->buffer.substr(static_cast<size_t>(f.name_off), static_cast<size_t>(f.name_len)));
    }
    // "host" leads because parse() puts it before the given fields. Names read back in lower case
    // since parsing rewrote them in the buffer.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "x-a", "x-b"}));
    EXPECT_EQ(p->head->host_len, 1);
}

}  // namespace
