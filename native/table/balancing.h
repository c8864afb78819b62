// The balancing settings of the table: weights= and hash_key=, and the key
// of each request under the hash policy.
#pragma once
#include "http1/request_head.h"
#include "table/table.h"

// weights: None (all 1) or one positive int per entry; hash_key: None (the
// client's address), or "client", "header:NAME" or "cookie:NAME" as str or
// bytes, with policy "hash" only. After the entries are set. 0, or -1 with
// an exception set.
int table_parse_balancing(UpstreamTable *t, PyObject *weights, PyObject *hash_key);

// Under the hash policy, hashes the request's key into the selector, for the
// selection that follows; otherwise nothing.
void table_set_request_key(UpstreamTable *t, const char *data, const RequestHead &head,
                           const char *client_addr, Py_ssize_t client_addr_len);
