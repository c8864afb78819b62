// The one way a protocol object writes to, closes or pauses its transport.
//
// Writes take the transport's own `write` method, or, for transports of the
// sibling reactor module that accept it, the `write_bytes` function its
// capsule exports (no attribute lookup or bound-method call per write).
// pause_reading and resume_reading, called around every request, go through
// the capsule too, or are bound once at attach for other transports: a
// reactor transport's link holds no bound method at all.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "loop/transport_capi.h"

struct TransportLink {
    PyObject *transport;  // strong; NULL when detached
    PyObject *write;      // strong; the transport's bound `write`, or NULL
    PyObject *pause;      // strong; bound `pause_reading`, or NULL: looked up per call
    PyObject *resume;     // strong; bound `resume_reading`, or NULL: looked up per call
    int native;           // 1 = writes go through the reactor capsule
    int closed;           // 1 = no further writes or calls
    int reading_paused;   // 1 = pause_reading() in force (kept by link_set_reading)
};

// Binds the link to `transport` (revives a closed link). Never fails.
void link_attach(TransportLink *link, PyObject *transport);

// Copies n bytes into a new bytes object and hands it to the transport.
// 0 (also when detached, closed or n <= 0), or negative with an exception set.
int link_write(TransportLink *link, const char *bytes, Py_ssize_t n);

// Hands the bytes object `data` to the transport as it is (no copy).
// 0 (also when detached or closed), or negative with an exception set.
int link_write_object(TransportLink *link, PyObject *data);

// Sends up to `count` bytes of file `fd` from `offset` straight from the
// file (sendfile) when the transport is the reactor's and has nothing queued.
// The count sent: 0 when it cannot be done now (another transport, queued
// bytes, a full socket: the caller writes the bytes instead), all of them
// when the link is closed or the transport lost (dropped as writes are); -1
// with an exception set.
long long link_send_file(TransportLink *link, int fd, long long offset, long long count);

// Moves `count` bytes (below 0: until the source's end) from the transport
// of `from` to that of `to` inside the kernel (the capsule's splice_begin:
// both the reactor's plain transports, of one reactor), reporting to
// `owner` through `report`. 1 begun, 0 not possible (another transport, TLS,
// a closed link, no pipe to be had: the caller copies), -1 with an
// exception set.
int link_splice_begin(TransportLink *from, TransportLink *to, long long count,
                      const SpliceReport *report, PyObject *owner);

// As link_splice_begin, `count` bytes (above 0) from the transport of
// `from` to the file `fd` at its position (the capsule's splice_to_file).
int link_splice_to_file(TransportLink *from, int fd, long long count, const SpliceReport *report,
                        PyObject *owner);

// Ends the kernel relay reading `from`'s transport, if any, without a
// report; what it held in flight is dropped.
void link_splice_cancel(TransportLink *from);

// Whether the transport is closing or gone (is_closing()); writes to it
// would be dropped. Errors cleared.
bool link_is_closing(TransportLink *link);

// Whether the peer may have sent bytes that nobody read yet: asked of the
// reactor's transports, true for every other transport (it cannot tell) and
// false for a closed or detached link.
bool link_input_pending(TransportLink *link);

// The peer's host as text into `out` (no NUL), from the reactor's transport
// without building get_extra_info's tuple: its length, or -1 when the link
// cannot tell that way (then get_extra_info("peername") can).
long link_peer_host(TransportLink *link, char *out, unsigned long cap);

// Marks the link closed and calls transport.close() once; errors cleared.
void link_close(TransportLink *link);

// Marks the link closed and ends the connection with a reset: the socket's
// linger time is set to zero, then transport.abort() (close() on a transport
// without it) drops whatever is still unsent. For a response cut off after
// its head went out, so that the peer cannot take the end of the stream for
// the end of the body. Errors cleared.
void link_abort(TransportLink *link);

// Bytes the transport still holds unsent (get_write_buffer_size()); 0 when
// detached, closed or when the transport cannot tell. Errors cleared.
Py_ssize_t link_write_pending(TransportLink *link);

// Calls the transport method `name` without arguments. A missing method is
// not an error. 0, or -1 with an exception set.
int link_call(TransportLink *link, const char *name);

// link_call of pause_reading (paused = 1) or resume_reading (0), through the
// method bound at attach when there is one; nothing when reading is already
// so. `reading_paused` follows a call that succeeded, and follows at once on
// a closed or detached link, where nothing is called.
int link_set_reading_call(TransportLink *link, int paused);
inline int link_set_reading(TransportLink *link, int paused) {
    return link->reading_paused == paused ? 0 : link_set_reading_call(link, paused);
}

// Drops the transport and write references without calling anything
// (end of connection_lost, GC clear, dealloc).
void link_detach(TransportLink *link);

int link_traverse(TransportLink *link, visitproc visit, void *arg);

// transport.write_eof() where transport.can_write_eof() says yes (not over
// TLS). True when the sending side was shut; false when the link is closed or
// detached, or the transport cannot half-close. Errors cleared.
bool link_write_eof(TransportLink *link);
