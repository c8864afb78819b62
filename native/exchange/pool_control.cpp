// close(), set_connecting() and hold(): the table's settings change, and its
// clients and origin connections are told.
#include "exchange/pool_control.h"

#include <cstring>

#include "edge/protocol.h"
#include "exchange/binding.h"
#include "exchange/sweep.h"
#include "h2/connection.h"
#include "loop/clock.h"
#include "upstream/connection.h"

namespace {

// The arguments of the per-entry methods, (index, value): two of them, the
// first an entry's index. 0 with *index set, or -1 with an exception set.
int entry_method_args(const UpstreamTable *t, const char *method, PyObject *const *args,
                      Py_ssize_t nargs, Py_ssize_t *index) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (%zd given)", method, nargs);
        return -1;
    }
    *index = PyLong_AsSsize_t(args[0]);
    if (*index == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (*index < 0 || *index >= t->sel.count) {
        PyErr_SetString(PyExc_IndexError, "upstream index out of range");
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *table_close(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    t->closed = 1;
    sweep_cancel(t);
    if (t->connections == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject *snapshot = PySequence_List(t->connections);
    if (snapshot == nullptr) {
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(snapshot);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(snapshot, i);
        if (Py_TYPE(item) == t->connection_type) {
            origin_finish(reinterpret_cast<UpstreamConnection *>(item), OriginEnd::kTableClosing);
        } else if (Py_TYPE(item) == t->h2_type) {
            h2_table_closing(as_h2(item));
        } else {
            // An exchange cut off at the end of a drain was ended by the
            // proxy's time-out, not by its client.
            const std::optional<Ending> cut =
                t->drain.active ? std::optional<Ending>(Ending::kTimedOut) : std::nullopt;
            client_finish(reinterpret_cast<EdgeProtocol *>(item),
                          {.ending = cut, .close = ClientClose::kQuiet}, now_seconds(t->clock));
        }
    }
    Py_DECREF(snapshot);
    Py_RETURN_NONE;
}

// The ProxyError named `name` (a str), or -1 with ValueError set.
int proxy_error_by_name(PyObject *name) {
    const char *text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
        return -1;
    }
    for (int i = 1; i < kProxyErrorCount; i++) {
        if (std::strcmp(kProxyErrorNames[i], text) == 0) {
            return i;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown proxy-status error %R", name);
    return -1;
}

PyObject *table_set_connecting(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    UpstreamTable *t = as_table(self);
    Py_ssize_t index = 0;
    if (entry_method_args(t, "set_connecting", args, nargs, &index) < 0) {
        return nullptr;
    }
    // error=: the token of the 502 those turned away get (None: the default).
    int error = 0;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        if (PyUnicode_CompareWithASCIIString(key, "error") != 0) {
            PyErr_Format(PyExc_TypeError, "set_connecting() got an unexpected keyword %R", key);
            return nullptr;
        }
        if (value != Py_None && (error = proxy_error_by_name(value)) < 0) {
            return nullptr;
        }
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[1]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must not be negative");
        return nullptr;
    }
    UpstreamEntry *e = table_entry(t, index);
    e->connecting = count;
    e->down_error = static_cast<std::uint8_t>(error);
    // Nothing established and nothing coming: the origin is down, and the
    // clients that queued while it was being reconnected are answered now
    // rather than at their queue time-out.
    if (count == 0 && e->connections == 0) {
        table_turn_away_waiting(t, index);
    }
    Py_RETURN_NONE;
}

PyObject *table_hold(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    UpstreamTable *t = as_table(self);
    Py_ssize_t index = 0;
    if (entry_method_args(t, "hold", args, nargs, &index) < 0) {
        return nullptr;
    }
    const int held = PyObject_IsTrue(args[1]);
    if (held < 0) {
        return nullptr;
    }
    UpstreamEntry *e = table_entry(t, index);
    e->held = held;
    if (!held) {
        Py_RETURN_NONE;
    }
    // Idle connections go now; busy ones when their exchange ends
    // (finish_response); new ones as they are made (table_park).
    while (UpstreamConnection *u = e->idle) {
        Py_INCREF(u);
        origin_finish(u, OriginEnd::kRetired);
        Py_DECREF(u);
    }
    table_turn_away_waiting(t, index);
    Py_RETURN_NONE;
}
