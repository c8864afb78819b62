// The host's controls of a table that reach its clients and origin
// connections: close(), set_connecting() and hold().
#pragma once
#include "table/table.h"

PyObject *table_close(PyObject *self, PyObject *unused);

// set_connecting(index, count, *, error=None): the host's connects under way
// for one entry, and the proxy-status error of the 502 when there are none.
PyObject *table_set_connecting(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
// hold(index, held): while held, the entry is not selected; its idle
// connections close at once, busy ones when their exchange ends, and its
// waiting clients get 502.
PyObject *table_hold(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
