// The fixed error responses of the proxy (Python-free).
#pragma once
#include "core/byte_buffer.h"
#include "http/request_id.h"
#include "http1/proxy_error.h"

// The status line for `status`, CR LF included; unknown codes map to 500.
const char *error_status_line(unsigned status, ssize *len);

// The proxy name of the proxy-status field: the part of `via` after its
// first space, or all of `via` when it has none.
void proxy_name(const char *via, ssize via_len, const char **name, ssize *name_len);

// Resets `out` and composes the whole response: status line, optional
// "proxy-status: <name>;error=<token>" (unless `error` is kNone), and the
// fixed "content-length: 0" / "connection: close" tail, and before that tail
// the `request_id` line when it has a name. 0, or -1 when the buffer cannot
// grow.
int compose_error(ByteBuffer *out, unsigned status, const char *via, ssize via_len,
                  ProxyError error, const AddedField &request_id = {{nullptr, 0}, {nullptr, 0}});
