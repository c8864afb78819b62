// The EdgeProtocol type's slots and asyncio protocol callbacks, as its
// PyType_Spec in module/types.cpp lists them: the top of edge/, calling
// down into the request reader and the client's verbs.
#pragma once
#include "edge/protocol.h"

PyObject *edge_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void edge_dealloc(PyObject *self);
int edge_traverse(PyObject *self, visitproc visit, void *arg);
int edge_clear(PyObject *self);
PyObject *edge_connection_made(PyObject *self, PyObject *transport);
PyObject *edge_connection_lost(PyObject *self, PyObject *exc);
PyObject *edge_data_received(PyObject *self, PyObject *data);
PyObject *edge_get_buffer(PyObject *self, PyObject *hint);
PyObject *edge_buffer_updated(PyObject *self, PyObject *count);
PyObject *edge_pause_writing(PyObject *self, PyObject *unused);
PyObject *edge_resume_writing(PyObject *self, PyObject *unused);
// eof_received(): outside a tunnel False, so the transport closes itself; in
// a tunnel the end of stream is passed on to the origin.
PyObject *edge_eof_received(PyObject *self, PyObject *unused);
int edge_bf_getbuffer(PyObject *self, Py_buffer *view, int flags);
void edge_bf_releasebuffer(PyObject *self, Py_buffer *view);
// The client is the one request of an HTTP/2 stream (h2/stream.h): its
// exchange is logged as HTTP/2.0.
void edge_mark_h2_stream(PyObject *self);
// EdgeProtocol._on_queue_timeout(): the loop's time-out callback.
PyObject *edge_on_queue_timeout(PyObject *self, PyObject *unused);

// Closes a client whose unconsumed input exceeds the in-flight backlog.
void check_backlog(EdgeProtocol *client);
