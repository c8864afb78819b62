/*
 * Converts constructor arguments for the TLS contexts into paths and a protocol version number,
 * with false meaning that a Python exception is set.
 */
#include "reactor/tls_arguments.h"

#include <cstring>

bool tls_path_argument(PyObject *arg, std::string *out) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(arg, &bytes)) {
        return false;
    }
    // Copied by length, because the bytes object goes away on the next line.
    out->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

bool tls_optional_path_argument(PyObject *arg, std::string *out) {
    // None succeeds without touching the output.
    return arg == Py_None || tls_path_argument(arg, out);
}

bool tls_min_version_argument(const char *text, int *out) {
    if (std::strcmp(text, "TLSv1.2") == 0) {
        *out = 0x0303;
    } else if (std::strcmp(text, "TLSv1.3") == 0) {
        *out = 0x0304;
    } else {
        PyErr_Format(PyExc_ValueError, "min_version is 'TLSv1.2' or 'TLSv1.3', not '%s'", text);
        return false;
    }
    return true;
}
