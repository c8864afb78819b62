// Request bodies held in an unlinked temporary file (table setting
// `body_buffer`, off by default).
//
// A body larger than the table's `body_buffer` goes to a file in
// `body_temp_dir` as it arrives, so that what a client holds in memory is
// its receive window, not its body: a Content-Length body from its first
// byte, a chunked body once its data passes the threshold (what it held
// until then moves to the file). The origin side sends the file after the
// head (upstream/body_send.cpp), again from offset 0 on a retry. The file is
// closed when the exchange ends, whichever way; it never has a name (core/
// temp_file.h), so a killed process leaves nothing behind.
//
// A directory that cannot take the file, or a disk that fills, answers the
// request 503 with ProxyError::kBodySpoolUnavailable; the host is told once per run of
// failures (`on_spool_error`), not per request.
#pragma once
#include "core/step.h"
#include "edge/protocol.h"

inline bool spool_on(const UpstreamTable *table) { return table->settings.bodies.buffer > 0; }

// Whether this request's body may go to a file: not that of an upgrade,
// whose tunnel's bytes must not overtake the rest of a body still being sent.
inline bool spool_allowed(const EdgeProtocol *client) {
    return spool_on(client->table) && !client->request.upgrade_asked;
}

// The memory a body of `bytes` needs while it is received: when it may be
// spooled, at most the threshold (what lies beyond goes to the file).
inline Py_ssize_t spool_claim(const EdgeProtocol *client, Py_ssize_t bytes) {
    const Py_ssize_t threshold = client->table->settings.bodies.buffer;
    return spool_allowed(client) && bytes > threshold ? threshold : bytes;
}

// n body bytes for `sink` (`out` behind a length body's head, `body` behind
// a chunked body's head): appended there, or to the file when the body is
// (or has just become) too large for memory. kGo, kStop the file was refused
// (the caller answers 503 with ProxyError::kBodySpoolUnavailable), kError.
Step spool_append(EdgeProtocol *client, ByteBuffer *sink, const char *bytes, Py_ssize_t n);

// Closes the file of the exchange, if any (a kernel relay into it ends first).
void spool_close(EdgeProtocol *client);

// The file failed with `err`: it goes; kStop when the disk or directory
// refused it (the host told once per run of failures; the caller answers
// 503), else kError with the errno as an exception (a fault of the process).
Step spool_failed(EdgeProtocol *client, int err);

// With the table's `splice` on, the rest of a Content-Length body that goes
// to its file, once what of it came into `in` is written there, goes from
// the client's socket to the file in a kernel relay (the reactor's plain
// transports only). The relay's bytes count as received for the body
// time-out and the record; its end completes the body as its last byte read
// would have, a failed file answers 503 as a failed write does, and the
// client's end of stream or failure is met by its transport as without the
// relay. kWait, or kError.
Step spool_splice_begin(EdgeProtocol *client);
