// UpstreamConnection: one pre-warmed connection to an origin. Its record,
// written only by the origin's own files (upstream/) — except for the idle
// list links, which are the table's — and the verbs the client and the
// table use to ask something of it.
#pragma once
#include <cstdint>

#include "core/byte_buffer.h"
#include "http/body.h"
#include "http1/proxy_error.h"
#include "http1/response_head.h"
#include "loop/receive_offer.h"
#include "loop/transport_link.h"
#include "table/peers.h"
#include "table/table.h"

// UpstreamConnection.state
enum UpstreamState : int {
    kUpstreamIdle,       // idle or unbound
    kUpstreamAwaitHead,  // request sent, awaiting the response head
    kUpstreamBody,       // relaying a body (`decoder`: its framing says which, its
                         // phase where; kUntilClose ends when the origin closes)
    kUpstreamComplete,   // response complete, exchange to be finished
    kUpstreamTunnel,     // after a 101: bytes go to the client as they arrive
};

struct UpstreamConnection;

// The connection's place in its entry's pool.
struct OriginPoolLink {
    UpstreamConnection *next;  // borrowed; idle list link
    int idle;                  // on the entry's idle list
    int busy;                  // counted in the entry's inflight
    int left;                  // a tunnel that left its pool (max_tunnels): no longer
                               // counted in its entry; its loss already reported
};

// A tunnel after a 101: the pair stays bound.
struct OriginTunnel {
    int eof_up;              // the client's end of stream passed to the origin
    int eof_down;            // the origin's end of stream passed to the client
    double since;            // now_seconds() when the 101 went out
    double active_at;        // now_seconds() of the last byte either way (time-outs on)
    Py_ssize_t bytes_up;     // client to origin
    Py_ssize_t bytes_down;   // origin to client
    double client_ended_at;  // now_seconds() of the client's end of stream passed on
                             // (tunnel_close_grace on)
};

// A request body sent from the client's file (upstream/body_send.cpp).
struct FileBodySend {
    Py_ssize_t sent;  // bytes of the file sent so far
    Py_ssize_t left;  // bytes still to send; > 0 at the response's end
                      // means the connection cannot be reused
};

struct UpstreamConnection {
    PyObject_HEAD UpstreamTable *table;  // strong
    Py_ssize_t index;                    // entry index
    TransportLink link;
    ByteBuffer in;         // bytes from the origin
    ByteBuffer out;        // scratch for the rewritten response head
    ReceiveOffer offer;    // what of `in` is lent to asyncio
    Py_ssize_t scan_from;  // where the response head search resumes
    BodyDecoder decoder;   // the body being relayed (kUpstreamBody), as it stood
                           // after the last byte relayed
    int state;             // UpstreamState
    int close_after;       // not reused after this response
    int chunked;           // response relayed with chunked framing
    int interim_count;     // 1xx heads for the current request
    double started_at;     // now_seconds() when the request was handed over
    ClientPeer client;     // the client being served (strong)
    // The table's bookkeeping, written only by its binding (exchange/binding.cpp):
    OriginPoolLink pool;
    // The bound request's traits its response needs, and what the settings
    // off by default (time-outs, upgrades, tunnels, body files) keep:
    BoundTraits request;
    double active_at;        // now_seconds() of the last receive or of joining the
                             // idle list (time-outs on only)
    Py_ssize_t responses;    // responses completed on this connection (read-only
                             // attribute `responses`)
    int writing_paused;      // the origin transport asked us to pause writing
    int closed_by_proxy;     // the proxy ended it (origin_finish; read-only attribute)
    OriginTunnel tunnel;     // a tunnel after a 101 (upstream/tunnel.cpp)
    FileBodySend file_body;  // a request body sent from the client's file
    // The access log's connect_time field (on only):
    double created_at;       // now_seconds() when the connection object was made
    double connect_seconds;  // created_at to connection_made: TCP and TLS
    // Kernel relays running (upstream/splice_body.cpp, upstream/splice_tunnel.cpp):
    int spliced_down;  // origin to client: a body's rest, or a tunnel's way down
    int spliced_up;    // client to origin: a tunnel's way up
};

// ---- the type's slots and callbacks (upstream/connection.cpp) -------------

PyObject *upstream_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void upstream_dealloc(PyObject *self);
int upstream_traverse(PyObject *self, visitproc visit, void *arg);
int upstream_clear(PyObject *self);
PyObject *upstream_connection_made(PyObject *self, PyObject *transport);
PyObject *upstream_connection_lost(PyObject *self, PyObject *exc);
PyObject *upstream_data_received(PyObject *self, PyObject *data);
PyObject *upstream_get_buffer(PyObject *self, PyObject *hint);
PyObject *upstream_buffer_updated(PyObject *self, PyObject *count);
int upstream_bf_getbuffer(PyObject *self, Py_buffer *view, int flags);
void upstream_bf_releasebuffer(PyObject *self, Py_buffer *view);
// pause_writing()/resume_writing() of UpstreamConnection: noted; a tunnel
// stops reading its client meanwhile (upstream/tunnel.cpp).
PyObject *upstream_pause_writing(PyObject *self, PyObject *unused);
PyObject *upstream_resume_writing(PyObject *self, PyObject *unused);
// eof_received(): outside a tunnel False, so the transport closes itself; in
// a tunnel the end of stream is passed on to the client.
PyObject *upstream_eof_received(PyObject *self, PyObject *unused);

// ---- verbs for the client and the table -----------------------------------

