// The periodic sweep behind the table's time-outs: it walks the table's
// connections and asks each owner to judge its own (client_expire,
// origin_expire). On its way it has idle connections give their receive
// pages back (core/byte_buffer.h).
//
// Live connections are found through the table's `connections` set, which is
// kept anyway for close(): no links to maintain on the connect and loss
// paths. The set is walked once with an iterator (no snapshot list) and only
// the expired objects are collected; they are acted upon after the walk,
// because closing a transport may run code that changes the set.
#include "exchange/sweep.h"
#include "loop/timer.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cmath>

#include "edge/protocol.h"
#include "h2/connection.h"
#include "loop/clock.h"
#include "upstream/connection.h"

namespace {

// Whether the connection has a time-out to act on (its owner judges; no
// interpreter code runs).
bool expiring(const UpstreamTable *t, PyObject *obj, double now) {
    if (Py_TYPE(obj) == t->connection_type) {
        return origin_expiring(reinterpret_cast<const UpstreamConnection *>(obj), now);
    }
    if (Py_TYPE(obj) == t->h2_type) {
        return h2_expiring(as_h2(obj), now);
    }
    return client_expiring(reinterpret_cast<const EdgeProtocol *>(obj), now);
}

// The owner judges again (ending one connection may have changed another)
// and acts. Errors are reported against the object and do not stop the sweep.
void expire(const UpstreamTable *t, PyObject *obj, double now) {
    if (Py_TYPE(obj) == t->connection_type) {
        origin_expire(reinterpret_cast<UpstreamConnection *>(obj), now);
    } else if (Py_TYPE(obj) == t->h2_type) {
        h2_expire(as_h2(obj), now);
    } else {
        client_expire(reinterpret_cast<EdgeProtocol *>(obj), now);
    }
}

// An idle connection gives its receive pages back (its capacity stays): an
// idle keep-alive client then costs no receive memory, and a busy one at most
// one release and one page fault per sweep period. Only with nothing lent to
// the loop and nothing unconsumed.
template <typename Proto>
void release_idle_receive(Proto *p) {
    if (p->offer.exports == 0 && p->offer.granted == 0) {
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
    if (Py_TYPE(obj) == t->h2_type) {
        H2Protocol *h = as_h2(obj);
        if (h2_idle(h)) {
            release_idle_receive(h);  // its buffer is empty between reads
        }
        return false;
    }
    EdgeProtocol *c = reinterpret_cast<EdgeProtocol *>(obj);
    if (c->state != kClientHead) {
        return false;
    }
    release_idle_receive(c);
    return now - c->head_since >= t->settings.timeouts.sweep_period && client_idle_release(c);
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

// The loop's callback, bound to the table. Re-arms itself while the table has
// connections, so a table nobody uses is not kept alive by its timer.
PyObject *table_sweep(PyObject *self, PyObject *unused);

// A builtin bound to the table rather than a method of its type: the table's
// methods stay the ones it documents.
PyMethodDef sweep_def = {"_sweep", table_sweep, METH_NOARGS, nullptr};

}  // namespace

int sweep_arm(UpstreamTable *table) {
    if (!table_times(table) || table->closed || table->sweep.timer != nullptr ||
        table->call_later == nullptr) {
        return 0;
    }
    PyObject *method = PyCFunction_New(&sweep_def, reinterpret_cast<PyObject *>(table));
    if (method == nullptr) {
        return -1;
    }
    PyObject *timer = PyObject_CallFunction(table->call_later, "dO",
                                            table->settings.timeouts.sweep_period, method);
    Py_DECREF(method);
    if (timer == nullptr) {
        return -1;
    }
    table->sweep.timer = timer;
    return 0;
}

void sweep_cancel(UpstreamTable *table) { timer_cancel(&table->sweep.timer); }

namespace {

// One pass over the live connections: what has expired is ended. Counts the
// client connections in the set into *clients when given. 0, or -1 with an
// exception set.
int sweep_pass(UpstreamTable *t, Py_ssize_t *clients) {
    const double now = now_seconds(t->clock);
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
        if (!expiring(t, item, now)) {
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
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expired); i++) {
            expire(t, PyList_GET_ITEM(expired, i), now);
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
    Py_CLEAR(t->sweep.timer);  // it has fired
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
    if (!t->drain.active) {
        t->drain.active = 1;
        t->drain.since = now_seconds(t->clock);
    }
    t->drain.grace = grace;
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
    const double before = t->settings.timeouts.sweep_period;
    t->settings.timeouts.sweep_period = before > 0.0 ? std::fmin(before, period) : period;
    if (sweep_pass(t, &clients) < 0) {
        return nullptr;
    }
    if (t->settings.timeouts.sweep_period != before) {
        sweep_cancel(t);  // re-armed at the new period
    }
    if (PySet_GET_SIZE(t->connections) > 0 && sweep_arm(t) < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(clients);
}
