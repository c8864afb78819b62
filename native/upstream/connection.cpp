// UpstreamConnection callbacks: registration with its entry on arrival, the
// fate of the client and the entry on loss, and both receive paths.
#include "upstream/connection.h"

#include <cstring>

#include "core/clock.h"
#include "core/receive_offer.h"
#include "edge/send_error.h"
#include "table/binding.h"
#include "table/selection.h"
#include "table/sweep.h"
#include "upstream/relay.h"

namespace {

UpstreamConnection *as_upstream(PyObject *self) {
    return reinterpret_cast<UpstreamConnection *>(self);
}

void idle_push(UpstreamEntry *e, UpstreamConnection *c) {
    c->next_idle = e->idle;
    e->idle = c;
    c->in_idle = 1;
}

// Takes the connection off its entry's idle list, wherever it is on it.
void idle_unlink(UpstreamEntry *e, UpstreamConnection *c) {
    UpstreamConnection **link = &e->idle;
    while (*link != nullptr && *link != c) {
        link = &(*link)->next_idle;
    }
    if (*link == c) {
        *link = c->next_idle;
    }
    c->next_idle = nullptr;
    c->in_idle = 0;
}

// An idle connection has no request out, so anything its origin sends now
// would be read as the next client's response. Such a connection is taken
// out of service; its loss is reported through on_lost as usual.
bool refuse_unsolicited(UpstreamConnection *c) {
    if (c->state != kUpstreamIdle || !c->in_idle || c->table == nullptr) {
        return false;
    }
    upstream_retire(c);
    return true;
}

// The receive paths stamp the connection for the response and idle time-outs.
void mark_active(UpstreamConnection *c) {
    if (c->table != nullptr && table_times(c->table)) {
        c->active_at = now_seconds();
    }
}

// A request of an idempotent method that the origin dropped before sending
// a single byte of an answer is dispatched once more to its entry (RFC 9110
// section 9.2.2): the classic race of a pooled connection that the origin
// closed just as the request was written. The request bytes were kept in the
// client's `out` for this (binding.cpp). True when it was dispatched again.
bool retry_request(UpstreamConnection *c, EdgeProtocol *client) {
    const bool answered = c->in.len > c->in.pos || c->interim_count > 0;
    if (!c->table->retry_idempotent || c->table->closed || c->state != kUpstreamAwaitHead ||
        answered || !client->idempotent || client->retried || client->state != kClientInFlight) {
        return false;
    }
    client->retried = 1;
    release_upstream(c, 0);
    if (dispatch_request(client) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(c));
    }
    return true;
}

// Settles the client and the entry when the origin goes away mid-exchange.
void settle_lost_exchange(UpstreamConnection *c) {
    PyObject *self = reinterpret_cast<PyObject *>(c);
    EdgeProtocol *client = c->client;
    if (c->state == kUpstreamUntilClose) {
        // The origin's close is the end of this body.
        if (client != nullptr) {
            client->close_after = 1;
        }
        if (finish_response(c) < 0) {
            PyErr_WriteUnraisable(self);
        }
        return;
    }
    if (client != nullptr) {
        Py_INCREF(client);
        if (retry_request(c, client)) {
            Py_DECREF(client);
            return;  // no failure: the origin never saw this request through
        }
        fail_client(c, 502, kConnectionTerminated);
        Py_DECREF(client);
    }
    record_failure(&c->table->sel, c->index, now_seconds());
    release_upstream(c, 0);
}

void report_lost(UpstreamTable *table, Py_ssize_t index) {
    if (table->closed || table->on_lost == nullptr || table->on_lost == Py_None) {
        return;
    }
    PyObject *arg = PyLong_FromSsize_t(index);
    if (arg == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *on_lost = Py_NewRef(table->on_lost);
    PyObject *ret = PyObject_CallOneArg(on_lost, arg);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(on_lost);
    } else {
        Py_DECREF(ret);
    }
    Py_DECREF(on_lost);
    Py_DECREF(arg);
}

}  // namespace

void upstream_retire(UpstreamConnection *c) {
    idle_unlink(table_entry(c->table, c->index), c);
    c->in.len = 0;
    c->in.pos = 0;
    c->scan_from = 0;
    link_close(&c->link);
}

PyObject *upstream_connection_made(PyObject *self, PyObject *transport) {
    UpstreamConnection *c = as_upstream(self);
    link_attach(&c->link, transport);
    if (c->table == nullptr) {
        Py_RETURN_NONE;
    }
    UpstreamEntry *e = table_entry(c->table, c->index);
    e->connections++;
    if (e->connecting > 0) {
        e->connecting--;  // one of the connects the host reported has arrived
    }
    c->state = kUpstreamIdle;
    mark_active(c);
    if (PySet_Add(c->table->connections, self) < 0) {
        return nullptr;
    }
    if (!c->in_idle) {  // a repeated call must not link the connection to itself
        idle_push(e, c);
    }
    if (e->waiting_head != nullptr) {
        idle_unlink(e, c);
        release_upstream(c, 1);
    }
    if (sweep_arm(c->table) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *upstream_connection_lost(PyObject *self, PyObject *) {
    UpstreamConnection *c = as_upstream(self);
    c->link.closed = 1;
    UpstreamTable *table = c->table;
    if (table != nullptr) {
        UpstreamEntry *e = table_entry(table, c->index);
        if (c->in_idle) {
            idle_unlink(e, c);
        }
        if (e->connections > 0) {
            e->connections--;
        }
        if (c->state != kUpstreamIdle) {
            settle_lost_exchange(c);
        }
        if (table->connections != nullptr && PySet_Discard(table->connections, self) < 0) {
            PyErr_Clear();
        }
        report_lost(table, c->index);
    }
    link_detach(&c->link);
    Py_RETURN_NONE;
}

PyObject *upstream_get_buffer(PyObject *self, PyObject *hint) {
    return offer_get_buffer(as_upstream(self), hint);
}

int upstream_bf_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    return offer_getbuffer(as_upstream(self), view, flags);
}

void upstream_bf_releasebuffer(PyObject *self, Py_buffer *view) {
    offer_releasebuffer(as_upstream(self), view);
}

PyObject *upstream_buffer_updated(PyObject *self, PyObject *count_obj) {
    UpstreamConnection *c = as_upstream(self);
    const Py_ssize_t count = offer_accept(c, count_obj);
    if (count < 0) {
        return nullptr;
    }
    if (count == 0) {
        Py_RETURN_NONE;
    }
    mark_active(c);
    if (!refuse_unsolicited(c) && upstream_pump(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *upstream_data_received(PyObject *self, PyObject *data) {
    UpstreamConnection *c = as_upstream(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    mark_active(c);
    if (view.len > 0 && refuse_unsolicited(c)) {
        PyBuffer_Release(&view);
        Py_RETURN_NONE;
    }
    if (offer_check_unexported(c) < 0) {
        goto error;
    }
    offer_compact(c);
    if (buffer_reserve(&c->in, view.len) < 0) {
        goto error;
    }
    if (view.len > 0) {
        std::memcpy(c->in.data + c->in.len, view.buf, static_cast<size_t>(view.len));
        c->in.len += view.len;
    }
    PyBuffer_Release(&view);
    if (upstream_pump(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;

error:
    PyBuffer_Release(&view);
    return nullptr;
}
