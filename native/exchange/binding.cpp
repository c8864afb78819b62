// Binding clients to origin connections, the waiting queue and its time-out.
#include "exchange/binding.h"
#include "loop/timer.h"

#include "edge/protocol.h"
#include "edge/send_error.h"
#include "table/access_log.h"
#include "upstream/connection.h"

namespace {

// The request of client C as the origin connection takes it over.
BoundRequest request_of(const EdgeProtocol *c) {
    const UpstreamTable *t = c->table;
    return {
        c->out.data,
        c->out.len,
        {c->request.is_head, c->request.http10, c->request.close_after, c->request.upgrade_asked,
         c->request.upgrade_offer,
         c->request.route_index >= 0 ? &t->routes[c->request.route_index] : nullptr,
         c->x.texts != nullptr ? c->x.texts->request_id : nullptr,
         c->x.texts != nullptr ? c->x.texts->request_id_len : 0},
        c->writing_paused != 0,
        c->claim.spool_fd >= 0 ? c->claim.spool_len : 0,
    };
}

// Clears both peer records: the client lets the connection go, then the
// connection its client.
void unpair(UpstreamConnection *u) {
    const ClientPeer client = u->client;
    if (!client.bound()) {
        return;
    }
    client.ops->unbind(client.obj);
    u->client = {};
    Py_DECREF(client.obj);
}

// Binds client C to connection U and writes C's request.
//
// Dispatch (report == nullptr): a failure of the pause or the write returns
// -1 at once with the exception set; the binding stands and `out` is kept.
// Release (report set): each failure is reported as unraisable against
// `report`, the remaining steps still run, and `out` is reset in any case.
int bind_pair(EdgeProtocol *c, UpstreamConnection *u, PyObject *report) {
    UpstreamEntry *e = table_entry(u->table, u->index);
    client_bind(c, &kUpstreamOriginOps, reinterpret_cast<PyObject *>(u));
    u->pool.busy = 1;
    e->inflight++;
    table_note_dispatch(u->table, u->index);
    PyObject *old = u->client.obj;
    u->client = {&kEdgeClientOps, Py_NewRef(reinterpret_cast<PyObject *>(c)), client_sink(c)};
    Py_XDECREF(old);
    if (origin_begin(u, request_of(c), report) < 0) {
        return -1;
    }
    // A request that may be sent again, to this origin (finish.cpp) or
    // another (edge/next_origin.cpp), keeps its bytes until a head of its
    // response is relayed (relay.cpp); every other one lets them go now.
    const ExchangeSettings &x = u->table->settings.exchange;
    client_request_sent(c, x.keeps_request && c->request.idempotent &&
                               ((x.retry_idempotent && !c->request.retried) ||
                                c->request.moves < x.next_origin_tries));
    return 0;
}

void idle_push(UpstreamEntry *e, UpstreamConnection *c) {
    c->pool.next = e->idle;
    e->idle = c;
    e->idle_count++;
    c->pool.idle = 1;
}

// Whether one more waiting client is refused: its entry's queue is full, or
// what it holds would take the queued clients beyond waiting_memory.
bool queue_full(const UpstreamTable *table, const UpstreamEntry *e, const EdgeProtocol *client) {
    const LimitSettings &l = table->settings.limits;
    return e->waiting >= l.max_waiting ||
           (l.waiting_memory > 0 &&
            client_held_bytes(client) > l.waiting_memory - table->waiting_held);
}

// The queue's count of what its clients hold, as one joins or leaves it.
void queue_hold(UpstreamTable *table, EdgeProtocol *client) {
    client->queue.held = client_held_bytes(client);
    table->waiting_held += client->queue.held;
}
void queue_unhold(UpstreamTable *table, EdgeProtocol *client) {
    table->waiting_held -= client->queue.held;
    client->queue.held = 0;
}

void queue_push(UpstreamEntry *e, EdgeProtocol *client) {
    queue_hold(client->table, client);
    client->queue.next = nullptr;
    if (e->waiting_tail != nullptr) {
        e->waiting_tail->queue.next = client;
    } else {
        e->waiting_head = client;
    }
    e->waiting_tail = client;
    e->waiting++;
    Py_INCREF(client);  // the queue's reference
}

// Unlinks the head of a non-empty queue; the caller takes over the queue's
// reference.
EdgeProtocol *queue_pop(UpstreamEntry *e) {
    EdgeProtocol *w = e->waiting_head;
    e->waiting_head = w->queue.next;
    if (e->waiting_head == nullptr) {
        e->waiting_tail = nullptr;
    }
    w->queue.next = nullptr;
    e->waiting--;
    queue_unhold(w->table, w);
    return w;
}

// Calls a host callback (on_wait, on_lost) with an entry index. Its errors
// are reported as unraisable: the data path goes on either way.
void tell_host(PyObject *callback, Py_ssize_t index) {
    PyObject *arg = PyLong_FromSsize_t(index);
    if (arg == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_INCREF(callback);  // the call may replace the table's reference
    PyObject *ret = PyObject_CallOneArg(callback, arg);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(callback);
    } else {
        Py_DECREF(ret);
    }
    Py_DECREF(callback);
    Py_DECREF(arg);
}

// Tells the host (the table's on_wait) that a client of entry `index` waits,
// so that it may open another connection. Called only when the queue is
// longer than the connects the host has reported under way: a burst of
// queued clients asks for as many connections as it needs, not more, and
// a request that finds an idle connection never gets here. Errors are
// reported as unraisable; the client stays queued either way.
void notify_wait(UpstreamTable *table, UpstreamEntry *e, Py_ssize_t index) {
    if (table->settings.callbacks.on_wait == nullptr ||
        table->settings.callbacks.on_wait == Py_None || e->waiting <= e->connecting) {
        return;
    }
    tell_host(table->settings.callbacks.on_wait, index);
}

}  // namespace

