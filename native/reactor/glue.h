// Interpreter glue of the reactor module: the records of its three types
// and the operations the files share. The event core, the write queue and
// the socket set-up below them are Python-free.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "reactor_core/event_core.h"
#include "reactor_core/sockets.h"
#include "reactor_core/write_queue.h"

// What an epoll token points at: the first field of a transport, or one
// listening socket of a server.
enum SourceKind : int { kSourceTransport = 1, kSourceListener = 2 };

struct Source {
    int kind;
    int fd;
    PyObject *owner;  // borrowed: the object that embeds or holds this record
};

struct SocketTransport;
struct Server;
struct TlsState;     // tls_transport.cpp: the TLS half of a transport
struct SpliceRelay;  // splice_relay.cpp: a kernel relay between two transports
namespace reactor {
class PipePool;
}

struct ReactorState;

struct Reactor {
    PyObject_HEAD const ReactorState *st;  // the state of `module`
    PyObject *module;                      // strong, dropped on dealloc only (see ReactorState)
    reactor::EventCore core;
    PyObject *loop;               // strong
    PyObject *run;                // strong: the bound run method given to add_reader
    PyObject *closer;             // strong: the async generator closed by the loop's shutdown
    SocketTransport *transports;  // list of live transports, one reference each
    PyObject *servers;            // list of the servers still listening
    char *scratch;                // receive area of data_received protocols
    reactor::PipePool *pipes;     // owned: the relays' pipes, made with the first relay
    int running;
    int scheduled;
    int closed;
    int attached;  // the epoll descriptor is registered with the loop
};

enum TransportState : int { kConnecting = 0, kOpen = 1, kLost = 2 };

// What a transport reports back to the code that made it (server.cpp): the
// event that ends its connect, and its loss to the server that accepted it.
// The transport calls through this record and never names the callee.
struct TransportReports {
    void (*connect_event)(SocketTransport *t);  // an event while kConnecting
    void (*gone)(Server *s);                    // lost; `s` accepted it
    // A TLS event of a connection `s` accepted (TlsEvent), with a reason.
    void (*tls_event)(Server *s, int event, const char *reason);
    // The end of a TLS client's handshake: `exc` NULL when it is done,
    // else why it failed (borrowed).
    void (*tls_connected)(SocketTransport *t, PyObject *exc);
};

// What a TLS connection reports to its server, which counts each.
enum TlsEvent : int {
    kTlsHandshake = 0,    // a handshake completed
    kTlsResumed,          // ... and resumed a session
    kTlsHandshakeFailed,  // a handshake failed or timed out
    kTlsNoCloseNotify,    // the client ended the connection without close_notify
    kTlsPlainHttp,        // plain HTTP arrived on the TLS port
    kTlsProtocolError,    // a TLS error after the handshake
    kTlsKtls,             // a handshake completed whose records the kernel carries
    kTlsEventCount,
};

struct SocketTransport {
    PyObject_HEAD Source source;
    const ReactorState *st;  // the state of `module`
    PyObject *module;        // strong, dropped on dealloc only (see ReactorState)
    Reactor *reactor;        // strong
    PyObject *protocol;      // strong; NULL once lost
    Server *server;          // strong; the server that accepted it, or NULL
    PyObject *sock;          // strong; socket object made for get_extra_info, or NULL
    PyObject *lost_exc;      // strong; what connection_lost gets (NULL = None)
    PyObject *waiter;        // strong; create_connection's future while connecting
    PyObject *factory;       // strong; create_connection's protocol factory while connecting
    std::vector<reactor::Address> *targets;  // addresses left to try while connecting
    const TransportReports *reports;         // set by its maker, before its first event
    SocketTransport *prev;                   // reactor's list of live transports
    SocketTransport *next;
    TlsState *tls;            // owned; NULL for plain TCP
    SpliceRelay *relay_from;  // the kernel relay reading this socket, or NULL
    SpliceRelay *relay_to;    // the kernel relay writing this socket, or NULL
    reactor::WriteQueue out;  // bytes to send (plaintext when `tls`)
    reactor::Address peer;
    Py_ssize_t high;
    Py_ssize_t low;
    Py_ssize_t conn_lost;  // as asyncio counts it: writes after the loss are dropped
    int state;
    int buffered;  // protocol is a BufferedProtocol
    int made;      // connection_made was called
    int closing;
    int reading_paused;
    int read_ready;       // readable data or end of stream not read yet
    int read_eof;         // end of stream read; nothing more to read
    int hangup;           // the peer's FIN or reset was signalled: read to the end
    int eof_written;      // write_eof was called
    int protocol_paused;  // pause_writing was called without resume_writing
    int deferred;         // in the reactor's deferred queue (holding a reference)
    int lost_pending;     // connection_lost is due
    int linked;           // in the reactor's list
};

