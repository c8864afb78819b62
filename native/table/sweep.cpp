// The periodic sweep behind the table's time-outs. On its way it has idle
// connections give their receive pages back (core/byte_buffer.h).
//
// Live connections are found through the table's `connections` set, which is
// kept anyway for close(): no links to maintain on the connect and loss
// paths. The set is walked once with an iterator (no snapshot list) and only
// the expired objects are collected; they are acted upon after the walk,
// because closing a transport may run code that changes the set.
#include "table/sweep.h"
#include "core/timer.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cmath>

#include "core/clock.h"
#include "edge/body_budget.h"
#include "edge/client.h"
#include "edge/send_error.h"
#include "upstream/connection.h"

namespace {

UpstreamTable *as_table(PyObject *self) { return reinterpret_cast<UpstreamTable *>(self); }

enum class Expiry {
    kNone,
    kHead,          // a request head not complete in time: 408
    kBody,          // a request body stalled: 408
    kIdleClient,    // no request for too long: closed silently
    kResponseHead,  // the origin did not answer in time: 504, a failure
    kResponseBody,  // the origin stalled mid-body: the client is cut off
    kIdleUpstream,  // a pooled connection unused for too long: closed
    kSend,          // the client took nothing of its response for too long: cut off
    kIdleTunnel,    // no byte either way through a tunnel for too long: closed
    kEndedTunnel,   // the client ended its side of a tunnel longer ago than the grace: closed
    kMemory,        // a request body waited too long for memory: 503
};

bool past(double since, double now, double timeout) {
    return timeout > 0.0 && now - since >= timeout;
}

Expiry client_expiry(const UpstreamTable *t, const EdgeProtocol *c, double now) {
    // In any state, a closing one included: its transport may hold the end of
    // a response that the client never takes.
    if (c->writing_paused && past(c->write_blocked_at, now, t->send_timeout)) {
        return Expiry::kSend;
    }
    switch (c->state) {
    case kClientHead:
        // Bytes waiting in kClientHead are a head in progress; none is an idle client.
        if (c->in.len > c->in.pos) {
            return past(c->head_since, now, t->header_timeout) ? Expiry::kHead : Expiry::kNone;
        }
        // Draining: idle since the drain began at the earliest (the stamp may
        // predate it, or be stale if nothing was timed before).
        if (t->draining && now - std::fmax(c->head_since, t->drain_since) >= t->drain_grace) {
            return Expiry::kIdleClient;
        }
        return past(c->head_since, now, t->idle_timeout) ? Expiry::kIdleClient : Expiry::kNone;
    case kClientBody:
        // Waiting for body memory is the proxy's doing, not a stalled client.
        if (c->memory_waiting) {
            return budget_wait_expired(t, c, now) ? Expiry::kMemory : Expiry::kNone;
        }
        return past(c->received_at, now, t->body_timeout) ? Expiry::kBody : Expiry::kNone;
    default: return Expiry::kNone;  // in flight (the origin side times it) or closed
    }
}

Expiry upstream_expiry(const UpstreamTable *t, const UpstreamConnection *u, double now) {
    switch (u->state) {
    case kUpstreamIdle:
        return u->in_idle && past(u->active_at, now, t->upstream_idle_timeout)
                   ? Expiry::kIdleUpstream
                   : Expiry::kNone;
    case kUpstreamComplete: return Expiry::kNone;
    case kUpstreamTunnel:
        if (u->tunnel_eof_up && past(u->tunnel_client_ended_at, now, t->tunnel_close_grace)) {
            return Expiry::kEndedTunnel;
        }
        return past(u->tunnel_active_at, now, t->tunnel_timeout) ? Expiry::kIdleTunnel
                                                                 : Expiry::kNone;
    default: break;
    }
    // Reading paused for a write-blocked client is our own doing, not the
    // origin's; a connection without a client is never exempt.
    if (u->link.reading_paused && u->client != nullptr) {
        return Expiry::kNone;
    }
    if (u->state == kUpstreamAwaitHead) {
        return past(u->started_at, now, t->response_timeout) ? Expiry::kResponseHead
                                                             : Expiry::kNone;
    }
    return past(u->active_at, now, t->response_timeout) ? Expiry::kResponseBody : Expiry::kNone;
}

Expiry expiry(const UpstreamTable *t, PyObject *obj, double now) {
    if (Py_TYPE(obj) == t->connection_type) {
        return upstream_expiry(t, reinterpret_cast<const UpstreamConnection *>(obj), now);
    }
    return client_expiry(t, reinterpret_cast<const EdgeProtocol *>(obj), now);
}

// An idle connection gives its receive pages back (its capacity stays): an
// idle keep-alive client then costs no receive memory, and a busy one at most
// one release and one page fault per sweep period. Only with nothing lent to
// the loop and nothing unconsumed.
template <typename Proto>
void release_idle_receive(Proto *p) {
    if (p->offer_exports == 0 && p->offer_granted == 0) {
        buffer_release_pages(&p->in);
    }
}

// Whether client storage went back to the heap.
bool release_if_idle(const UpstreamTable *t, PyObject *obj, double now) {
    if (Py_TYPE(obj) == t->connection_type) {
        UpstreamConnection *u = reinterpret_cast<UpstreamConnection *>(obj);
        if (u->state == kUpstreamIdle) {
            release_idle_receive(u);
        }
        return false;
    }
    EdgeProtocol *c = reinterpret_cast<EdgeProtocol *>(obj);
    if (c->state != kClientHead) {
        return false;
    }
    release_idle_receive(c);
    return now - c->head_since >= t->sweep_period && client_idle_release(c);
}

// Blocks freed into the heap stay resident: the heap only shrinks from its
// top, and the send buffers of idle clients lie between live objects. After a
// pass that freed some, the heap gives its free pages back to the system (one
// walk of the heap per sweep period at most, none while nothing idles anew).
void trim_heap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// A write-blocked client under the send time-out whose transport can be asked
// for its unsent bytes (a closing link is not asked: its last progress stands).
bool watches_writes(const UpstreamTable *t, PyObject *obj) {
    if (t->send_timeout <= 0.0 || Py_TYPE(obj) == t->connection_type) {
        return false;
    }
    const EdgeProtocol *c = reinterpret_cast<const EdgeProtocol *>(obj);
    return c->writing_paused && !c->link.closed;
}

// A write-blocked client has made progress when its transport holds fewer
// unsent bytes than at the last sweep; the first look only takes the size.
// Runs interpreter code (get_write_buffer_size), so never during the walk.
void note_write_progress(const UpstreamTable *t, PyObject *obj, double now) {
    if (!watches_writes(t, obj)) {
        return;
    }
    client_note_write_progress(reinterpret_cast<EdgeProtocol *>(obj), now);
}

// Ends what has expired. Errors are reported against the object and do not
// stop the sweep.
void expire(PyObject *obj, Expiry what) {
    switch (what) {
    case Expiry::kNone: return;
    case Expiry::kSend:
        client_finish(reinterpret_cast<EdgeProtocol *>(obj),
                      {Ending::kTimedOut, ProxyError::kNone, ClientClose::kCutOff}, now_seconds());
        return;
    case Expiry::kHead:
    case Expiry::kBody:
        if (send_error(reinterpret_cast<EdgeProtocol *>(obj), 408, ProxyError::kNone) < 0) {
            PyErr_WriteUnraisable(obj);
        }
        return;
    case Expiry::kMemory:
        if (budget_turn_away(reinterpret_cast<EdgeProtocol *>(obj)) < 0) {
            PyErr_WriteUnraisable(obj);
        }
        return;
    case Expiry::kIdleClient:
        client_finish(reinterpret_cast<EdgeProtocol *>(obj), {.close = ClientClose::kClose});
        return;
    case Expiry::kIdleUpstream:
        origin_finish(reinterpret_cast<UpstreamConnection *>(obj), OriginEnd::kRetired);
        return;
    case Expiry::kIdleTunnel:
        origin_finish(reinterpret_cast<UpstreamConnection *>(obj), OriginEnd::kTunnelIdle);
        return;
    case Expiry::kEndedTunnel:
        origin_finish(reinterpret_cast<UpstreamConnection *>(obj), OriginEnd::kTunnelEnd);
        return;
    case Expiry::kResponseHead:
    case Expiry::kResponseBody:
        // While the head is awaited: 504 and a failure; after it, a cut-off.
        origin_finish(reinterpret_cast<UpstreamConnection *>(obj), OriginEnd::kTimedOut);
        return;
    }
}

// The loop's callback, bound to the table. Re-arms itself while the table has
// connections, so a table nobody uses is not kept alive by its timer.
PyObject *table_sweep(PyObject *self, PyObject *unused);

// A builtin bound to the table rather than a method of its type: the table's
// methods stay the ones it documents.
PyMethodDef sweep_def = {"_sweep", table_sweep, METH_NOARGS, nullptr};

}  // namespace

