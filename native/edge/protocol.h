// EdgeProtocol: one client connection. Its record, written only by the
// client's own files (edge/) — except for the waiting-queue link and timer,
// which are the table's — and the verbs the origin side and the table use
// to ask something of it. Header only as a room: the verbs are defined in
// the edge/ files named beside them, the type's slots in edge/callbacks.h.
#pragma once
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"
#include "core/step.h"
#include "http/body.h"
#include "http/request_id.h"
#include "http1/proxy_error.h"
#include "loop/receive_offer.h"
#include "loop/transport_link.h"
#include "table/access_log.h"
#include "table/exchange_hooks.h"
#include "table/peers.h"
#include "table/table.h"

// EdgeProtocol.state
enum ClientState : int {
    kClientHead,      // reading a request head
    kClientBody,      // reading a body (`decoder`: its framing says which, its phase where)
    kClientInFlight,  // request handed over (bound or waiting)
    kClientClosed,    // closed or closing; nothing more is read
    kClientTunnel,    // after a 101: bytes go to the origin as they arrive
    kClientProxy,     // reading the PROXY header before the first head
};

// The request in hand, as its reader found it.
struct ClientRequest {
    Py_ssize_t head_start;        // start of the head; of a chunked request, in `body`
    Py_ssize_t head_end;          // CR of the head's final CR LF CR LF (likewise)
    BodyDecoder decoder;          // the body being read (kClientBody), as it stood
                                  // after the last byte consumed
    int close_after;              // close once the current response is complete
    int is_head;                  // current method is exactly HEAD
    int keep_alive;               // persistence decision of the current request
    int http10;                   // the current request is HTTP/1.0
    int idempotent;               // the current method may be sent twice (RFC 9110 9.2.2)
    int retried;                  // the current request was already dispatched again
    Py_ssize_t route_index;       // its route in table->routes; -1 = none (no routes,
                                  // not yet routed, or none matched)
    int upgrade_asked;            // it asks for a tunnelled upgrade
    std::uint32_t upgrade_offer;  // its listed protocols (table upgrade_protocols), else 0
    // Another origin (edge/next_origin.cpp): where the origin's authority is
    // in `out` (-1: the head carries the client's host), the hash policy's
    // key of the request, and the origins it left, `moves` of them.
    Py_ssize_t authority_at;
    std::uint64_t key;
    int moves;
    Py_ssize_t left[kMaxNextOriginTries];
};

// A client's place in the waiting queue of its entry.
struct EdgeProtocol;

struct ClientQueueLink {
    EdgeProtocol *next;  // borrowed; the next client waiting
    PyObject *timer;     // strong; call_later handle while waiting
    Py_ssize_t held;     // bytes counted against waiting_memory while waiting
};

// What the request body holds: memory against the table's budget, and a
// file for a body too large for memory.
struct BodyClaim {
    Py_ssize_t reserved;    // body memory held; while waiting, the claim waited for
    EdgeProtocol *next;     // borrowed; the table's memory queue
    int waiting;            // 1 = in the memory queue, reading paused
    double since;           // now_seconds() when the wait began
    PyMethodDef *on_admit;  // static: what the loop calls once it is admitted (the reader's)
    int spool_fd;           // the body's unlinked file; -1 = none; closed when the exchange ends
    Py_ssize_t spool_len;   // body bytes in it
    int spool_spliced;      // the rest of the body goes to it in a kernel relay
                            // (edge/spool_splice.cpp)
};

// A lingering close after an error answer.
struct ClientLinger {
    int active;       // closing after an error answer: reads are discarded
    PyObject *timer;  // strong or NULL: call_later handle while lingering
    double since;     // now_seconds() when the lingering close began
    double read_at;   // now_seconds() of the last discarded read
};

// The exchange under way, for the table's metrics and access log.
// What a client keeps of its exchanges only for request ids
// (request_id_header) and the access log's chosen fields: made with the
// client when its table wants either (edge_new), so that a connection of a
// table that wants neither carries none of it.
struct ExchangeTexts {
    char request_id[kRequestIdMax];  // the id (request_id_header)
    Py_ssize_t request_id_len;       // 0 = none chosen yet
    LogTexts log;                    // what the log's fields ask for (edge/log_texts.cpp)
};

