// The object records of the three classes. Field order and meaning are part
// of the module's design; every subsystem reads and writes them by name.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "core/byte_buffer.h"
#include "core/transport_link.h"
#include "table/upstream_entry.h"

static_assert(std::is_same_v<ssize, Py_ssize_t>, "core sizes must be Py_ssize_t");

struct UpstreamTable;

// EdgeProtocol.state
enum ClientState : int {
    kClientHead = 0,          // reading a request head
    kClientLengthBody = 1,    // copying a body of known length
    kClientChunkSize = 2,     // reading a chunk-size line
    kClientChunkData = 3,     // copying chunk data
    kClientChunkEnd = 4,      // expecting CR LF after chunk data
    kClientTrailers = 5,      // reading the trailer section
    kClientInFlight = 6,      // request handed over (bound or waiting)
    kClientClosed = 7,        // closed or closing; nothing more is read
};

// UpstreamConnection.state
enum UpstreamState : int {
    kUpstreamIdle = 0,        // idle or unbound
    kUpstreamAwaitHead = 1,   // request sent, awaiting the response head
    kUpstreamLengthBody = 2,  // relaying a body of known length
    kUpstreamChunkSize = 3,   // reading a chunk-size line
    kUpstreamChunkData = 4,   // relaying chunk data
    kUpstreamChunkEnd = 5,    // expecting CR LF after chunk data
    kUpstreamTrailers = 6,    // relaying the trailer section
    kUpstreamUntilClose = 7,  // relaying a body that ends when the origin closes
    kUpstreamComplete = 8,    // response complete, exchange to be finished
};

constexpr Py_ssize_t kClientAddrCapacity = 64;

struct UpstreamConnection;

struct EdgeProtocol {
    PyObject_HEAD
    UpstreamTable *table;           // strong
    TransportLink link;
    ByteBuffer in;                  // bytes from the client
    ByteBuffer out;                 // rewritten request (head + body) or an error response
    ByteBuffer body;                // de-chunked request body
    Py_ssize_t offer_start;         // receive offer lent to asyncio
    Py_ssize_t offer_len;           // 0 = no offer
    int offer_exports;              // live buffer exports
    Py_ssize_t scan_from;           // where the head terminator search resumes
    Py_ssize_t head_start;          // retained head of a chunked request
    Py_ssize_t head_end;            // CR of the head's final CR LF CR LF
    Py_ssize_t remaining;           // body bytes still to copy
    Py_ssize_t chunk_count;
    Py_ssize_t trailer_bytes;
    Py_ssize_t trailer_count;
    int state;                      // ClientState
    int close_after;                // close once the current response is complete
    int is_head;                    // current method is exactly HEAD
    int keep_alive;                 // persistence decision of the current request
    int reading_paused;             // pause_reading() in force on the client transport
    int writing_paused;             // the client transport asked us to pause writing
    UpstreamConnection *upstream;   // strong; the bound origin connection
    EdgeProtocol *next_waiting;     // borrowed; queue link
    PyObject *queue_timer;          // strong; call_later handle while waiting
    Py_ssize_t upstream_index;      // chosen entry; -1 = none
    char client_addr[kClientAddrCapacity];  // peer host text, not NUL-terminated
    Py_ssize_t client_addr_len;     // 0 = no address
    // Beyond the described record:
    int http10;                     // the current request is HTTP/1.0
    Py_ssize_t offer_granted;       // bytes buffer_updated may report (core/receive_offer.h)
    int idempotent;                 // the current method may be sent twice (RFC 9110 9.2.2)
    int retried;                    // the current request was already dispatched again
    double head_since;              // now_seconds() when the current head, or the idle
                                    // wait before it, began (time-outs on only)
    double received_at;             // now_seconds() of the last receive (time-outs on only)
    int lingering;                  // closing after an error answer: reads are discarded
    PyObject *linger_timer;         // strong or NULL: call_later handle while lingering
    double linger_since;            // now_seconds() when the lingering close began
    double linger_read_at;          // now_seconds() of the last discarded read
    double write_blocked_at;        // last progress of a write-blocked transport (send_timeout)
    Py_ssize_t write_pending_seen;  // its write buffer size at the last sweep; -1 = not seen
};

