// UpstreamTable: the record of the table and the Python-facing methods.
//
// The table is the lowest of the three owners: its record names the two
// protocol records only by pointer (list links of its entries), and the
// client and origin headers build on this one. Its fields are written by the
// table's own files (table/); the counters below are bumped by the other
// owners only through the table_note_* verbs.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "core/ssize.h"
#include "http/route_match.h"
#include "http/upgrade_protocols.h"
#include "table/upstream_entry.h"

static_assert(std::is_same_v<ssize, Py_ssize_t>, "core sizes must be Py_ssize_t");

struct ExchangeCounters;  // table/access_log.cpp
struct ExchangeLog;

struct UpstreamTable {
    PyObject_HEAD Selector sel;  // entries, count, rr_cursor, policy, eject_*
    Py_ssize_t max_body;
    Py_ssize_t max_waiting;
    double queue_timeout;
    PyObject *call_later;   // strong or NULL: the loop's bound call_later
    PyObject *clock;        // strong or NULL: clock=, the source of now_seconds(clock)
    PyObject *via;          // strong bytes
    PyObject *scheme;       // strong bytes
    PyObject *on_lost;      // strong; callable or None
    PyObject *connections;  // strong set of live protocol objects
    // Strong: tells the connections to origins from the clients in
    // `connections`; kept to the end, so a collection finds it still set.
    PyTypeObject *connection_type;
    int closed;
    // Production settings, all off by default, and what they keep.
    double header_timeout;  // seconds; 0.0 = off (as for every time-out below)
    double body_timeout;
    double idle_timeout;
    double response_timeout;
    double upstream_idle_timeout;
    double sweep_period;              // seconds between sweeps; 0.0 = no time-out is set
    PyObject *sweep_timer;            // strong or NULL: call_later handle of the next sweep
    int retry_idempotent;             // re-dispatch an idempotent request once on a stale origin
    int expect_continue;              // answer Expect: 100-continue, refuse other expectations
    double linger;                    // seconds a lingering close may last; 0.0 = off
    double linger_pause;              // longest wait for the next read while lingering
    Py_ssize_t lingering_closes;      // counters(): lingering closes begun
    Py_ssize_t response_chunk_limit;  // non-empty chunks per relayed response; 0 = no limit
    // Event counters, reported by counters().
    Py_ssize_t clients_lost_while_bound;  // origin connections dropped for a lost client
    Py_ssize_t responses_aborted;         // client connections reset after a cut-off response
    double send_timeout;           // seconds a client may take nothing of its response; 0 = off
    int draining;                  // drain(): responses close their clients
    double drain_grace;            // drain(): seconds a keep-alive client may stay idle
    double drain_since;            // now_seconds() of the first drain()
    PyObject *on_wait;             // strong; callable or None: told when a client queues
    Route *routes;                 // owned array (table/routes.cpp); null = no routes
    Py_ssize_t route_count;        // 0 = every entry serves every request
    char *route_path;              // owned or null: room for a path with its dot-segments
    Py_ssize_t route_path_cap;     //   removed, grown to the longest such (table/routes.cpp)
    int upgrade;                   // tunnel protocol upgrades (101) after an upgrade request
    double tunnel_timeout;         // seconds a tunnel may stay silent; 0.0 = off
    Py_ssize_t tunnels_opened;     // counters(): tunnels begun
    Py_ssize_t tunnels_closed;     // counters(): tunnels ended
    Py_ssize_t body_memory;        // bytes request bodies may hold in all; 0 = no budget
    Py_ssize_t body_memory_used;   // bytes held by bodies now (edge/body_budget.cpp)
    Py_ssize_t body_memory_waits;  // counters(): clients that waited for body memory
    EdgeProtocol *memory_first;    // borrowed; clients waiting for body memory
    EdgeProtocol *memory_last;
    ExchangeCounters *counters;  // owned: metrics() (table/access_log.cpp)
    ExchangeLog *exchange_log;   // owned or NULL: the access log batch (access_log=N)
    // Tunnels of their own (max_tunnels): a tunnel's origin connection leaves
    // its pool at the 101, and tunnels count against this limit instead.
    Py_ssize_t max_tunnels;      // 0 = off: a tunnel keeps its pool slot until it ends
    Py_ssize_t tunnels_refused;  // counters(): upgrades refused with 503 at the limit
    double tunnel_close_grace;   // seconds a tunnel lasts after its client's end; 0.0 = off
    UpgradeProtocols *upgrade_protocols;  // owned or NULL: every protocol may be asked for
    // Bodies larger than body_buffer go to unlinked files (edge/body_spool.cpp).
    Py_ssize_t body_buffer;          // bytes; 0 = off: every body is held in memory
    PyObject *body_temp_dir;         // strong bytes (file-system path) with body_buffer set
    PyObject *on_spool_error;        // strong; callable(errno) or None
    Py_ssize_t bodies_spooled;       // counters(): bodies that went to a file
    Py_ssize_t body_spool_failures;  // counters(): bodies refused because the file failed
    int spool_failing;               // the host was told of a failure; no body spooled since
};

// True when some time-out is set: only then are time stamps taken.
inline bool table_times(const UpstreamTable *table) { return table->sweep_period > 0.0; }

inline UpstreamEntry *table_entry(UpstreamTable *table, Py_ssize_t index) {
    return &table->sel.entries[index];
}

// The event counters reported by counters(), one verb each.
inline void table_note_lingering_close(UpstreamTable *table) { table->lingering_closes++; }
inline void table_note_client_lost_while_bound(UpstreamTable *table) {
    table->clients_lost_while_bound++;
}
inline void table_note_response_aborted(UpstreamTable *table) { table->responses_aborted++; }
inline void table_note_tunnel_opened(UpstreamTable *table) { table->tunnels_opened++; }
// Tunnels open now.
inline Py_ssize_t table_tunnels_open(const UpstreamTable *table) {
    return table->tunnels_opened - table->tunnels_closed;
}
// True when max_tunnels is set and reached: one more upgrade is refused.
inline bool table_tunnels_full(const UpstreamTable *table) {
    return table->max_tunnels > 0 && table_tunnels_open(table) >= table->max_tunnels;
}
inline void table_note_tunnel_refused(UpstreamTable *table) { table->tunnels_refused++; }
// The one place a tunnel ends: entry `index`, the bytes each way and how long
// it lasted (upstream/tunnel.cpp calls it once per tunnel).
inline void table_note_tunnel_closed(UpstreamTable *table, Py_ssize_t index, Py_ssize_t bytes_up,
                                     Py_ssize_t bytes_down, double seconds) {
    (void)index;
    (void)bytes_up;
    (void)bytes_down;
    (void)seconds;
    table->tunnels_closed++;
}

PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void table_dealloc(PyObject *self);
int table_traverse(PyObject *self, visitproc visit, void *arg);
int table_clear(PyObject *self);
PyObject *table_connections(PyObject *self, PyObject *unused);
PyObject *table_stats(PyObject *self, PyObject *unused);
// Counters of the settings that are off by default; stats() keeps its six.
PyObject *table_counters(PyObject *self, PyObject *unused);
PyObject *table_close(PyObject *self, PyObject *unused);

// set_connecting(index, count): the host's connects under way for one entry.
PyObject *table_set_connecting(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
// hold(index, held): while held, the entry is not selected; its idle
// connections close at once, busy ones when their exchange ends, and its
// waiting clients get 502.
PyObject *table_hold(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
