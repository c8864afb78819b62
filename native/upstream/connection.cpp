// Placeholder until the upstream side lands.
#include "upstream/connection.h"

#include "core/receive_offer.h"

namespace {
PyObject *todo() {
    PyErr_SetString(PyExc_NotImplementedError, "upstream side not built yet");
    return nullptr;
}
UpstreamConnection *as_upstream(PyObject *self) { return reinterpret_cast<UpstreamConnection *>(self); }
}  // namespace

PyObject *upstream_connection_made(PyObject *, PyObject *) { return todo(); }
PyObject *upstream_connection_lost(PyObject *, PyObject *) { return todo(); }
PyObject *upstream_data_received(PyObject *, PyObject *) { return todo(); }
PyObject *upstream_get_buffer(PyObject *self, PyObject *hint) {
    return offer_get_buffer(as_upstream(self), hint);
}
PyObject *upstream_buffer_updated(PyObject *, PyObject *) { return todo(); }
int upstream_bf_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    return offer_getbuffer(as_upstream(self), view, flags);
}
void upstream_bf_releasebuffer(PyObject *self, Py_buffer *view) {
    offer_releasebuffer(as_upstream(self), view);
}
