// Placeholder until request_headers() lands.
#include "headers/request_headers.h"

PyObject *request_headers(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "request_headers() not built yet");
    return nullptr;
}