Step dispatch_request(EdgeProtocol *client) {
    UpstreamTable *table = client->table;
    UpstreamEntry *e = table_entry(table, client->upstream_index);
    if (e->idle != nullptr) {
        UpstreamConnection *u = e->idle;
        e->idle = u->pool.next;
        e->idle_count--;
        u->pool.next = nullptr;
        u->pool.idle = 0;
        return bind_pair(client, u, nullptr) < 0 ? Step::kError : Step::kGo;
    }
    if (queue_full(table, e, client)) {
        return stop_or_error(send_error(client, 503, ProxyError::kConnectionLimitReached));
    }
    queue_push(e, client);
    if (table->call_later == nullptr) {
        notify_wait(table, e, client->upstream_index);
        return Step::kGo;
    }
    PyObject *method =
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(client), "_on_queue_timeout");
    if (method == nullptr) {
        leave_queue(client);
        return Step::kError;
    }
    PyObject *timer = PyObject_CallFunction(table->call_later, "dO",
                                            table->settings.limits.queue_timeout, method);
    Py_DECREF(method);
    if (timer == nullptr) {
        leave_queue(client);
        return Step::kError;
    }
    Py_XSETREF(client->queue.timer, timer);
    notify_wait(table, e, client->upstream_index);
    return Step::kGo;
}

void release_upstream(UpstreamConnection *conn, int reuse) {
    UpstreamTable *table = conn->table;
    UpstreamEntry *e = table_entry(table, conn->index);
    if (conn->pool.busy) {
        conn->pool.busy = 0;
        e->inflight--;
    }
    origin_end(conn);
    unpair(conn);
    if (!reuse || table->closed) {
        return;
    }
    if (e->waiting_head == nullptr) {
        idle_push(e, conn);
        return;
    }
    EdgeProtocol *w = queue_pop(e);
    cancel_queue_timer(w);
    bind_pair(w, conn, reinterpret_cast<PyObject *>(conn));
    Py_DECREF(w);  // the queue's reference
}