struct Server {
    PyObject_HEAD const ReactorState *st;  // the state of `module`
    PyObject *module;                      // strong, dropped on dealloc only (see ReactorState)
    Reactor *reactor;                      // strong
    PyObject *factory;                     // strong
    PyObject *sockets;                     // strong: tuple of the listening socket objects
    PyObject *waiters;                     // strong: list of wait_closed futures
    std::vector<Source> *sources;
    PyObject *tls;      // strong: the TlsContext its connections use, or NULL
    PyObject *tls_log;  // strong: called (event, reason) at most once a second, or NULL
    long long tls_counts[kTlsEventCount];
    double tls_logged_at;  // monotonic seconds of the last tls_log call
    Py_ssize_t active;     // live transports accepted by this server
    int closed;
    int deferred;       // a listener of it is deferred (holding a reference)
    int accept_paused;  // accepting stopped for a while (out of descriptors)
    // max_connections: at that many live transports the listeners leave the
    // event core until one is lost (0 = no limit). Servers made with
    // share_limit_with count against the limit of that one (their group's
    // root), whose fields below then hold for the whole group.
    Py_ssize_t max_connections;
    Server *limit_root;                    // strong: the group's root, or NULL (this is one)
    std::vector<Server *> *limit_members;  // a root's members (borrowed), or NULL
    Py_ssize_t limit_active;               // a root's: live transports of the whole group
    long long limit_pauses;                // times accepting stopped at the limit
    int limit_paused;                      // stopped at the limit now
    PyObject *limit_log;                   // strong: called (pauses) at most once a second, or NULL
    double limit_logged_at;                // monotonic seconds of the last limit_log call
};

// The module's state: its types, interned names and imported objects, made
// by the module's exec slot. Every field is a strong reference (the module
// visits them as one array). Reactors, transports and servers keep a pointer
// to it and a reference to the module that they drop only when freed: a
// collection may clear their type's reference to the module first.
struct ReactorState {
    PyTypeObject *reactor_type, *transport_type, *server_type;
    PyObject *get_buffer, *buffer_updated, *data_received, *eof_received;
    PyObject *connection_made, *connection_lost, *pause_writing, *resume_writing;
    PyObject *call_soon, *call_later, *call_exception_handler, *create_future;
    PyObject *set_result, *set_exception, *cancelled, *done, *add_done_callback;
    PyObject *add_reader, *remove_reader;
    PyObject *close, *fileno, *detach;
    PyObject *minus_one;             // -1, get_buffer's size hint
    PyObject *buffered_protocol;     // asyncio.BufferedProtocol
    PyObject *socket_type;           // socket.socket
    PyObject *transport_socket;      // asyncio.trsock.TransportSocket
    PyObject *registry;              // weakref.WeakKeyDictionary: loop -> Reactor
    PyObject *closer_function;       // async def closer(ref): ...
    PyObject *weakref_type;          // weakref.ref
    PyObject *get_running_loop;      // asyncio.events._get_running_loop
    PyTypeObject *tls_context_type;  // TlsContext
    PyObject *ssl_error;             // ssl.SSLError
    PyObject *ssl_eof_error;         // ssl.SSLEOFError
    PyObject *cancel;                // "cancel"

    // The TLS client's.
    PyTypeObject *tls_client_context_type;  // TlsClientContext
    PyObject *ssl_cert_verification_error;  // ssl.SSLCertVerificationError

    // Ticket keys shared with forked processes (ticket_key_store.cpp).
    PyTypeObject *ticket_key_store_type;  // TicketKeyStore
};

