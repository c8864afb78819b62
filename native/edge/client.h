// EdgeProtocol: the asyncio callbacks of one client connection.
#pragma once
#include "module/records.h"

PyObject *edge_connection_made(PyObject *self, PyObject *transport);
PyObject *edge_connection_lost(PyObject *self, PyObject *exc);
PyObject *edge_data_received(PyObject *self, PyObject *data);
PyObject *edge_get_buffer(PyObject *self, PyObject *hint);
PyObject *edge_buffer_updated(PyObject *self, PyObject *count);
PyObject *edge_pause_writing(PyObject *self, PyObject *unused);
PyObject *edge_resume_writing(PyObject *self, PyObject *unused);
int edge_bf_getbuffer(PyObject *self, Py_buffer *view, int flags);
void edge_bf_releasebuffer(PyObject *self, Py_buffer *view);

// Closes a client whose unconsumed input exceeds the in-flight backlog.
void check_backlog(EdgeProtocol *client);
