// The record that pellix._native._reactor exports in a capsule so that the
// request path writes to the reactor's transports without a method call.
// The reactor fills it, the transport link reads it, and the test stand-in
// for the reactor fills one too: all from this one definition.
//
// The reader uses the record only when its version is
// kTransportCApiVersion: a change of a field's layout or meaning raises
// the version.
//
// No Python.h: the functions take the interpreter's object record, declared
// here as the interpreter's headers declare it.
#pragma once

#include <cstddef>

typedef struct _object PyObject;

// How a kernel relay between two transports (splice_begin) ended.
enum SpliceEnd : int {
    kSpliceDone = 0,     // the count was moved, all of it given to the sink
    kSpliceDoneStray,    // ... and the source already holds bytes beyond it
    kSpliceSourceEnded,  // the source's end of stream (or its failure, or its
                         // loss) came first; the transport goes on to meet it
                         // as it would have without the relay
    kSpliceSinkFailed,   // the sink failed (its errno given) or was lost; the bytes in
                         // flight are gone
};

// What a relay reports to the one that began it, about `owner` (the object
// given to splice_begin, held by the relay until it ends). Both run
// interpreter code of the owner's and may end the relay (splice_end_now).
struct SpliceReport {
    // Bytes moved since the last report: taken from the source, given to the sink.
    void (*progress)(PyObject *owner, long long taken, long long given);
    // The relay is over and has left both transports (a SpliceEnd; `error`
    // the sink's errno when it failed, else 0). Not called after
    // splice_end_now.
    void (*ended)(PyObject *owner, int how, int error);
};

struct TransportCApi {
    int version;
    // Whether the link may write to `transport` through this record.
    int (*is_native)(PyObject *transport);
    // Writes the bytes object `bytes`; 0, or -1 with an exception set.
    int (*write_bytes)(PyObject *transport, PyObject *bytes);
    // Sends up to `count` bytes of file `fd` from `offset`; the count sent
    // (0 when it cannot be done now), or -1 with an exception set.
    long long (*send_file)(PyObject *transport, int fd, long long offset, long long count);
    // 1 when the peer sent bytes (or its end of stream) that were not read
    // yet, as far as the transport knows; 0 when none.
    int (*input_pending)(PyObject *transport);
    // The peer's host as text (what get_extra_info("peername")[0] holds)
    // into `out` of `cap` bytes, without a NUL: its length, or -1 when there
    // is no address or it does not fit.
    long (*peer_host)(PyObject *transport, char *out, unsigned long cap);
    // pause_reading() (paused = 1) or resume_reading() (0); 0, or -1 with an
    // exception set.
    int (*set_reading_paused)(PyObject *transport, int paused);
    // Moves `count` bytes (below 0: until the source's end) from the socket
    // of `from` to that of `to` inside the kernel, driven by the readiness of
    // both. Only between open plain transports of one reactor, `to` with
    // nothing queued to send after what it holds now. Meanwhile `from`
    // delivers nothing to its protocol, and `to` is paused for its protocol
    // (pause_writing) while its peer takes nothing. 1 begun, 0 not possible
    // now (the caller relays by copying), -1 with an exception set.
    int (*splice_begin)(PyObject *from, PyObject *to, long long count, const SpliceReport *report,
                        PyObject *owner);
    // Ends the relay reading `from`, if any, at once and without a report;
    // bytes in flight are dropped (the caller is ending the exchange).
    void (*splice_end_now)(PyObject *from);
    // As splice_begin, `count` bytes (above 0) to the file `fd` at its
    // position instead of a transport: the file takes them whenever asked.
    int (*splice_to_file)(PyObject *from, int fd, long long count, const SpliceReport *report,
                          PyObject *owner);
};
static_assert(offsetof(TransportCApi, version) == 0);
static_assert(offsetof(TransportCApi, is_native) == 8);
static_assert(offsetof(TransportCApi, write_bytes) == 16);
static_assert(offsetof(TransportCApi, send_file) == 24);
static_assert(offsetof(TransportCApi, input_pending) == 32);
static_assert(offsetof(TransportCApi, peer_host) == 40);
static_assert(offsetof(TransportCApi, set_reading_paused) == 48);
static_assert(offsetof(TransportCApi, splice_begin) == 56);
static_assert(offsetof(TransportCApi, splice_end_now) == 64);
static_assert(offsetof(TransportCApi, splice_to_file) == 72);

inline constexpr int kTransportCApiVersion = 5;

// The reactor module's attribute that holds the capsule, and the capsule's
// name (the module's name and that attribute, as PyCapsule_Import wants it).
inline constexpr char kTransportCApiAttribute[] = "_TRANSPORT_C_API";
inline constexpr char kTransportCApiCapsule[] = "pellix._native._reactor._TRANSPORT_C_API";

// The reactor's transport type, by its full name: the link asks for the
// capsule only for a transport of a type so named.
inline constexpr char kReactorTransportName[] = "pellix._native._reactor.SocketTransport";
