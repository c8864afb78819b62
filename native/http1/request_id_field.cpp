/*
 * Looks up the client's own request id, scanning all fields so that a duplicate anywhere discards
 * both.
 */
#include "http1/request_id_field.h"

#include "http/syntax.h"

ByteSpan client_request_id(const char *in, const RequestHead &head, ByteSpan name) {
    ByteSpan found = {nullptr, 0};
    for (ssize i = 0; i < head.field_count; i++) {
        const FieldSpan &f = head.fields[i];
        if (equals_folded(in + f.name_off, f.name_len, name.data, name.len)) {
            if (found.data != nullptr) {
                return {nullptr, 0};  // two ids: neither is the request's
            }
            found = {in + f.value_off, f.value_len};
        }
    }
    // An empty value still has non-null data, so it counts as a field above and is left to
    // request_id_acceptable here.
    return found.data != nullptr && request_id_acceptable(found.data, found.len)
               ? found
               : ByteSpan{nullptr, 0};
}
