// Binding clients to origin connections, the waiting queue and its time-out.
#include "table/binding.h"

#include "core/clock.h"
#include "edge/send_error.h"

namespace {

// Binds client C to connection U and writes C's request.
//
// Dispatch (report == nullptr): a failure of the pause or the write returns
// -1 at once with the exception set; the binding stands and `out` is kept.
// Release (report set): each failure is reported as unraisable against
// `report`, the remaining steps still run, and `out` is reset in any case.
int bind_pair(EdgeProtocol *c, UpstreamConnection *u, PyObject *report) {
    UpstreamEntry *e = table_entry(u->table, u->index);
    Py_XSETREF(u->client, reinterpret_cast<EdgeProtocol *>(Py_NewRef(c)));
    Py_XSETREF(c->upstream, reinterpret_cast<UpstreamConnection *>(Py_NewRef(u)));
    u->state = kUpstreamAwaitHead;
    u->scan_from = u->in.pos;
    u->interim_count = 0;
    u->busy = 1;
    u->started_at = now_seconds();
    u->request_is_head = c->is_head;
    u->request_http10 = c->http10;
    e->inflight++;
    // A client that is already write-blocked must not be fed faster than it reads.
    if (c->writing_paused && u->reading_paused != 1) {
        if (link_set_reading(&u->link, 1) < 0) {
            if (report == nullptr) {
                return -1;
            }
            PyErr_WriteUnraisable(report);
        } else {
            u->reading_paused = 1;
        }
    }
    if (link_write(&u->link, c->out.data, c->out.len) < 0) {
        if (report == nullptr) {
            return -1;
        }
        PyErr_WriteUnraisable(report);
    }
    // A request that may be retried (connection.cpp) keeps its bytes until
    // the response begins (relay.cpp); every other one lets them go now.
    if (!(u->table->retry_idempotent && c->idempotent && !c->retried)) {
        buffer_reset(&c->out);
    }
    return 0;
}

void queue_push(UpstreamEntry *e, EdgeProtocol *client) {
    client->next_waiting = nullptr;
    if (e->waiting_tail != nullptr) {
        e->waiting_tail->next_waiting = client;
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
    e->waiting_head = w->next_waiting;
    if (e->waiting_head == nullptr) {
        e->waiting_tail = nullptr;
    }
    w->next_waiting = nullptr;
    e->waiting--;
    return w;
}

// Tells the host (the table's on_wait) that a client of entry `index` waits,
// so that it may open another connection. Called only when the queue is
// longer than the connects the host has reported under way: a burst of
// queued clients asks for as many connections as it needs, not more, and
// a request that finds an idle connection never gets here. Errors are
// reported as unraisable; the client stays queued either way.
void notify_wait(UpstreamTable *table, UpstreamEntry *e, Py_ssize_t index) {
    if (table->on_wait == nullptr || table->on_wait == Py_None || e->waiting <= e->connecting) {
        return;
    }
    PyObject *arg = PyLong_FromSsize_t(index);
    if (arg == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *on_wait = Py_NewRef(table->on_wait);
    PyObject *ret = PyObject_CallOneArg(on_wait, arg);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(on_wait);
    } else {
        Py_DECREF(ret);
    }
    Py_DECREF(on_wait);
    Py_DECREF(arg);
}

}  // namespace

int dispatch_request(EdgeProtocol *client) {
    if (client->reading_paused != 1) {
        if (link_set_reading(&client->link, 1) < 0) {
            return -1;
        }
        client->reading_paused = 1;
    }
    UpstreamTable *table = client->table;
    UpstreamEntry *e = table_entry(table, client->upstream_index);
    if (e->idle != nullptr) {
        UpstreamConnection *u = e->idle;
        e->idle = u->next_idle;
        u->next_idle = nullptr;
        u->in_idle = 0;
        return bind_pair(client, u, nullptr) < 0 ? -1 : 1;
    }
    if (e->waiting >= table->max_waiting) {
        return send_error(client, 503, kConnectionLimitReached);
    }
    queue_push(e, client);
    if (table->call_later == nullptr) {
        notify_wait(table, e, client->upstream_index);
        return 1;
    }
    PyObject *method = PyObject_GetAttrString(reinterpret_cast<PyObject *>(client), "_on_queue_timeout");
    if (method == nullptr) {
        leave_queue(client);
        return -1;
    }
    PyObject *timer = PyObject_CallFunction(table->call_later, "dO", table->queue_timeout, method);
    Py_DECREF(method);
    if (timer == nullptr) {
        leave_queue(client);
        return -1;
    }
    Py_XSETREF(client->queue_timer, timer);
    notify_wait(table, e, client->upstream_index);
    return 1;
}

void release_upstream(UpstreamConnection *conn, int reuse) {
    UpstreamTable *table = conn->table;
    UpstreamEntry *e = table_entry(table, conn->index);
    PyObject *self = reinterpret_cast<PyObject *>(conn);
    if (conn->reading_paused) {
        if (link_set_reading(&conn->link, 0) < 0) {
            PyErr_WriteUnraisable(self);
        } else {
            conn->reading_paused = 0;
        }
    }
    if (conn->busy) {
        conn->busy = 0;
        e->inflight--;
    }
    if (conn->client != nullptr) {
        Py_CLEAR(conn->client->upstream);
        Py_CLEAR(conn->client);
    }
    conn->state = kUpstreamIdle;
    if (!reuse || table->closed) {
        return;
    }
    if (e->waiting_head == nullptr) {
        conn->next_idle = e->idle;
        e->idle = conn;
        conn->in_idle = 1;
        return;
    }
    EdgeProtocol *w = queue_pop(e);
    cancel_queue_timer(w);
    bind_pair(w, conn, self);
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
        cur = cur->next_waiting;
    }
    if (cur == nullptr) {
        return;
    }
    if (prev != nullptr) {
        prev->next_waiting = client->next_waiting;
    } else {
        e->waiting_head = client->next_waiting;
    }
    if (e->waiting_tail == client) {
        e->waiting_tail = prev;
    }
    client->next_waiting = nullptr;
    e->waiting--;
    cancel_queue_timer(client);
    Py_DECREF(client);  // the queue's reference
}

void cancel_queue_timer(EdgeProtocol *client) {
    PyObject *timer = client->queue_timer;
    if (timer == nullptr) {
        return;
    }
    PyObject *ret = PyObject_CallMethod(timer, "cancel", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ret);
    }
    client->queue_timer = nullptr;
    Py_DECREF(timer);
}

PyObject *edge_on_queue_timeout(PyObject *self, PyObject *) {
    EdgeProtocol *client = reinterpret_cast<EdgeProtocol *>(self);
    Py_CLEAR(client->queue_timer);
    if (client->upstream != nullptr || client->upstream_index < 0 || client->table == nullptr) {
        Py_RETURN_NONE;
    }
    leave_queue(client);
    client->upstream_index = -1;
    if (send_error(client, 503, kConnectionTimeout) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
