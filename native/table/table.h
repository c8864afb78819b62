// UpstreamTable: the record of the table and the Python-facing methods.
//
// The table is the lowest of the three owners: its record names the two
// protocol records only by pointer (list links of its entries), and the
// client and origin headers build on this one. Its settings are fixed at
// construction (table/settings.h); its state is written by the table's own
// files (table/) and the body files named below; its counters are bumped by
// the other owners only through the table_note_* verbs.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "core/ssize.h"
#include "http/route_match.h"
#include "http1/proxy_error.h"
#include "select/upstream_entry.h"
#include "table/access_log.h"
#include "table/settings.h"

static_assert(std::is_same_v<ssize, Py_ssize_t>, "core sizes must be Py_ssize_t");

struct ExchangeHooks;  // table/exchange_hooks.h

// Events reported by counters(), each bumped by one table_note_* verb.
struct TableCounters {
    Py_ssize_t clients_lost_while_bound;  // origin connections dropped for a lost client
    Py_ssize_t responses_aborted;         // client connections reset after a cut-off response
    Py_ssize_t lingering_closes;          // lingering closes begun
    Py_ssize_t tunnels_opened;
    Py_ssize_t tunnels_closed;
    Py_ssize_t tunnels_refused;         // upgrades refused with 503 at max_tunnels
    Py_ssize_t body_memory_waits;       // clients that waited for body memory
    Py_ssize_t bodies_spooled;          // bodies that went to a file
    Py_ssize_t body_spool_failures;     // bodies refused because the file failed
    Py_ssize_t proxy_protocol_refused;  // connections closed for their PROXY header
    Py_ssize_t next_origin;             // requests sent to another origin (next_origin_tries)
    Py_ssize_t bodies_spliced;          // response bodies relayed in the kernel (splice)
    Py_ssize_t tunnels_spliced;         // tunnels relayed in the kernel both ways
    Py_ssize_t uploads_spliced;         // request bodies received into their file in the kernel
    Py_ssize_t h2_connections;          // HTTP/2 client connections begun
    Py_ssize_t h2_streams;              // HTTP/2 request heads taken
    Py_ssize_t h2_resets_received;      // RST_STREAM frames HTTP/2 clients sent
    Py_ssize_t h2_floods;               // HTTP/2 connections ended for a rate bound
    Py_ssize_t h2_protocol_errors;      // HTTP/2 connections ended for a protocol error
};

// What request bodies hold now (edge/body_budget.cpp, edge/body_spool.cpp).
struct TableBodyState {
    Py_ssize_t memory_used;      // bytes held by bodies against settings.bodies.memory
    EdgeProtocol *memory_first;  // borrowed; the queue of clients waiting for body memory
    EdgeProtocol *memory_last;
    int spool_failing;  // the host was told of a failure; no body spooled since
};

// The time-out sweep (table/sweep.cpp).
struct TableSweep {
    PyObject *timer;  // strong or NULL: call_later handle of the next sweep
};

// drain(): responses close their clients.
struct TableDrain {
    int active;
    double grace;  // seconds a keep-alive client may stay idle
    double since;  // now_seconds() of the first drain()
};

struct UpstreamTable {
    PyObject_HEAD Selector sel;  // entries, count, rr_cursor, policy, eject_*
    TableSettings settings;
    PyObject *call_later;   // strong or NULL: the loop's bound call_later
    PyObject *clock;        // strong or NULL: clock=, the source of now_seconds(clock)
    PyObject *connections;  // strong set of live protocol objects
    // Strong: tells the connections to origins from the clients in
    // `connections`; kept to the end, so a collection finds it still set.
    PyTypeObject *connection_type;
    // Strong, likewise: tells the HTTP/2 connections (h2/connection.h) from
    // the EdgeProtocols, which serve their streams and are in the set too.
    PyTypeObject *h2_type;
    int closed;
    // The binding, queues and sweep as the owners of the connections reach
    // them (exchange/); from the module's state, never null.
    const ExchangeHooks *hooks;
    TableCounters events;
    TableBodyState body_state;
    Py_ssize_t waiting_held;  // bytes the queued clients hold (settings.limits.waiting_memory)
    TableSweep sweep;
    TableDrain drain;
    Route *routes;              // owned array (table/routes.cpp); null = no routes
    Py_ssize_t route_count;     // 0 = every entry serves every request
    char *route_path;           // owned or null: room for a path with its dot-segments
    Py_ssize_t route_path_cap;  //   removed, grown to the longest such (table/routes.cpp)
    ExchangeRecords records;    // metrics() and the access log (table/access_log.h)
};

// The record behind an UpstreamTable object.
inline UpstreamTable *as_table(PyObject *obj) { return reinterpret_cast<UpstreamTable *>(obj); }

