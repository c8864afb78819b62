// UpstreamConnection: the asyncio callbacks of one origin connection.
#pragma once
#include "module/records.h"

PyObject *upstream_connection_made(PyObject *self, PyObject *transport);
PyObject *upstream_connection_lost(PyObject *self, PyObject *exc);
PyObject *upstream_data_received(PyObject *self, PyObject *data);
PyObject *upstream_get_buffer(PyObject *self, PyObject *hint);
PyObject *upstream_buffer_updated(PyObject *self, PyObject *count);
int upstream_bf_getbuffer(PyObject *self, Py_buffer *view, int flags);
void upstream_bf_releasebuffer(PyObject *self, Py_buffer *view);

// Takes an idle connection out of service: off its entry's idle list, input
// dropped, transport closed. Its loss then reports on_lost as usual.
void upstream_retire(UpstreamConnection *conn);
