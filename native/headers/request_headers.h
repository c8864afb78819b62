// request_headers(): the forwarded header list for the interpreter path.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *request_headers(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames);