struct ClientExchange {
    int open;               // a head has begun and the exchange is not yet noted
    unsigned status;        // final status sent to the client; 0 = none yet
    double began;           // now_seconds() when the head began
    Py_ssize_t sent;        // response bytes written to the client
    Py_ssize_t received;    // request body bytes (a length body: its length)
    Py_ssize_t origin;      // entry chosen; -1 = none
    Py_ssize_t method_len;  // method and target in `request` (access log on only)
    Py_ssize_t target_len;
    char request[kRequestTextCapacity];
    char client[kClientAddrCapacity];  // the client read behind a trusted proxy
    Py_ssize_t client_len;             // 0 = the peer
    ExchangeTexts *texts;              // owned; null when the table wants none of it
};

struct EdgeProtocol {
    PyObject_HEAD UpstreamTable *table;  // strong
    TransportLink link;
    ByteBuffer in;          // bytes from the client
    ByteBuffer out;         // rewritten request (head + body) or an error response
    ByteBuffer body;        // a chunked request: its head, then the de-chunked body
    ReceiveOffer offer;     // what of `in` is lent to asyncio
    Py_ssize_t scan_from;   // where the head terminator search resumes
    ClientRequest request;  // the request in hand (edge/request_reader.cpp)
    int state;              // ClientState
    int writing_paused;     // the client transport asked us to pause writing
    int h2_stream;          // the transport is a stream of an HTTP/2 connection (h2/stream.h)
    OriginPeer origin;      // the bound origin connection (strong)
    // The table's bookkeeping, written only by its binding (exchange/binding.cpp):
    ClientQueueLink queue;                  // its place in its entry's waiting queue
    Py_ssize_t upstream_index;              // chosen entry; -1 = none
    char client_addr[kClientAddrCapacity];  // peer host text, not NUL-terminated
    Py_ssize_t client_addr_len;             // 0 = no address
    // What the settings off by default (time-outs, lingering close) keep:
    double head_since;              // now_seconds() when the current head, or the idle
                                    // wait before it, began (time-outs on only)
    double received_at;             // now_seconds() of the last receive (time-outs on only)
    ClientLinger linger;            // a lingering close (edge/linger.cpp)
    double write_blocked_at;        // last progress of a write-blocked transport (send_timeout)
    Py_ssize_t write_pending_seen;  // its write buffer size at the last sweep; -1 = not seen
    BodyClaim claim;   // the body's memory and file (edge/body_budget.cpp, edge/body_spool.cpp)
    ClientExchange x;  // the exchange under way (edge/exchange.cpp)
};

// The record behind an EdgeProtocol object (a callback's self, a peer's obj).
inline EdgeProtocol *as_edge(PyObject *obj) { return reinterpret_cast<EdgeProtocol *>(obj); }
inline const EdgeProtocol *as_edge(const PyObject *obj) {
    return reinterpret_cast<const EdgeProtocol *>(obj);
}

// ---- verbs for the origin side and the table ------------------------------

// The memory a client holds while its request waits for a connection: its
// record, the request it queued with (`out`, and `body` of a chunked one)
// and what it received. A receive buffer is counted by its bytes, not its
// capacity: its pages that were never written cost nothing.
inline Py_ssize_t client_held_bytes(const EdgeProtocol *client) {
    return static_cast<Py_ssize_t>(sizeof(EdgeProtocol)) + client->out.cap + client->body.cap +
           client->in.len;
}

// How a client's connection goes on once its exchange ends (client_finish).
enum class ClientClose {
    kOpen,      // it stays open: the exchange is noted only (a response done on
                // a connection that persists, or an answer that could not be written)
    kClose,     // transport closed
    kAnswered,  // after an answer that closes (the proxy's own, or a response
                // with close): lingering when the table's `linger` is set
                // (edge/linger.h), else closed
    kReset,     // a response cut off after its head: reset, counted in
                // responses_aborted when the transport was still open
    kCutOff,    // the send time-out: out of the queue, the origin connection
                // dropped, the transport aborted even if already closing
    kQuiet,     // the table closes: only the transport; the state follows
                // with connection_lost
    kLost,      // connection_lost: the transport is gone; out of the queue and
                // the memory budget, the bound origin connection dropped
};

