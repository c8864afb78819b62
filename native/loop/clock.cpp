#include "loop/clock.h"

double now_seconds() {
    PyTime_t t = 0;
    (void)PyTime_MonotonicRaw(&t);
    return static_cast<double>(t) * 1e-9;
}

double now_seconds_from(PyObject *source) {
    // The callers are in the middle of a step: an exception on its way must
    // survive the call.
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *value = PyObject_CallNoArgs(source);
    double seconds = value == nullptr ? -1.0 : PyFloat_AsDouble(value);
    Py_XDECREF(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_WriteUnraisable(source);
        seconds = now_seconds();
    }
    PyErr_SetRaisedException(pending);
    return seconds;
}
