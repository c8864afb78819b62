// Signed size type shared by the Python-free core and the interpreter glue.
// The glue checks that it is the same type as Py_ssize_t (table/table.h).
#pragma once
#include <cstddef>

using ssize = std::ptrdiff_t;