// How a client's exchange ends.
struct ClientFinish {
    // Noted with the table (counters, access log) as this, once; nullopt
    // leaves an open exchange to be noted when the connection is lost.
    std::optional<Ending> ending = std::nullopt;
    ProxyError error = ProxyError::kNone;  // the proxy-status error, or kNone
    ClientClose close = ClientClose::kClose;
    // The proxy's own answer (send_error), written after the note and before
    // the close; the exchange is then noted as answered by the proxy.
    const ByteBuffer *answer = nullptr;
};

// The one way a client's exchange ends and its connection is closed: with an
// ending, the exchange noted (the status is x.status; a no-op when none is
// open) and the body's file let go; kClientClosed (but for kOpen and
// kQuiet); then `how.close`. `now` is the exchange's end (read with an
// ending only). 0, or -1 with an exception set (writing the answer, or a
// lingering close that failed: the client is then closed).
int client_finish(EdgeProtocol *client, const ClientFinish &how, double now = 0.0);

// The client's response goes to its transport as it is, counted in x.sent
// (the sink of its ClientPeer, table/peers.h).
inline ByteSink client_sink(EdgeProtocol *client) { return {&client->link, &client->x.sent}; }

// Response bytes for the client. 0, or -1 with the transport's error set.
inline int client_send(EdgeProtocol *client, const char *bytes, Py_ssize_t n) {
    return sink_write(client_sink(client), bytes, n);
}

// The final status of the response the origin side relays.
inline void client_note_status(EdgeProtocol *client, unsigned status) {
    if (status >= 200) {
        client->x.status = status;
    }
}

// ---- the exchange record (edge/exchange.cpp) --------------------------------

// A request head begins at `now`: a new exchange is opened.
void client_exchange_begin(EdgeProtocol *client, double now);

// The tunnel of this client ends (upstream/finish.cpp): its exchange, status
// 101, counts the bytes the client sent through it (`bytes_up`) as its
// request's; the bytes relayed to it went through client_send already.
inline void client_note_tunnel_bytes(EdgeProtocol *client, Py_ssize_t bytes_up) {
    client->x.received = bytes_up;
}

// The response will close the connection (the origin's head said so, or the
// origin's close ends the body).
inline void client_close_after(EdgeProtocol *client) { client->request.close_after = 1; }

// The answer has begun: the copy of the request kept for a retry goes, and
// with it the body memory it held (edge/body_budget.cpp).
void client_answer_begun(EdgeProtocol *client);

// The binding has sent the request: its bytes go, unless kept for a retry.
void client_request_sent(EdgeProtocol *client, bool keep_for_retry);

// The binding pairs the client with an origin connection (the peer takes a
// strong reference), or lets it go (client_unbind).
inline void client_bind(EdgeProtocol *client, const OriginPeerOps *ops, PyObject *origin) {
    PyObject *old = client->origin.obj;
    client->origin = {ops, Py_NewRef(origin)};
    Py_XDECREF(old);
}
inline void client_unbind(EdgeProtocol *client) {
    PyObject *old = client->origin.obj;
    client->origin = {};
    Py_XDECREF(old);
}

// What an origin connection asks of an EdgeProtocol it serves
// (edge/client_peer.cpp); the binding puts it in the connection's ClientPeer.
extern const ClientPeerOps kEdgeClientOps;

// Out of the waiting queue of its entry (no-op if not queued).
inline void client_leave_queue(EdgeProtocol *client) {
    if (client->table != nullptr) {
        client->table->hooks->unqueue(client);
    }
}

