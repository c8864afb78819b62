/*
 * Empties the caller's slot before cancel() runs, so code re-entered from there finds no handle to
 * cancel twice.
 */
#include "loop/timer.h"

void timer_cancel(PyObject **slot) {
    PyObject *timer = *slot;
    if (timer == nullptr) {
        return;
    }
    *slot = nullptr;
    PyObject *ret = PyObject_CallMethod(timer, "cancel", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ret);
    }
    Py_DECREF(timer);
}
