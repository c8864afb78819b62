// Response head parser and rewriter (Python-free).
//
// Validates one origin response head where it lies in the receive buffer,
// decides how its body is framed, and composes the head the client receives
// into an output buffer, ready for one transport write.
#pragma once
#include "core/byte_buffer.h"
#include "core/ssize.h"
#include "http/request_id.h"
#include "http/route_match.h"
#include "http/upgrade_protocols.h"
#include "http1/added_fields.h"

// Buffered bytes a response head may take while its end is still missing.
inline constexpr ssize kMaxResponseHeadWait = 65536;
// Interim (1xx) heads accepted before the final head of one request.
inline constexpr int kMaxInterimHeads = 16;

// What the body of a response looks like. The values are the connection
// states the relay enters for them.
enum class ResponseBody : int {
    kNextHead = 1,    // interim head: another head follows
    kLength = 2,      // `remaining` bytes follow
    kChunked = 3,     // chunked framing follows
    kUntilClose = 7,  // the body ends when the origin closes
    kNone = 8,        // no body; the response is complete
    kTunnel = 9,      // 101: the connection is a tunnel from here on
};

// What the head parser needs to know about the request being answered.
struct ResponseContext {
    int request_is_head;           // the request was HEAD: the response has no body
    int client_http10;             // the client speaks HTTP/1.0: no interim heads,
                                   // no chunked framing towards it
    int client_close;              // the client closes after this response
    const Route *route = nullptr;  // the request's route: its response fields to drop
    int upgrade_asked = 0;         // the request asked for a protocol the proxy tunnels:
                                   // a 101 is its answer (else a 101 is malformed)
    // With the table's list of protocols: a 101 must switch to protocols of
    // the request's offer (`upgrade_offer`, bits of the list), else it is
    // malformed. Null: any protocol list is taken.
    const UpgradeProtocols *upgrade_protocols = nullptr;
    std::uint32_t upgrade_offer = 0;
    // The table's fields added to every final head, before the route's.
    AddedFields added = {};
    // The request id line, before the added fields and the framing lines (the
    // origin's own fields of that name are left out); null = none.
    const AddedField *request_id = nullptr;
};

// The decisions taken for one head.
struct ResponseHead {
    int status;  // 100 to 999; 101 only when the request asked to upgrade
    ResponseBody body;
    ssize remaining;   // body bytes for kLength, else 0
    int close_after;   // the origin connection is not reused afterwards
    int chunked;       // the body is relayed with its chunked framing
    int client_close;  // the client closes after this response (kept or forced)
    int relay;         // 1: `out` holds the head for the client; 0: not written
    ssize next;        // offset of the first byte after the head
};

enum class ResponseHeadResult {
    kIncomplete,  // no end of head yet, within the limit: wait
    kHead,        // one head consumed; `head` and `out` filled
    kMalformed,   // protocol error: 502 for the client, a failure for the origin
    kNoMemory,    // the allocator failed (its error is set)
};

// Parses the head that starts at `data + pos` (`len` bytes buffered in all).
//
// `scan_from` is where the search for CR LF CR LF resumes and is updated on
// kIncomplete; `interim_count` counts the 1xx heads of the current request and
// rises with every interim head. A final head (200 and above) gets the
// table's added fields, then the route's, after the origin's own: appended,
// an origin's field of the same name is kept. Field names are lowercased in place in
// `data`. On kHead, `out` is reset and holds the rewritten head (also for a
// head that is not relayed), and head->next is the offset just past the
// head's final CR LF CR LF. On kMalformed nothing useful is left in `out`.
// Nothing in `data` is kept: `head` holds offsets only.
ResponseHeadResult parse_response_head(char *data, ssize pos, ssize len, ssize *scan_from,
                                       int *interim_count, const ResponseContext &ctx,
                                       ByteBuffer *out, ResponseHead *head);
