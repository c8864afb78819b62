// UpstreamConnection callbacks: registration with its entry on arrival, the
// fate of the client and the entry on loss, and both receive paths.
#include "upstream/connection.h"

#include <cstring>

#include "loop/clock.h"
#include "loop/receive_offer.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"
#include "table/module_state.h"
#include "upstream/relay.h"

namespace {

UpstreamConnection *as_upstream(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

// An idle connection has no request out, so anything its origin sends now
// would be read as the next client's response. Such a connection is taken
// out of service; its loss is reported through on_lost as usual.
bool refuse_unsolicited(UpstreamConnection *c) {
    if (c->state != kUpstreamIdle || !c->pool.idle || c->table == nullptr) {
        return false;
    }
    origin_finish(c, OriginEnd::kUnsolicited);
    return true;
}

// The receive paths stamp the connection for the response and idle time-outs.
void mark_active(UpstreamConnection *c) {
    if (c->table != nullptr && table_times(c->table)) {
        c->active_at = now_seconds(c->table->clock);
    }
}

}  // namespace

// ---- construction and garbage-collector support --------------------------

PyObject *upstream_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"table", "index", nullptr};
    PyObject *table = nullptr;
    Py_ssize_t index = 0;
    const EdgeModuleState *types = edge_module_state(type);
    if (types == nullptr ||
        !PyArg_ParseTupleAndKeywords(args, kwds, "O!n", const_cast<char **>(kwlist),
                                     types->table_type, &table, &index)) {
        return nullptr;
    }
    if (index < 0 || index >= reinterpret_cast<UpstreamTable *>(table)->sel.count) {
        PyErr_SetString(PyExc_IndexError, "upstream index out of range");
        return nullptr;
    }
    UpstreamConnection *self = as_upstream(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->table = reinterpret_cast<UpstreamTable *>(Py_NewRef(table));
    self->index = index;
    self->state = kUpstreamIdle;
    if (table_log_wants(self->table, kLogWantsConnectTime)) [[unlikely]] {
        self->created_at = now_seconds(self->table->clock);
    }
    return reinterpret_cast<PyObject *>(self);
}

int upstream_traverse(PyObject *self, visitproc visit, void *arg) {
    UpstreamConnection *c = as_upstream(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->table);
    Py_VISIT(c->client.obj);
    return link_traverse(&c->link, visit, arg);
}

int upstream_clear(PyObject *self) {
    UpstreamConnection *c = as_upstream(self);
    Py_CLEAR(c->table);
    PyObject *client = c->client.obj;
    c->client = {};
    Py_XDECREF(client);
    link_detach(&c->link);
    return 0;
}

