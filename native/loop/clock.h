// The module's one clock: the interpreter's raw monotonic clock in seconds,
// or, for a table built with `clock=`, the callable it was given.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// An unreadable clock gives 0.0.
double now_seconds();

// `source()` in seconds; a failing call or a non-number is reported as
// unraisable and gives now_seconds().
double now_seconds_from(PyObject *source);

// The time of a table whose clock is `source` (null: the monotonic clock,
// read here inline so that the default costs no more than a direct read).
inline double now_seconds(PyObject *source) {
    if (source != nullptr) [[unlikely]] {
        return now_seconds_from(source);
    }
    PyTime_t t = 0;
    (void)PyTime_MonotonicRaw(&t);
    return static_cast<double>(t) * 1e-9;
}