// ---- reactor (reactor.cpp) ----
// The reactor of `loop`, made and attached on first use. New reference.
Reactor *reactor_for(PyObject *module, PyObject *loop);
// Has the loop run the reactor soon (deferred work is waiting).
void reactor_schedule(Reactor *r);
// Queues deferred work for a transport or a server's listeners.
void reactor_defer(Reactor *r, Source *source, int *flag, PyObject *owner);
// Calls loop.call_exception_handler with a context; never fails.
void reactor_report(Reactor *r, const char *message, PyObject *exc, PyObject *transport,
                    PyObject *protocol);
// Registers a live transport (takes a reference) / drops it.
void reactor_link(Reactor *r, SocketTransport *t);
void reactor_unlink(Reactor *r, SocketTransport *t);
extern PyType_Spec reactor_spec;

// ---- transport (transport.cpp) ----
// A transport over `fd` (owned from now on) in the given state.
SocketTransport *transport_new_for(Reactor *r, int fd, int state);
// A connecting transport without a descriptor yet (create_connection).
SocketTransport *transport_new_connecting(Reactor *r);
// Sets the protocol and whether it reads into buffers. 0 or -1.
int transport_set_protocol(SocketTransport *t, PyObject *protocol);
void transport_dispatch(SocketTransport *t, std::uint32_t events);
void transport_run_deferred(SocketTransport *t);
// True for a SocketTransport of any instance of this module.
bool is_socket_transport(PyObject *o);
// Closes the descriptor now (it leaves the epoll set first).
void transport_close_socket(SocketTransport *t);
// Delivers connection_lost now (reactor shutdown).
void transport_deliver_lost(SocketTransport *t);
int transport_write_bytes(SocketTransport *t, const char *data, Py_ssize_t n);
// Sends up to `count` bytes of file `fd` from `offset` with sendfile(2), only
// when nothing is queued before them (the order of the stream), without
// blocking. The count the kernel took (0: queued bytes first, or the socket
// is full; the caller then writes bytes as usual), `count` when the
// transport is lost or failed (the bytes are dropped, as writes after a loss
// are), or -1 with an exception set.
long long transport_send_file(SocketTransport *t, int fd, long long offset, long long count);
PyObject *address_to_python(const reactor::Address &a);
// Whether the peer sent something not read yet: bytes left behind by a
// paused or budgeted read, or an end of stream signalled and not read.
bool transport_input_pending(const SocketTransport *t);
// pause_reading() (paused = 1) or resume_reading() (0).
void transport_set_reading(SocketTransport *t, int paused);
// The peer's host as text into `out` (no NUL): its length, or -1 when there
// is no address or it does not fit in `cap` bytes.
long transport_peer_host(const SocketTransport *t, char *out, unsigned long cap);
extern PyType_Spec transport_spec;

// ---- what both halves share (transport_calls.cpp) ----
// The protocol's callbacks, its flow control and the ways to the loss.
inline PyObject *transport_object(SocketTransport *t) { return reinterpret_cast<PyObject *>(t); }
PyObject *transport_call_protocol(PyObject *protocol, PyObject *name, PyObject *arg);
bool transport_can_read(const SocketTransport *t);
// connection_lost goes out at the reactor's next turn, with `exc`.
void transport_schedule_lost(SocketTransport *t, PyObject *exc);
// Calls connection_made; a failure goes to the exception handler.
void transport_connection_made(SocketTransport *t);
void transport_force_close(SocketTransport *t, PyObject *exc);
// pause_writing()/resume_writing() of the protocol, each once until the
// other; a failure goes to the exception handler.
void transport_pause_protocol(SocketTransport *t);
void transport_resume_protocol(SocketTransport *t);
void transport_pause_protocol_if_full(SocketTransport *t);
void transport_resume_protocol_if_drained(SocketTransport *t);
// An exception is set: reported unless an OSError, then closed with it.
void transport_fatal(SocketTransport *t, const char *message);
// protocol.get_buffer(-1) and a writable view of it (not empty) into `buf`
// and `view`, for a read to fill; false after transport_fatal.
bool transport_lend_buffer(SocketTransport *t, PyObject *protocol, PyObject **buf, Py_buffer *view);
// Delivers `n` bytes: buffer_updated for bytes read into the protocol's
// buffer, data_received for bytes in `area`. False after transport_fatal.
bool transport_deliver(SocketTransport *t, PyObject *protocol, const char *area, size_t n);
// Marks the read side ended and calls protocol.eof_received(); its answer,
// or null after transport_fatal when the call failed.
PyObject *transport_eof_received(SocketTransport *t);