// The response is complete and the origin connection released: the client
// is closed if it asked to be, else it reads again and a pipelined request
// already received is served (`now` starts its idle time). 0, or -1 with an
// exception set.
int client_response_done(EdgeProtocol *client, double now);

// The origin side failed: before the response head the client gets the
// error response `status` with `error` (errors reported as unraisable
// against `report`); after it, the response is cut off (kReset).
void client_fail(EdgeProtocol *client, bool head_sent, unsigned status, ProxyError error,
                 PyObject *report);

// Whether the request in flight may be dispatched once more after its
// origin connection dropped it unanswered (RFC 9110 section 9.2.2).
inline bool client_may_retry(const EdgeProtocol *client) {
    return client->request.idempotent && !client->request.retried &&
           client->state == kClientInFlight;
}

// Dispatches the request in flight once more (only once).
// kGo bound or queued, kStop refused, kError.
Step client_retry(EdgeProtocol *client);

// Whether the request in flight may go to another origin after its own
// failed it with nothing of an answer relayed (next_origin_tries): an
// idempotent request that asks for no upgrade, with a try left. Its bytes
// are still held whole: such a request keeps them until a response head is
// relayed (client_request_sent), and a body is always read whole before
// dispatch.
inline bool client_may_move(const EdgeProtocol *client) {
    const UpstreamTable *t = client->table;
    return t != nullptr && !t->closed &&
           client->request.moves < t->settings.exchange.next_origin_tries &&
           client->request.idempotent && !client->request.upgrade_asked &&
           client->state == kClientInFlight;
}

// Sends the request in flight, bound to no origin connection and in no
// queue, to another healthy origin of its route, chosen by the table's
// policy among those it has not failed at (edge/next_origin.cpp), and tells
// the host (on_next_origin). Without one it is answered `status` with
// `error`, as it would have been. kGo bound or queued there, kStop answered
// (or refused by the other origin's full queue), kError.
Step client_next_origin(EdgeProtocol *client, unsigned status, ProxyError error);

// Out of the waiting queue and answered with `status` and `error` (queue
// time-out, an origin that will not come back). 0, or -1 with an exception set.
int client_turn_away(EdgeProtocol *client, unsigned status, ProxyError error);

// The sweep's look at a client (table/sweep.cpp), in two steps. During its
// walk: whether a time-out of the client may have passed at `now`, or its
// write progress is to be looked at (no interpreter code runs).
bool client_expiring(const EdgeProtocol *client, double now);

// After the walk: a write-blocked client's progress is noted (fewer unsent
// bytes in its transport than at the last look), then the client judges its
// time-outs again and acts: 408 for a head or body not complete in time,
// 503 for a body that waited too long for memory, a silent close for an
// idle client (or one idle past a drain's grace), a cut-off for one that
// took nothing of its response within the send time-out. Errors are
// reported as unraisable.
void client_expire(EdgeProtocol *client, double now);

// The origin answered the upgrade with 101 (upstream/tunnel.cpp): the client
// is a tunnel end from now on; its reading resumes when `read` (else the
// origin's write flow control resumes it later), and bytes it sent early
// go to the origin at once. 0, or -1 with an exception set.
int client_tunnel_begin(EdgeProtocol *client, bool read);

// The tunnel's flow control: reading stops (1) while the origin's transport
// cannot take more, and resumes (0). 0, or -1 with an exception set.
inline int client_set_reading(EdgeProtocol *client, int paused) {
    return link_set_reading(&client->link, paused);
}

// The tunnel passes the origin's end of stream on: the client's sending side
// is shut (write_eof). False when its transport cannot half-close.
bool client_write_eof(EdgeProtocol *client);

// A client waiting for its next head gives its send and body storage back
// (at the sweep's idle pass, once it has idled a full period: a busy client
// keeps its storage from one exchange to the next). An idle keep-alive client
// then costs little more than its transport. Whether anything was freed.
inline bool client_idle_release(EdgeProtocol *client) {
    if (client->state != kClientHead || (client->out.cap == 0 && client->body.cap == 0)) {
        return false;
    }
    buffer_free(&client->out);
    buffer_free(&client->body);
    return true;
}
