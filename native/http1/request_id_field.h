// The request id a client sent (Python-free).
#pragma once
#include "http/request_id.h"
#include "http1/request_head.h"

// The value of the request's one field named `name` (lowercase) when it is
// acceptable (http/request_id.h); data null when there is none, more than
// one, or it is not acceptable: the proxy then makes an id.
ByteSpan client_request_id(const char *in, const RequestHead &head, ByteSpan name);