void leave_queue(EdgeProtocol *client) {
    UpstreamTable *table = client->table;
    if (client->upstream_index < 0 || table == nullptr) {
        return;
    }
    UpstreamEntry *e = table_entry(table, client->upstream_index);
    EdgeProtocol *prev = nullptr;
    EdgeProtocol *cur = e->waiting_head;
    while (cur != nullptr && cur != client) {
        prev = cur;
        cur = cur->queue.next;
    }
    if (cur == nullptr) {
        return;
    }
    if (prev != nullptr) {
        prev->queue.next = client->queue.next;
    } else {
        e->waiting_head = client->queue.next;
    }
    if (e->waiting_tail == client) {
        e->waiting_tail = prev;
    }
    client->queue.next = nullptr;
    e->waiting--;
    queue_unhold(table, client);
    cancel_queue_timer(client);
    Py_DECREF(client);  // the queue's reference
}

void cancel_queue_timer(EdgeProtocol *client) { timer_cancel(&client->queue.timer); }

bool queue_timer_fired(EdgeProtocol *client) {
    Py_CLEAR(client->queue.timer);
    return !client->origin.bound() && client->upstream_index >= 0 && client->table != nullptr;
}

void table_origin_counted(UpstreamConnection *conn) {
    UpstreamEntry *e = table_entry(conn->table, conn->index);
    e->connections++;
    if (e->connecting > 0) {
        e->connecting--;  // one of the connects the host reported has arrived
    }
}

void table_park(UpstreamConnection *conn) {
    UpstreamEntry *e = table_entry(conn->table, conn->index);
    if (e->held) {
        origin_finish(conn, OriginEnd::kRetired);  // a connect that completed after hold()
        return;
    }
    if (!conn->pool.idle) {  // a repeated call must not link the connection to itself
        idle_push(e, conn);
    }
    if (e->waiting_head != nullptr) {
        table_unpark(conn);
        release_upstream(conn, 1);
    }
}

void table_unpark(UpstreamConnection *conn) {
    UpstreamEntry *e = table_entry(conn->table, conn->index);
    UpstreamConnection **link = &e->idle;
    while (*link != nullptr && *link != conn) {
        link = &(*link)->pool.next;
    }
    if (*link == conn) {
        *link = conn->pool.next;
        e->idle_count--;
    }
    conn->pool.next = nullptr;
    conn->pool.idle = 0;
}

void table_origin_gone(UpstreamConnection *conn) {
    UpstreamEntry *e = table_entry(conn->table, conn->index);
    if (conn->pool.idle) {
        table_unpark(conn);
    }
    if (e->connections > 0) {
        e->connections--;
    }
}

void table_tunnel_leaves_pool(UpstreamConnection *conn) {
    UpstreamEntry *e = table_entry(conn->table, conn->index);
    if (conn->pool.busy) {
        conn->pool.busy = 0;
        e->inflight--;
    }
    table_origin_gone(conn);
    conn->pool.left = 1;
    table_report_lost(conn->table, conn->index);
}

void table_turn_away_waiting(UpstreamTable *table, Py_ssize_t index) {
    UpstreamEntry *e = table_entry(table, index);
    // The reason the host gave for a failing connect; an origin taken out by
    // the health checks is simply unavailable.
    const ProxyError error = e->held || e->down_error == 0 ? ProxyError::kDestinationUnavailable
                                                           : static_cast<ProxyError>(e->down_error);
    // With next_origin_tries, an idempotent request goes to another origin
    // instead (it never reached this one, or not through).
    while (EdgeProtocol *w = e->waiting_head) {
        Py_INCREF(w);
        int rc = 0;
        if (client_may_move(w)) {
            leave_queue(w);
            rc = client_next_origin(w, 502, error) == Step::kError ? -1 : 0;
        } else {
            rc = client_turn_away(w, 502, error);
        }
        if (rc < 0) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(w));
        }
        Py_DECREF(w);
    }
}

void table_report_lost(UpstreamTable *table, Py_ssize_t index) {
    if (table->closed || table->settings.callbacks.on_lost == nullptr ||
        table->settings.callbacks.on_lost == Py_None) {
        return;
    }
    tell_host(table->settings.callbacks.on_lost, index);
}
