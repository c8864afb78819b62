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

// The time of a table whose clock is `source` (null: the monotonic clock).
inline double now_seconds(PyObject *source) {
    return source == nullptr ? now_seconds() : now_seconds_from(source);
}
