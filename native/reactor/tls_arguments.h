// The arguments both TLS context types take the same way (tls_context.cpp,
// tls_client_context.cpp).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

// A path argument (str, bytes or os.PathLike) as a std::string; false with
// an exception set.
bool tls_path_argument(PyObject *arg, std::string *out);

// The same, None leaving `out` as it is.
bool tls_optional_path_argument(PyObject *arg, std::string *out);

// min_version= ('TLSv1.2' or 'TLSv1.3') as the protocol version number;
// false with ValueError set.
bool tls_min_version_argument(const char *text, int *out);
