/*
 * Classifies a parsed request head by its method and its Expect fields, and removes fields from it
 * by name. The spans are offsets, so `data` must be the buffer the head refers to. The expectation
 * search carries one verdict through all Expect fields, and each comma list can only raise it.
 */
#include "edge/request_semantics.h"

#include <cstring>
#include <string_view>

#include "http/syntax.h"

namespace {

constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
constexpr std::string_view kContinue = "100-continue";

bool is_trim(char c) { return c == ' ' || c == '\t'; }

// Compares bytes exactly, so `name` must have the same letter case as the name in `data`.
bool same_name(const char *data, const FieldSpan &f, const char *name, ssize name_len) {
    return f.name_len == name_len &&
           std::memcmp(data + f.name_off, name, static_cast<size_t>(name_len)) == 0;
}

bool is_continue(const char *p, ssize len) {
    if (static_cast<size_t>(len) != kContinue.size()) {
        return false;
    }
    for (ssize i = 0; i < len; i++) {
        if (fold_ascii(p[i]) != kContinue[static_cast<size_t>(i)]) {
            return false;
        }
    }
    return true;
}

// Folds one comma list into `seen`: kOther wins over kContinue over kNone.
Expectation judge_list(const char *value, ssize len, Expectation seen) {
    ssize start = 0;
    // `<=` admits an empty last element, which is skipped like any other. For "100-continue, x"
    // the first pass ends at 12 with kContinue, the second starts at 13, finds "x" and stops with
    // kOther.
    while (start <= len && seen != Expectation::kOther) {
        const void *comma = std::memchr(value + start, ',', static_cast<size_t>(len - start));
        const ssize end = comma != nullptr ? static_cast<const char *>(comma) - value : len;
        ssize a = start;
        ssize b = end;
        while (a < b && is_trim(value[a])) {
            a++;
        }
        while (b > a && is_trim(value[b - 1])) {
            b--;
        }
        if (b > a) {
            seen = is_continue(value + a, b - a) ? Expectation::kContinue : Expectation::kOther;
        }
        start = end + 1;
    }
    return seen;
}

}  // namespace

// Methods are case-sensitive: "get" is not idempotent here.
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
    for (ssize i = 0; i < head.field_count && seen != Expectation::kOther; i++) {
        const FieldSpan &f = head.fields[i];
        if (same_name(data, f, "expect", 6)) {
            seen = judge_list(data + f.value_off, f.value_len, seen);
        }
    }
    return seen;
}

// Compacts the field array in place: the remaining fields keep their order but move to lower
// indexes, and the bytes in `data` stay unchanged.
void drop_fields(const char *data, RequestHead *head, const char *name, ssize name_len) {
    ssize kept = 0;
    for (ssize i = 0; i < head->field_count; i++) {
        if (!same_name(data, head->fields[i], name, name_len)) {
            head->fields[kept++] = head->fields[i];
        }
    }
    head->field_count = kept;
}