struct UpstreamConnection {
    PyObject_HEAD
    UpstreamTable *table;           // strong
    Py_ssize_t index;               // entry index
    TransportLink link;
    ByteBuffer in;                  // bytes from the origin
    ByteBuffer out;                 // scratch for the rewritten response head
    Py_ssize_t offer_start;
    Py_ssize_t offer_len;
    int offer_exports;
    Py_ssize_t scan_from;           // where the response head search resumes
    Py_ssize_t remaining;           // body bytes still to relay (body or chunk)
    Py_ssize_t chunk_count;
    Py_ssize_t trailer_bytes;
    Py_ssize_t trailer_count;
    int state;                      // UpstreamState
    int close_after;                // not reused after this response
    int chunked;                    // response relayed with chunked framing
    int interim_count;              // 1xx heads for the current request
    int reading_paused;             // pause_reading() in force on the origin transport
    double started_at;              // now_seconds() when the request was handed over
    EdgeProtocol *client;           // strong; the client being served
    UpstreamConnection *next_idle;  // borrowed; idle list link
    int in_idle;                    // on the entry's idle list
    int busy;                       // counted in the entry's inflight
    // Beyond the described record:
    int request_is_head;            // the bound request was HEAD (kept if the client leaves)
    int request_http10;             // the bound request was HTTP/1.0
    Py_ssize_t offer_granted;       // bytes buffer_updated may report (core/receive_offer.h)
    double active_at;               // now_seconds() of the last receive or of joining the
                                    // idle list (time-outs on only)
    Py_ssize_t responses;           // responses completed on this connection (read-only
                                    // attribute `responses`)
};

struct UpstreamTable {
    PyObject_HEAD
    Selector sel;                   // entries, count, rr_cursor, policy, eject_*
    Py_ssize_t max_body;
    Py_ssize_t max_waiting;
    double queue_timeout;
    PyObject *call_later;           // strong or NULL: the loop's bound call_later
    PyObject *via;                  // strong bytes
    PyObject *scheme;               // strong bytes
    PyObject *on_lost;              // strong; callable or None
    PyObject *connections;          // strong set of live protocol objects
    int closed;
    // Beyond the described record: production settings, all off by default.
    double header_timeout;          // seconds; 0.0 = off (as for every time-out below)
    double body_timeout;
    double idle_timeout;
    double response_timeout;
    double upstream_idle_timeout;
    double sweep_period;            // seconds between sweeps; 0.0 = no time-out is set
    PyObject *sweep_timer;          // strong or NULL: call_later handle of the next sweep
    int retry_idempotent;           // re-dispatch an idempotent request once on a stale origin
    int expect_continue;            // answer Expect: 100-continue, refuse other expectations
    double linger;                  // seconds a lingering close may last; 0.0 = off
    double linger_pause;            // longest wait for the next read while lingering
    Py_ssize_t lingering_closes;    // counters(): lingering closes begun
    Py_ssize_t response_chunk_limit;  // non-empty chunks per relayed response; 0 = no limit
    // Event counters, reported by counters().
    Py_ssize_t clients_lost_while_bound;  // origin connections dropped for a lost client
    Py_ssize_t responses_aborted;   // client connections reset after a cut-off response
    double send_timeout;            // seconds a client may take nothing of its response; 0 = off
    int draining;                   // drain(): responses close their clients
    double drain_grace;             // drain(): seconds a keep-alive client may stay idle
    double drain_since;             // now_seconds() of the first drain()
    PyObject *on_wait;              // strong; callable or None: told when a client queues
};

// True when some time-out is set: only then are time stamps taken.
inline bool table_times(const UpstreamTable *table) { return table->sweep_period > 0.0; }

inline UpstreamEntry *table_entry(UpstreamTable *table, Py_ssize_t index) {
    return &table->sel.entries[index];
}

// Type objects, set once at module initialisation (module/module.cpp).
extern PyTypeObject *upstream_table_type;
extern PyTypeObject *upstream_connection_type;