// ---- TLS half of a transport (tls_transport.cpp) ----
// Makes `t` a TLS server connection of `context` (a TlsContext), its
// handshake timed. 0, or -1 with an exception set.
int tls_attach(SocketTransport *t, PyObject *context);
// Makes a connecting `t` a TLS client of `context` (a TlsClientContext)
// verifying `name`, its session kept under `session_key`; its handshake
// starts with tls_start_client once the socket is connected. 0, or -1 with
// an exception set.
int tls_prepare_client(SocketTransport *t, PyObject *context, const std::string &name,
                       const std::string &session_key, double handshake_timeout);
// Sends the ClientHello; the handshake's end goes to reports->tls_connected.
void tls_start_client(SocketTransport *t);
void tls_dispatch(SocketTransport *t, std::uint32_t events);
void tls_run_deferred(SocketTransport *t);
// write() and writelines() of a TLS transport that is open: the pieces are
// encrypted at once as far as the socket takes them, the rest queued.
// 0, or -1 with an exception set.
int tls_write(SocketTransport *t, const iovec *pieces, size_t count);
// close(): close_notify once what is queued is sent, then the peer's awaited.
void tls_close(SocketTransport *t);
// write_eof(): close_notify once what is queued is sent; reading goes on
// until the peer's close_notify (TLS 1.3's half-close; a TLS 1.2 peer
// answers with its own and closes).
void tls_write_eof(SocketTransport *t);
// get_extra_info for the TLS names; NULL without an exception when `name`
// is not one of them.
PyObject *tls_extra_info(SocketTransport *t, const char *name);
// Drops the session and its timer (the transport is lost or freed).
void tls_release(SocketTransport *t);
int tls_traverse(SocketTransport *t, visitproc visit, void *arg);

// ---- kernel relays between two transports (splice_relay.cpp) ----
// What the capsule's splice_begin, splice_to_file and splice_end_now do
// (loop/transport_capi.h; module.cpp checks the objects' type).
int splice_relay_begin(SocketTransport *from, SocketTransport *to, long long count,
                       const struct SpliceReport *report, PyObject *owner);
int splice_relay_to_file(SocketTransport *from, int fd, long long count,
                         const struct SpliceReport *report, PyObject *owner);
void splice_relay_cancel(SocketTransport *from);
// A transport in a relay had events, after its own handling of them.
void splice_on_events(SocketTransport *t, std::uint32_t events);
// A transport in a relay has its deferred turn (its budget ran out, its
// relay began, its reading resumed).
void splice_run_deferred(SocketTransport *t);
// The transport is lost or cleared: its relays end.
void splice_transport_gone(SocketTransport *t);
// Bytes a relay holds for the transport, taken from its source and not yet
// sent (counted in get_write_buffer_size).
long long splice_pending(const SocketTransport *t);
// The reactor's pipes are closed (the reactor is freed).
void splice_free_pipes(Reactor *r);

// ---- TlsContext (tls_context.cpp) ----
// The SSL_CTX of a TlsContext object (type checked by the caller).
struct ssl_ctx_st *tls_context_get(PyObject *context);
bool is_tls_context(const ReactorState *st, PyObject *o);
extern PyType_Spec tls_context_spec;

// ---- TicketKeyStore (ticket_key_store.cpp) ----
namespace tls {
class KeyRing;
}
// The shared ring of a TicketKeyStore object (type checked by the caller),
// and its period.
const tls::KeyRing *ticket_key_store_ring(PyObject *store);
double ticket_key_store_period(PyObject *store);
extern PyType_Spec ticket_key_store_spec;

// ---- server (server.cpp) ----
void server_accept(Server *s, Source *listener);
void server_run_deferred(Server *s);
void server_close(Server *s);
PyObject *reactor_create_server(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames);
PyObject *reactor_create_connection(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames);
extern PyType_Spec server_spec;
