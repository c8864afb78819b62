// The fixed error responses of the proxy (Python-free).
#pragma once
#include <string_view>

#include "core/byte_buffer.h"
#include "http/request_id.h"
#include "http1/added_fields.h"
#include "http1/proxy_error.h"

// The status line for `status`, CR LF included; unknown codes map to 500.
const char *error_status_line(unsigned status, ssize *len);

// The proxy name of the proxy-status field: the part of `via` after its
// first space, or all of `via` when it has none.
void proxy_name(const char *via, ssize via_len, const char **name, ssize *name_len);

// A body configured for the answers of one status.
struct ErrorPage {
    unsigned status;
    const char *content_type;
    ssize content_type_len;
    const char *body;
    ssize body_len;
};

// What a table adds to its answers; each part off when empty.
struct ErrorExtras {
    std::string_view date;            // the Date field's value
    AddedFields added;                // fields after proxy-status and the request id
    const ErrorPage *page = nullptr;  // the body, with its content-type
    bool head = false;                // the request was HEAD: the page's length, no body
    // The request id line, after proxy-status; name null = none.
    AddedField request_id = {{nullptr, 0}, {nullptr, 0}};
};

// True for a status the proxy answers with itself (those of
// error_status_line, and 500).
bool is_proxy_answer_status(unsigned status);

// The page of `status` among `count` pages, or nullptr.
const ErrorPage *find_error_page(const ErrorPage *pages, ssize count, unsigned status);

// Resets `out` and composes the whole response: status line, the date,
// optional "proxy-status: <name>;error=<token>" (unless `error` is kNone),
// the request id line, the added fields, the page's content-type, and the tail:
// "content-length: <page length or 0>" / "connection: close", then the page
// (not for HEAD). 0, or -1 when the buffer cannot grow.
int compose_error(ByteBuffer *out, unsigned status, const char *via, ssize via_len,
                  ProxyError error, const ErrorExtras &extras = {});