// The binding has put client C in `client` and hands the connection C's
// request (exchange/binding.cpp): the exchange starts (kUpstreamAwaitHead,
// time stamp, the request's traits kept), reading is paused if C is already
// write-blocked, and the request bytes are written. A failure of the pause
// or the write returns -1 with the exception set, after the exchange has
// started; the remaining step still runs when `report` is given, the
// failures then reported as unraisable against it and 0 returned.
int origin_begin(UpstreamConnection *conn, const BoundRequest &request, PyObject *report);

// What a client asks of the origin connection bound to it
// (upstream/origin_peer.cpp); the binding puts it in the client's OriginPeer.
extern const OriginPeerOps kUpstreamOriginOps;

// Sends what the transport takes now of the bound client's body file, from
// body_sent on, until it is all sent or the transport asks to pause writing
// (resume_writing calls it again). A file that cannot be read ends the
// connection (its loss answers the client). Never fails.
void origin_send_body(UpstreamConnection *conn);

// The end of an exchange for the binding: reading resumed if it was paused
// (a failure reported as unraisable), kUpstreamIdle. The binding lets the
// client go.
void origin_end(UpstreamConnection *conn);

// Pauses (1) or resumes (0) reading for a client's write flow control; the
// response time-out restarts on resume. 0, or -1 with an exception set.
int origin_set_reading(UpstreamConnection *conn, int paused);

// Why an origin connection's exchange, or the connection itself, ends
// (origin_finish). Each cause says whose doing the end is: the host's pool
// reads it (`closed_by_proxy`), since a connection the proxy ends for a
// reason of its own (idle, its client gone, a time-out, the origin held out,
// a tunnel) says nothing about an origin that drops its connections.
enum class OriginEnd {
    kComplete,       // the response is complete: the connection is reused, or
                     // closed when it may not be (the origin's close, stray
                     // bytes, a body still unsent, the origin held out)
    kRetired,        // idle, taken out of service (its idle time-out, its entry held)
    kUnsolicited,    // idle, and its origin sent bytes nobody asked for
    kTimedOut,       // the response time-out: 504 while the head is awaited (a
                     // failure of the entry), a cut-off response after
    kProtocolError,  // the origin broke its head (502, a failure of the entry) or
                     // its body (the client cut off)
    kTunnelRefused,  // a 101 past max_tunnels: the client gets 503
    kClientLost,     // the bound client went away or was cut off
    kTunnelEnd,      // the tunnel ends (both sides ended, one side lost or unable
                     // to half-close, the grace after the client's end passed)
    kTunnelIdle,     // the tunnel time-out: its exchange ends timed_out
    kOriginClosed,   // connection_lost mid-exchange: a body that ends with the
                     // close completes; else the request is retried or the client
                     // gets 502 (a failure of the entry)
    kTableClosing,   // the table closes: only the transport; the rest follows
                     // through connection_lost
};

// The one way an origin connection's exchange ends and the connection is
// released, reused or closed (upstream/finish.cpp). Whatever is left of the
// bound client's exchange is ended through client_finish; an idle
// connection taken out of service leaves its idle list, its input dropped,
// and its loss then reports on_lost as usual. A connection that is not
// reused is closed, or aborted while request bytes are still unsent. 0, or
// -1 with an exception set (kComplete only: the client's next request).
int origin_finish(UpstreamConnection *conn, OriginEnd cause);

// The sweep's look at an origin connection (table/sweep.cpp), in two steps.
// During its walk: whether a time-out of the connection may have passed at
// `now` (no interpreter code runs).
bool origin_expiring(const UpstreamConnection *conn, double now);

// After the walk: the connection judges its time-outs again and acts
// (origin_finish): an idle pooled connection unused for too long is
// retired; an origin that did not answer or stalled mid-body in time is
// timed out (kTimedOut); a tunnel silent for too long, or whose client
// ended its side longer ago than the grace, is closed.
void origin_expire(UpstreamConnection *conn, double now);

// ---- a body relayed in the kernel (upstream/splice_body.cpp) ---------------

// With the table's `splice` on, the rest of a Content-Length or
// close-delimited body, once what of it came into `in` has been relayed,
// is handed to a kernel relay from the origin's socket to the client's,
// when both are the reactor's plain transports and the client takes the
// body unchanged. The connection stays in kUpstreamBody; the relay's end
// completes the response as the last byte read would have, or leaves the
// origin's end of stream (a cut-off, the end of a close-delimited body) to
// be met by its transport as without the relay. Nothing when it cannot be
// done. 0, or -1 with an exception set.
int splice_body_begin(UpstreamConnection *conn);

// Ends the kernel relays still running (a body's, a tunnel's two), their
// bytes in flight dropped: the exchange ends another way (origin_finish).
void splice_body_cancel(UpstreamConnection *conn);

// With the table's `splice` on, a tunnel whose two transports are the
// reactor's plain ones relays both ways in the kernel once the bytes that
// came before it was opened have gone their way. Each way's end of stream
// (or failure) is left for its transport to meet, and so reaches the tunnel
// as without the relays. Nothing when it cannot be done. 0, or -1 with an
// exception set.
int splice_tunnel_begin(UpstreamConnection *conn);

// ---- the tunnel after a 101 (upstream/tunnel.cpp) ---------------------------

// The 101 went out to the client: the pair becomes a tunnel. 0, or -1 with
// an exception set.
int tunnel_open(UpstreamConnection *conn);

// Bytes the client sent into the tunnel, for the origin. 0, or -1 with the
// transport's error set.
int origin_tunnel_send(UpstreamConnection *conn, const char *bytes, Py_ssize_t n);

// One side's end of stream: passed on to the other side with write_eof, and
// the tunnel closed once both directions have ended (or at once when the
// other transport cannot half-close).
void origin_tunnel_eof(UpstreamConnection *conn, bool from_client);
