// The loop's call_later handles the module keeps (queue, sweep, lingering).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Cancels the handle in *slot, if any, and drops it (*slot is NULL first).
// Best effort: an error of cancel() is cleared.
void timer_cancel(PyObject **slot);