// True when some time-out is set: only then are time stamps taken.
inline bool table_times(const UpstreamTable *table) {
    return table->settings.timeouts.sweep_period > 0.0;
}

inline UpstreamEntry *table_entry(UpstreamTable *table, Py_ssize_t index) {
    return &table->sel.entries[index];
}

// The token of the 502 for a request no origin can take: the reason the host
// gave (set_connecting's error) when every origin gave the same one, else
// destination_unavailable.
inline ProxyError table_down_error(UpstreamTable *table) {
    const std::uint8_t first = table->sel.entries[0].down_error;
    for (Py_ssize_t i = 1; i < table->sel.count; i++) {
        if (table->sel.entries[i].down_error != first) {
            return ProxyError::kDestinationUnavailable;
        }
    }
    return first == 0 ? ProxyError::kDestinationUnavailable : static_cast<ProxyError>(first);
}

// The event counters reported by counters(), one verb each.
inline void table_note_lingering_close(UpstreamTable *table) { table->events.lingering_closes++; }
inline void table_note_client_lost_while_bound(UpstreamTable *table) {
    table->events.clients_lost_while_bound++;
}
inline void table_note_response_aborted(UpstreamTable *table) { table->events.responses_aborted++; }
inline void table_note_body_spliced(UpstreamTable *table) { table->events.bodies_spliced++; }
inline void table_note_tunnel_spliced(UpstreamTable *table) { table->events.tunnels_spliced++; }
inline void table_note_upload_spliced(UpstreamTable *table) { table->events.uploads_spliced++; }
inline void table_note_tunnel_opened(UpstreamTable *table) { table->events.tunnels_opened++; }
// Tunnels open now.
inline Py_ssize_t table_tunnels_open(const UpstreamTable *table) {
    return table->events.tunnels_opened - table->events.tunnels_closed;
}
// True when max_tunnels is set and reached: one more upgrade is refused.
inline bool table_tunnels_full(const UpstreamTable *table) {
    const Py_ssize_t most = table->settings.tunnels.max_open;
    return most > 0 && table_tunnels_open(table) >= most;
}
inline void table_note_tunnel_refused(UpstreamTable *table) { table->events.tunnels_refused++; }
inline void table_note_proxy_protocol_refused(UpstreamTable *table) {
    table->events.proxy_protocol_refused++;
}
inline void table_note_h2_connection(UpstreamTable *table) { table->events.h2_connections++; }
// An HTTP/2 connection ends: what its session counted, and whether it ended
// for a rate bound (`flood`) or a protocol error of its client.
inline void table_note_h2_end(UpstreamTable *table, Py_ssize_t streams, Py_ssize_t resets,
                              bool flood, bool protocol_error) {
    table->events.h2_streams += streams;
    table->events.h2_resets_received += resets;
    table->events.h2_floods += flood ? 1 : 0;
    table->events.h2_protocol_errors += protocol_error ? 1 : 0;
}
// The one place a tunnel ends (upstream/tunnel.cpp calls it once per tunnel).
inline void table_note_tunnel_closed(UpstreamTable *table) { table->events.tunnels_closed++; }
inline void table_note_body_memory_wait(UpstreamTable *table) { table->events.body_memory_waits++; }
inline void table_note_next_origin(UpstreamTable *table) { table->events.next_origin++; }
inline void table_note_body_spooled(UpstreamTable *table) { table->events.bodies_spooled++; }
inline void table_note_body_spool_failure(UpstreamTable *table) {
    table->events.body_spool_failures++;
}

// Whether the table keeps the request text of each exchange.
inline bool table_logs(const UpstreamTable *table) { return table->records.log != nullptr; }
// The access log's fields ask the client to keep `what` (LogWants).
inline bool table_log_wants(const UpstreamTable *table, unsigned what) {
    return (table->records.wants & what) != 0;
}

// Counts the exchange and, with the access log on, records it. Never fails.
inline void table_note_exchange(UpstreamTable *table, const ExchangeNote &note) {
    exchange_note(&table->records, table->routes, table->route_count, note);
}

// A request of entry `index` went out to one of its connections.
inline void table_note_dispatch(UpstreamTable *table, Py_ssize_t index) {
    table_entry(table, index)->dispatched++;
}

PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void table_dealloc(PyObject *self);
int table_traverse(PyObject *self, visitproc visit, void *arg);
int table_clear(PyObject *self);
PyObject *table_connections(PyObject *self, PyObject *unused);
PyObject *table_stats(PyObject *self, PyObject *unused);
// Counters of the settings that are off by default; stats() keeps its six.
PyObject *table_counters(PyObject *self, PyObject *unused);
// take_access_log(format=None, /) -> list[tuple] | bytes; metrics() -> dict.
PyObject *table_take_access_log(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *table_metrics(PyObject *self, PyObject *unused);
