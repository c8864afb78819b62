// Field lines the proxy adds to the responses it relays or makes, as
// configured (Python-free).
#pragma once
#include "http/head_writer.h"
#include "http/route_match.h"

// A list of fields to add: lowercase names, values as given.
struct AddedFields {
    const RouteField *fields = nullptr;
    ssize count = 0;
};

// Bytes the lines of `a` take.
inline ssize added_fields_size(const AddedFields &a) {
    ssize n = 0;
    for (ssize i = 0; i < a.count; i++) {
        n += a.fields[i].name_len + a.fields[i].value_len + kFieldLineExtra;
    }
    return n;
}

// Writes the lines of `a`, in order.
inline void put_added_fields(HeadWriter &w, const AddedFields &a) {
    for (ssize i = 0; i < a.count; i++) {
        const RouteField &f = a.fields[i];
        w.field(f.name, f.name_len, f.value, f.value_len);
    }
}

// Why a field cannot be added to responses, for a message: nullptr when it
// can. The name must be a token and none the proxy writes or strips itself
// (framing, hop-by-hop, forwarding, proxy-status, date, in either spelling of
// "-" and "_"); the value field-value bytes (no CR, LF, NUL or other control
// byte but HTAB) without whitespace at either end.
const char *added_response_field_problem(const char *name, ssize name_len, const char *value,
                                         ssize value_len);

// Why a field cannot be added to forwarded requests, for a message: nullptr
// when it can. The name must be a token and none the proxy writes or strips
// itself (host, framing, hop-by-hop, forwarding, in either spelling of "-"
// and "_"); the value as for responses.
const char *added_request_field_problem(const char *name, ssize name_len, const char *value,
                                        ssize value_len);
