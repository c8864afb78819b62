// What the owners of the connections ask of the floor that pairs them
// (exchange/): the table holds this record (UpstreamTable.hooks), filled at
// its construction from the module's state, so edge/ and upstream/ reach
// the binding, the queues and the sweep without naming them.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/step.h"

struct EdgeProtocol;
struct UpstreamConnection;
struct UpstreamTable;

struct ExchangeHooks {
    // Asked by a client (exchange/binding.h; exchange/hooks.cpp says which
    // function is behind each, named apart so a call reads as the hook's).
    Step (*bind_or_queue)(EdgeProtocol *client);
    void (*unqueue)(EdgeProtocol *client);
    void (*disarm_queue_timer)(EdgeProtocol *client);
    bool (*queue_wait_over)(EdgeProtocol *client);
    // Asked by an origin connection.
    void (*release_origin)(UpstreamConnection *conn, int reuse);
    void (*park)(UpstreamConnection *conn);
    void (*unpark)(UpstreamConnection *conn);
    void (*origin_counted)(UpstreamConnection *conn);
    void (*origin_gone)(UpstreamConnection *conn);
    void (*tunnel_leaves_pool)(UpstreamConnection *conn);
    void (*report_lost)(UpstreamTable *table, Py_ssize_t index);
    // Asked by both (exchange/sweep.h).
    int (*arm_sweep)(UpstreamTable *table);
};