int sweep_arm(UpstreamTable *table) {
    if (!table_times(table) || table->closed || table->sweep_timer != nullptr ||
        table->call_later == nullptr) {
        return 0;
    }
    PyObject *method = PyCFunction_New(&sweep_def, reinterpret_cast<PyObject *>(table));
    if (method == nullptr) {
        return -1;
    }
    PyObject *timer = PyObject_CallFunction(table->call_later, "dO", table->sweep_period, method);
    Py_DECREF(method);
    if (timer == nullptr) {
        return -1;
    }
    table->sweep_timer = timer;
    return 0;
}

void sweep_cancel(UpstreamTable *table) { timer_cancel(&table->sweep_timer); }

namespace {

// One pass over the live connections: what has expired is ended. Counts the
// client connections in the set into *clients when given. 0, or -1 with an
// exception set.
int sweep_pass(UpstreamTable *t, Py_ssize_t *clients) {
    const double now = now_seconds();
    Py_ssize_t client_count = 0;
    bool freed = false;
    PyObject *expired = nullptr;
    PyObject *item = nullptr;
    PyObject *it = PyObject_GetIter(t->connections);
    if (it == nullptr) {
        return -1;
    }
    while ((item = PyIter_Next(it)) != nullptr) {
        client_count += Py_TYPE(item) != t->connection_type;
        // Write-blocked clients are looked at after the walk, with their progress.
        if (expiry(t, item, now) == Expiry::kNone && !watches_writes(t, item)) {
            freed |= release_if_idle(t, item, now);
        } else {
            if (expired == nullptr && (expired = PyList_New(0)) == nullptr) {
                goto error;
            }
            if (PyList_Append(expired, item) < 0) {
                goto error;
            }
        }
        Py_CLEAR(item);
    }
    Py_CLEAR(it);
    if (freed) {
        trim_heap();
    }
    if (PyErr_Occurred()) {
        goto error;
    }
    if (expired != nullptr) {
        // Judged again: ending one connection may have changed another.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expired); i++) {
            PyObject *obj = PyList_GET_ITEM(expired, i);
            note_write_progress(t, obj, now);
            expire(obj, expiry(t, obj, now));
        }
        Py_CLEAR(expired);
    }
    if (clients != nullptr) {
        *clients = client_count;
    }
    return 0;

error:
    Py_XDECREF(item);
    Py_XDECREF(it);
    Py_XDECREF(expired);
    return -1;
}