void upstream_dealloc(PyObject *self) {
    UpstreamConnection *c = as_upstream(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    upstream_clear(self);
    buffer_free(&c->in);
    buffer_free(&c->out);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- verbs ------------------------------------------------------------------

int origin_begin(UpstreamConnection *u, const BoundRequest &request, PyObject *report) {
    u->state = kUpstreamAwaitHead;
    u->scan_from = u->in.pos;
    u->interim_count = 0;
    u->started_at = now_seconds(u->table->clock);
    u->request = request.traits;
    // A client that is already write-blocked must not be fed faster than it reads.
    if (request.write_blocked && link_set_reading(&u->link, 1) < 0) {
        if (report == nullptr) {
            return -1;
        }
        PyErr_WriteUnraisable(report);
    }
    if (link_write(&u->link, request.bytes, request.len) < 0) {
        if (report == nullptr) {
            return -1;
        }
        PyErr_WriteUnraisable(report);
    }
    // A body in a file follows its head, from its start (also on a retry).
    u->file_body.sent = 0;
    u->file_body.left = request.body_file_len;
    if (u->file_body.left > 0) {
        origin_send_body(u);
    }
    return 0;
}

void origin_end(UpstreamConnection *u) {
    if (link_set_reading(&u->link, 0) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(u));
    }
    u->state = kUpstreamIdle;
}

int origin_set_reading(UpstreamConnection *u, int paused) {
    if (u->link.reading_paused == paused) {
        return 0;
    }
    const int rc = link_set_reading(&u->link, paused);
    if (rc == 0 && !paused && u->table != nullptr && table_times(u->table)) {
        u->active_at =
            now_seconds(u->table->clock);  // the pause was ours, not the origin's silence
    }
    return rc;
}

namespace {

// The connection's time-outs, as the sweep finds them.
enum class Expiry {
    kNone,
    kIdle,         // a pooled connection unused for too long: retired
    kResponse,     // the origin did not answer, or stalled mid-body, in time
    kTunnelIdle,   // no byte either way through a tunnel for too long
    kTunnelEnded,  // the client ended its side of a tunnel longer ago than the grace
};

bool overdue(double since, double now, double timeout) {
    return timeout > 0.0 && now - since >= timeout;
}

Expiry origin_expiry(const UpstreamConnection *u, double now) {
    const UpstreamTable *t = u->table;
    switch (u->state) {
    case kUpstreamIdle:
        return u->pool.idle && overdue(u->active_at, now, t->settings.timeouts.upstream_idle)
                   ? Expiry::kIdle
                   : Expiry::kNone;
    case kUpstreamComplete: return Expiry::kNone;
    case kUpstreamTunnel:
        if (u->tunnel.eof_up &&
            overdue(u->tunnel.client_ended_at, now, t->settings.tunnels.close_grace)) {
            return Expiry::kTunnelEnded;
        }
        return overdue(u->tunnel.active_at, now, t->settings.tunnels.timeout) ? Expiry::kTunnelIdle
                                                                              : Expiry::kNone;
    default: break;
    }
    // Reading paused for a write-blocked client is our own doing, not the
    // origin's; a connection without a client is never exempt.
    if (u->link.reading_paused && u->client.bound()) {
        return Expiry::kNone;
    }
    const double since = u->state == kUpstreamAwaitHead ? u->started_at : u->active_at;
    return overdue(since, now, t->settings.timeouts.response) ? Expiry::kResponse : Expiry::kNone;
}

}  // namespace

bool origin_expiring(const UpstreamConnection *conn, double now) {
    return conn->table != nullptr && origin_expiry(conn, now) != Expiry::kNone;
}

void origin_expire(UpstreamConnection *conn, double now) {
    if (conn->table == nullptr) {
        return;
    }
    switch (origin_expiry(conn, now)) {
    case Expiry::kNone: return;
    case Expiry::kIdle: origin_finish(conn, OriginEnd::kRetired); return;
    case Expiry::kResponse: origin_finish(conn, OriginEnd::kTimedOut); return;
    case Expiry::kTunnelIdle: origin_finish(conn, OriginEnd::kTunnelIdle); return;
    case Expiry::kTunnelEnded: origin_finish(conn, OriginEnd::kTunnelEnd); return;
    }
}

// ---- callbacks ------------------------------------------------------------

PyObject *upstream_connection_made(PyObject *self, PyObject *transport) {
    UpstreamConnection *c = as_upstream(self);
    link_attach(&c->link, transport);
    if (c->table == nullptr) {
        Py_RETURN_NONE;
    }
    c->table->hooks->origin_counted(c);
    if (table_log_wants(c->table, kLogWantsConnectTime)) [[unlikely]] {
        c->connect_seconds = now_seconds(c->table->clock) - c->created_at;
    }
    c->state = kUpstreamIdle;
    mark_active(c);
    if (PySet_Add(c->table->connections, self) < 0) {
        return nullptr;
    }
    c->table->hooks->park(c);
    if (c->table->hooks->arm_sweep(c->table) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *upstream_connection_lost(PyObject *self, PyObject *) {
    UpstreamConnection *c = as_upstream(self);
    c->link.closed = 1;
    UpstreamTable *table = c->table;
    if (table != nullptr) {
        // A tunnel that left its pool was accounted for when it did.
        const bool counted = !c->pool.left;
        if (counted) {
            table->hooks->origin_gone(c);
        }
        if (c->state != kUpstreamIdle) {
            origin_finish(c, OriginEnd::kOriginClosed);
        }
        if (table->connections != nullptr && PySet_Discard(table->connections, self) < 0) {
            PyErr_Clear();
        }
        if (counted) {
            table->hooks->report_lost(table, c->index);
        }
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
