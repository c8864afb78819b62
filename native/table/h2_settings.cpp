// The HTTP/2 settings of the table: h2_max_streams, h2_max_header_list,
// h2_window, h2_control_rate and h2_header_table, each None (its default)
// or an int within its range.
#include "table/settings.h"
#include "table/table_args.h"

namespace {

struct H2Bound {
    KeywordOnly key;
    const char *name;
    Py_ssize_t fallback;  // when None
    Py_ssize_t low, high;
};

// The defaults are what a client expects of a server (RFC 9113 section 6.5.2
// suggests at least 100 streams) and what keeps one connection from holding
// more than a few windows of memory.
constexpr H2Bound kBounds[] = {
    {kH2MaxStreams, "h2_max_streams", 100, 1, 1 << 20},
    {kH2MaxHeaderList, "h2_max_header_list", 65536, 1024, 1 << 24},
    {kH2Window, "h2_window", 65535, 1024, 0x7fffffff},
    {kH2ControlRate, "h2_control_rate", 1000, 10, 1 << 24},
    {kH2HeaderTable, "h2_header_table", 4096, 0, 65536},
};

int parse_bound(const TableArgs &a, const H2Bound &b, Py_ssize_t *out) {
    PyObject *value = a.get(b.key);
    if (value == Py_None) {
        *out = b.fallback;
        return 0;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", b.name);
        return -1;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < b.low || n > b.high) {
        PyErr_Format(PyExc_ValueError, "%s must be from %zd to %zd, or None", b.name, b.low,
                     b.high);
        return -1;
    }
    *out = n;
    return 0;
}

}  // namespace

int settings_parse_h2(TableSettings *s, const TableArgs &a) {
    H2Settings &h = s->h2;
    Py_ssize_t *fields[] = {&h.max_streams, &h.max_header_list, &h.window, &h.control_rate,
                            &h.header_table};
    for (std::size_t i = 0; i < std::size(kBounds); i++) {
        if (parse_bound(a, kBounds[i], fields[i]) < 0) {
            return -1;
        }
    }
    return 0;
}
