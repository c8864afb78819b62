// H2Protocol: one HTTP/2 client connection. Its record, written only by
// h2/connection.cpp, and the verbs its streams (h2/stream.h) use. Frames
// are nghttp2's (h2_core/session.h); each stream's request is served by an
// EdgeProtocol of its own over the stream (h2/stream.h), so it meets the
// reader, limits, head writer, pools and access log of every request.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "core/byte_buffer.h"
#include "loop/receive_offer.h"
#include "loop/transport_link.h"
#include "table/table.h"

namespace h2 {
class Session;
}

struct H2Protocol {
    PyObject_HEAD UpstreamTable *table;  // strong
    TransportLink link;
    ByteBuffer in;         // bytes from the client, handed to the session at once
    ReceiveOffer offer;    // what of `in` is lent to asyncio
    Py_ssize_t scan_from;  // the receive offer's; unused here
    h2::Session *session;  // owned; null before connection_made and after its loss
    std::string *out;      // owned: frames collected and not yet written
    PyObject *streams;     // strong dict: stream id -> H2Stream
    PyObject *due;         // strong list: streams given request bytes in this read
    PyObject *peername;    // strong or NULL: the transport's, for each stream's log
    PyObject *call_soon;   // strong: the table's loop's call_soon
    int alpn;              // a TLS listener's: HTTP/1.1 unless ALPN chose "h2"
    int proxy_pending;     // a proxy-protocol listener's, until its PROXY header is read
    double opened_at;      // now_seconds() at connection_made (the PROXY header's time)
    int receiving;         // inside the session's receive: frames go at its end
    int flush_due;         // a flush is scheduled
    int writing_paused;    // the transport asked us to stop writing
    int drained;           // GOAWAY sent for a drain or an idle time-out
    int lingering;         // the session is over and its sending side shut: reads are
                           // dropped until the peer closes or the linger timer fires
    double idle_since;     // now_seconds() since when no stream is open
};

inline H2Protocol *as_h2(PyObject *obj) { return reinterpret_cast<H2Protocol *>(obj); }

// Frames the session has ready go to the transport soon (once per loop
// turn, or at the end of the receive under way). 0, or -1 with an
// exception set.
int h2_schedule_flush(H2Protocol *conn);

// Frames the session has ready go to the transport now, unless a receive is
// under way (they go at its end). For the end of a response: its client
// waits for nothing more. 0, or -1 with an exception set.
int h2_flush_now(H2Protocol *conn);

// A stream took request bytes during the read under way: they go to it once
// the read is done (h2_stream_read_done). 0, or -1 with an exception set.
int h2_note_due(H2Protocol *conn, PyObject *stream);

// Whether a read is under way (the session's events run inside it).
inline bool h2_reading(const H2Protocol *conn) { return conn->receiving != 0; }

// Calls `callable(arg)` soon through the table's loop. 0, or -1 with an
// exception set.
int h2_call_soon(H2Protocol *conn, PyObject *callable, PyObject *arg);

// The connection's session, for its streams; null once the connection is lost.
h2::Session *h2_session(H2Protocol *conn);

// The sweep's look at a connection (exchange/sweep.cpp), in two steps as
// for a client: during its walk, whether the connection idles past the
// table's idle time-out or has a drain to be told of (no interpreter code
// runs); after it, the act: GOAWAY, and the close once its streams are done.
bool h2_expiring(const H2Protocol *conn, double now);
void h2_expire(H2Protocol *conn, double now);

// No stream is open (the sweep gives an idle connection's receive pages back).
bool h2_idle(const H2Protocol *conn);

// The table closes: GOAWAY and the transport closed (each stream's
// EdgeProtocol is closed by the table itself).
void h2_table_closing(H2Protocol *conn);

// The H2Protocol type (module/module.cpp registers it).
extern PyType_Spec h2_protocol_spec;
