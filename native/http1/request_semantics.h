// What a request asks of the proxy beyond its framing (Python-free): whether
// its method may be sent twice, and what its Expect field expects.
#pragma once
#include <string_view>

#include "http1/request_head.h"

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE, case-sensitively: the methods a
// client expects to have the same effect when repeated (RFC 9110 section
// 9.2.2), so a request lost before any answer may be sent again.
bool method_is_idempotent(const char *method, ssize len);

enum class Expectation {
    kNone,      // no Expect field, or only empty list elements
    kContinue,  // 100-continue (any letter case) and nothing else
    kOther,     // some other expectation: refused with 417 (RFC 9110 section 10.1.1)
};

// Judges every Expect field of an accepted head; names are lowercase in `data`.
Expectation find_expectation(const char *data, const RequestHead &head);

// The Upgrade field of a request that asks to switch protocols (RFC 9110
// section 7.8) in a way the proxy can tunnel: an HTTP/1.1 GET without a
// body whose Connection lists "upgrade", with exactly one Upgrade field that
// holds a valid protocol list. Its place in head.fields, or -1 for any other
// request (whose Upgrade field is then dropped as any hop-by-hop field).
ssize find_upgrade(const char *data, const RequestHead &head);

// Removes every field named `name` (lowercase) from head->fields, keeping the
// order of the rest. Host, Connection and the other spans are not touched.
void drop_fields(const char *data, RequestHead *head, std::string_view name);
