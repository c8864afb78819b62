/*
 * Answers questions about an already parsed head: may the method be repeated, what does Expect ask
 * for, and can the request become a tunnel. The functions work on the spans in RequestHead and the
 * buffer behind them; drop_fields alone changes the head, and it shifts the indexes that
 * find_upgrade returns.
 */
#include "http1/request_semantics.h"

#include <cstring>
#include <string_view>

#include "http/syntax.h"

namespace {

constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
constexpr std::string_view kContinue = "100-continue";
constexpr std::string_view kGet = "GET";

bool same_name(const char *data, const FieldSpan &f, std::string_view name) {
    return name_equals(data + f.name_off, f.name_len, name);
}

// Folds one comma list into `seen`: kOther wins over kContinue over kNone.
// Empty elements expect nothing.
Expectation judge_list(const char *value, ssize len, Expectation seen) {
    // Each non-empty element overwrites `seen`, so the walk must end at the first kOther: in "foo,
    // 100-continue" the second element would otherwise turn it back into kContinue.
    for_each_list_element(value, len, [&](const char *e, ssize n) {
        if (n > 0) {
            seen = equals_folded(e, n, kContinue) ? Expectation::kContinue : Expectation::kOther;
        }
        return seen == Expectation::kOther;
    });
    return seen;
}

}  // namespace

bool method_is_idempotent(const char *method, ssize len) {
    const std::string_view m(method, static_cast<size_t>(len));
    for (std::string_view name : kIdempotent) {
        if (m == name) {
            return true;
        }
    }
    return false;
}

Expectation find_expectation(const char *data, const RequestHead &head) {
    Expectation seen = Expectation::kNone;
    // Stopping at kOther matters for the same reason: judge_list would overwrite it with a later
    // field's kContinue.
    for (ssize i = 0; i < head.field_count && seen != Expectation::kOther; i++) {
        const FieldSpan &f = head.fields[i];
        if (same_name(data, f, kExpectName)) {
            seen = judge_list(data + f.value_off, f.value_len, seen);
        }
    }
    return seen;
}

// Compacts in place; `kept` never passes `i`, so no entry is overwritten before it is read.
void drop_fields(const char *data, RequestHead *head, std::string_view name) {
    ssize kept = 0;
    for (ssize i = 0; i < head->field_count; i++) {
        if (!same_name(data, head->fields[i], name)) {
            head->fields[kept++] = head->fields[i];
        }
    }
    head->field_count = kept;
}

ssize find_upgrade(const char *data, const RequestHead &head) {
    // Both an absent Content-Length (-1) and an explicit 0 count as having no body.
    if (head.http10 || head_is_chunked(head) || head.content_length > 0 ||
        !name_equals(data + head.method_off, head.method_len, kGet)) {
        return -1;
    }
    bool listed = false;
    for (ssize i = 0; i < head.connection_count && !listed; i++) {
        const FieldSpan &v = head.connection_values[i];
        listed = list_has_token(data + v.value_off, v.value_len, kUpgradeToken) != 0;
    }
    if (!listed) {
        return -1;
    }
    ssize found = -1;
    for (ssize i = 0; i < head.field_count; i++) {
        if (same_name(data, head.fields[i], kUpgradeName)) {
            if (found >= 0) {
                return -1;  // two Upgrade fields: which one the origin reads is unclear
            }
            found = i;
        }
    }
    if (found < 0) {
        return -1;
    }
    const FieldSpan &f = head.fields[found];
    // The index holds only until drop_fields removes an earlier entry.
    return is_protocol_list(data + f.value_off, f.value_len) ? found : -1;
}