PyObject *table_sweep(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    Py_CLEAR(t->sweep_timer);  // it has fired
    if (t->closed || t->connections == nullptr) {
        Py_RETURN_NONE;
    }
    if (sweep_pass(t, nullptr) < 0) {
        return nullptr;
    }
    if (PySet_GET_SIZE(t->connections) > 0 && sweep_arm(t) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *table_drain(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"grace", nullptr};
    double grace = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|d", const_cast<char **>(kwlist), &grace)) {
        return nullptr;
    }
    if (!(grace >= 0.0) || !std::isfinite(grace)) {
        PyErr_SetString(PyExc_ValueError, "grace must be a finite number of seconds, 0 or more");
        return nullptr;
    }
    UpstreamTable *t = as_table(self);
    if (t->connections == nullptr) {
        return PyLong_FromSsize_t(0);
    }
    if (!t->draining) {
        t->draining = 1;
        t->drain_since = now_seconds();
    }
    t->drain_grace = grace;
    Py_ssize_t clients = 0;
    if (t->closed) {
        // Nothing is swept any more: only the count.
        PyObject *it = PyObject_GetIter(t->connections);
        if (it == nullptr) {
            return nullptr;
        }
        while (PyObject *item = PyIter_Next(it)) {
            clients += Py_TYPE(item) != t->connection_type;
            Py_DECREF(item);
        }
        Py_DECREF(it);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        return PyLong_FromSsize_t(clients);
    }
    // Idle clients are now timed, and swept often enough to be closed close
    // to their grace: a quarter of it, at most the period already in force.
    const double period = grace > 0.0 ? std::fmin(1.0, grace / 4.0) : 0.05;
    const double before = t->sweep_period;
    t->sweep_period = before > 0.0 ? std::fmin(before, period) : period;
    if (sweep_pass(t, &clients) < 0) {
        return nullptr;
    }
    if (t->sweep_period != before) {
        sweep_cancel(t);  // re-armed at the new period
    }
    if (PySet_GET_SIZE(t->connections) > 0 && sweep_arm(t) < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(clients);
}
