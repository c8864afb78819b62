// Placeholder until the client side lands.
#include "edge/client.h"

#include "core/receive_offer.h"

namespace {
PyObject *todo() {
    PyErr_SetString(PyExc_NotImplementedError, "client side not built yet");
    return nullptr;
}
EdgeProtocol *as_edge(PyObject *self) { return reinterpret_cast<EdgeProtocol *>(self); }
}  // namespace

PyObject *edge_connection_made(PyObject *, PyObject *) { return todo(); }
PyObject *edge_connection_lost(PyObject *, PyObject *) { return todo(); }
PyObject *edge_data_received(PyObject *, PyObject *) { return todo(); }
PyObject *edge_get_buffer(PyObject *self, PyObject *hint) { return offer_get_buffer(as_edge(self), hint); }
PyObject *edge_buffer_updated(PyObject *, PyObject *) { return todo(); }
PyObject *edge_pause_writing(PyObject *, PyObject *) { return todo(); }
PyObject *edge_resume_writing(PyObject *, PyObject *) { return todo(); }
int edge_bf_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    return offer_getbuffer(as_edge(self), view, flags);
}
void edge_bf_releasebuffer(PyObject *self, Py_buffer *view) { offer_releasebuffer(as_edge(self), view); }
void check_backlog(EdgeProtocol *) {}
