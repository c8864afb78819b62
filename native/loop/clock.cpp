#include "loop/clock.h"

#include <Python.h>

double now_seconds() {
    PyTime_t t = 0;
    (void)PyTime_MonotonicRaw(&t);
    return static_cast<double>(t) * 1e-9;
}
