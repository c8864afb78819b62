// The request head parser (Python-free): finds the end of a client's request
// head, validates the request line and the field lines strictly, folds field
// names to lowercase in place and records everything the rewrite needs as
// spans into the receive buffer. Nothing is allocated and nothing is copied.
#pragma once
#include "core/ssize.h"
#include "http/field_line.h"
#include "http1/proxy_error.h"

// Largest head buffered while its terminator is missing; one byte more is
// refused (431).
inline constexpr ssize kMaxHeadBytes = 65536;
inline constexpr ssize kMaxFieldLines = 128;

// One field line of a head as offsets into the receive buffer. For the
// Connection value list only the value half is set.
struct FieldSpan {
    ssize name_off;
    ssize name_len;
    ssize value_off;
    ssize value_len;
};

// What one request head says. Valid while the buffer holds the head unmoved.
struct RequestHead {
    ssize method_off, method_len;
    ssize target_off, target_len;
    ssize host_off, host_len;  // last Host value; 0, 0 when none
    ssize content_length;      // -1 when no Content-Length field
    ssize field_count;
    ssize connection_count;
    int http10;  // version HTTP/1.0 (else HTTP/1.1)
    int host_count;
    int content_length_count;
    int transfer_encoding_count;  // each of them "chunked"
    int incremental_count;
    int incremental_true;  // answer for the last Incremental field
    int is_head;           // method is exactly "HEAD"
    int keep_alive;        // persistence decision
    FieldSpan fields[kMaxFieldLines];
    FieldSpan connection_values[kMaxConnectionFields];
};

enum class HeadSearch {
    kIncomplete,  // no terminator yet: wait for more bytes
    kTooLarge,    // no terminator and more than kMaxHeadBytes buffered: 431
    kBareLf,      // no terminator, and a LF without its CR already in the head: 400
    kFound,
};

// Looks for the CR LF CR LF that ends the head starting at `pos`, resuming
// three bytes before `*scan_from` so that nothing is searched twice. On
// kFound `*head_end` is the offset of its first CR; otherwise `*scan_from`
// becomes `len`. A bare LF is looked for only while the terminator is
// missing, and wins over the size limit.
HeadSearch find_request_head(const char *data, ssize pos, ssize len, ssize *scan_from,
                             ssize *head_end);

enum class HeadResult {
    kOk,
    kBadRequest,          // 400: syntax, or a Host / Content-Length / framing conflict
    kFieldsTooLarge,      // 431: the 129th field line or Connection field
    kNotImplemented,      // 501: a transfer coding other than "chunked"
    kIncrementalRefused,  // 501 with proxy-status "incremental_refused"
};

// Validates the head in data[pos, head_end] (head_end = the CR of the final
// CR LF CR LF) and fills `head`. Field names are lowercased in place, so
// `data` must be writable. The first violation in the order of the head wins:
// the request line, then each field line in order, then the head-level
// checks (Host count, Content-Length count, Content-Length with chunked,
// Incremental). On anything but kOk the contents of `head` are unspecified.
HeadResult parse_request_head(char *data, ssize pos, ssize head_end, RequestHead *head);

// True when a chunked request is framed by Transfer-Encoding.
inline bool head_is_chunked(const RequestHead &head) { return head.transfer_encoding_count > 0; }

// The status and the proxy-status error token (or null) of a refusal.
unsigned head_result_status(HeadResult result);
ProxyError head_result_token(HeadResult result);

// Re-reads a head that parse_request_head already accepted (a chunked
// request whose body has been collected): request line pieces, field lines,
// Host and Connection spans; no validation, names are already lowercase.
// False when data[head_start, head_end] holds no CR at all.
bool rescan_request_head(const char *data, ssize head_start, ssize head_end, RequestHead *head);
