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
    int (*set_reading)(PyObject *transport, int paused);
};
static_assert(offsetof(TransportCApi, version) == 0);
static_assert(offsetof(TransportCApi, is_native) == 8);
static_assert(offsetof(TransportCApi, write_bytes) == 16);
static_assert(offsetof(TransportCApi, send_file) == 24);
static_assert(offsetof(TransportCApi, input_pending) == 32);
static_assert(offsetof(TransportCApi, peer_host) == 40);
static_assert(offsetof(TransportCApi, set_reading) == 48);

inline constexpr int kTransportCApiVersion = 4;

// The reactor module's attribute that holds the capsule, and the capsule's
// name (the module's name and that attribute, as PyCapsule_Import wants it).
inline constexpr char kTransportCApiAttribute[] = "_TRANSPORT_C_API";
inline constexpr char kTransportCApiCapsule[] = "pellix._native._reactor._TRANSPORT_C_API";

// The reactor's transport type, by its full name: the link asks for the
// capsule only for a transport of a type so named.
inline constexpr char kReactorTransportName[] = "pellix._native._reactor.SocketTransport";
