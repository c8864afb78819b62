// Constructors and garbage-collector support of EdgeProtocol and
// UpstreamConnection.
#include "module/protocols.h"

#include "edge/linger.h"
#include "table/binding.h"

namespace {

EdgeProtocol *as_edge(PyObject *self) { return reinterpret_cast<EdgeProtocol *>(self); }
UpstreamConnection *as_upstream(PyObject *self) {
    return reinterpret_cast<UpstreamConnection *>(self);
}

}  // namespace

// ---- EdgeProtocol --------------------------------------------------------

PyObject *edge_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"table", nullptr};
    PyObject *table = nullptr;
    // "O!" raises TypeError for anything but an upstream table, which makes the cast below valid.
    // The reference it yields is borrowed.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", const_cast<char **>(kwlist),
                                     upstream_table_type, &table)) {
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so only fields with a non-zero start or an owned reference
    // are set below, and traversal meets null in the rest.
    EdgeProtocol *self = as_edge(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->table = reinterpret_cast<UpstreamTable *>(Py_NewRef(table));
    self->state = kClientHead;
    self->upstream_index = -1;
    self->keep_alive = 1;
    return reinterpret_cast<PyObject *>(self);
}

int edge_traverse(PyObject *self, visitproc visit, void *arg) {
    EdgeProtocol *p = as_edge(self);
    // An instance of a heap type owns a reference to its type; unless it is visited, the collector
    // cannot free a cycle that runs through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->table);
    Py_VISIT(p->upstream);
    Py_VISIT(p->queue_timer);
    Py_VISIT(p->linger_timer);
    return link_traverse(&p->link, visit, arg);
}

// The collector may call this before edge_dealloc calls it again, so every step has to tolerate an
// object already cleared.
int edge_clear(PyObject *self) {
    EdgeProtocol *p = as_edge(self);
    Py_CLEAR(p->table);
    Py_CLEAR(p->upstream);
    // cancel() is interpreter code; an exception already on its way (a
    // dealloc during unwinding) must survive it.
    PyObject *pending = PyErr_GetRaisedException();
    cancel_queue_timer(p);
    linger_cancel(p);
    // Takes over the reference to `pending`, so no decref follows. With null it clears whatever
    // the cancels raised.
    PyErr_SetRaisedException(pending);
    link_detach(&p->link);
    return 0;
}

void edge_dealloc(PyObject *self) {
    EdgeProtocol *p = as_edge(self);
    PyTypeObject *type = Py_TYPE(self);
    // Untracked before teardown, so that a collection started by code run in edge_clear does not
    // traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    edge_clear(self);
    // Buffers are released here and not in edge_clear: an object the collector has cleared still
    // has them until it is deallocated.
    buffer_free(&p->in);
    buffer_free(&p->out);
    buffer_free(&p->body);
    type->tp_free(self);
    // The type goes last, through the saved pointer, because self is gone after tp_free and this
    // may be the type's final reference.
    Py_DECREF(type);
}

// ---- UpstreamConnection --------------------------------------------------

PyObject *upstream_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"table", "index", nullptr};
    PyObject *table = nullptr;
    Py_ssize_t index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!n", const_cast<char **>(kwlist),
                                     upstream_table_type, &table, &index)) {
        return nullptr;
    }
    // Checked before allocating, so a refusal leaves nothing to undo. With a count of 3, 0 to 2
    // pass; an empty table refuses every index.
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
    return reinterpret_cast<PyObject *>(self);
}

int upstream_traverse(PyObject *self, visitproc visit, void *arg) {
    UpstreamConnection *c = as_upstream(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->table);
    Py_VISIT(c->client);
    return link_traverse(&c->link, visit, arg);
}

// Dropping `client` breaks reference cycles that run through this connection.
int upstream_clear(PyObject *self) {
    UpstreamConnection *c = as_upstream(self);
    Py_CLEAR(c->table);
    Py_CLEAR(c->client);
    link_detach(&c->link);
    return 0;
}

// Same order as edge_dealloc: untrack, clear, free buffers, free the object, release the type.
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

// ---- shared callbacks ----------------------------------------------------

PyObject *protocol_eof_received(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *protocol_ignore(PyObject *, PyObject *) { Py_RETURN_NONE; }
