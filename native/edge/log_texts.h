// What a client keeps of its request only for the access log's chosen
// fields (table access_log_fields): the Host, User-Agent and Referer values
// and, without a request_id_header, the client's own x-request-id; and the
// connection's TLS version.
#pragma once
#include "edge/protocol.h"
#include "http1/request_head.h"

// Copies the texts the table wants from the head in `data`, cut at their
// capacity (table/access_log.h).
void keep_log_texts_on(EdgeProtocol *client, const char *data, const RequestHead &head);

// The same, a no-op when the fields ask for none of them: inline, so that
// the default path pays a test only.
inline void keep_log_texts(EdgeProtocol *client, const char *data, const RequestHead &head) {
    if (table_log_wants(client->table, kLogWantsHeaders | kLogWantsRequestId)) [[unlikely]] {
        keep_log_texts_on(client, data, head);
    }
}

// Keeps the TLS version of the connection on `transport` (its
// get_extra_info("cipher"), which the loop's TLS transports and the
// reactor's both answer) for the access log's tls field: once per
// connection, when the fields ask for it. Never fails.
void keep_tls_version(EdgeProtocol *client, PyObject *transport);
