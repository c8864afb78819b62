// Constructors and GC support of the two protocol classes.
#pragma once
#include "module/records.h"

PyObject *edge_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void edge_dealloc(PyObject *self);
int edge_traverse(PyObject *self, visitproc visit, void *arg);
int edge_clear(PyObject *self);

PyObject *upstream_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void upstream_dealloc(PyObject *self);
int upstream_traverse(PyObject *self, visitproc visit, void *arg);
int upstream_clear(PyObject *self);

// eof_received() of both classes: False, so the transport closes itself.
PyObject *protocol_eof_received(PyObject *self, PyObject *unused);
// pause_writing()/resume_writing() of UpstreamConnection: nothing to do.
PyObject *protocol_ignore(PyObject *self, PyObject *unused);
