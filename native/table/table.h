// UpstreamTable: construction, counters, close, and GC support.
#pragma once
#include "module/records.h"

PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
void table_dealloc(PyObject *self);
int table_traverse(PyObject *self, visitproc visit, void *arg);
int table_clear(PyObject *self);
PyObject *table_connections(PyObject *self, PyObject *unused);
PyObject *table_stats(PyObject *self, PyObject *unused);
// Counters of the settings beyond the described table; stats() keeps its six.
PyObject *table_counters(PyObject *self, PyObject *unused);
PyObject *table_close(PyObject *self, PyObject *unused);

// set_connecting(index, count): the host's connects under way for one entry.
PyObject *table_set_connecting(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
