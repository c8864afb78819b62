// The per-module record of pellix._native._edge: its type objects and the
// exchange floor's hooks, set by the module's exec slot (module/module.cpp)
// and reached from a type through the module it was made by.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct ExchangeHooks;

struct EdgeModuleState {
    PyTypeObject *table_type;        // strong
    PyTypeObject *protocol_type;     // strong
    PyTypeObject *connection_type;   // strong
    PyTypeObject *h2_protocol_type;  // strong
    PyTypeObject *h2_stream_type;    // strong
    const ExchangeHooks *hooks;      // static: the exchange floor's, for each table made
};

// The state of the module that made `type` or, for a subclass, the nearest
// base that a module made (its own heap types carry their module, so the
// floors below the module's entry need not name its definition); nullptr
// with TypeError set when there is none.
inline EdgeModuleState *edge_module_state(PyTypeObject *type) {
    for (PyTypeObject *t = type; t != nullptr; t = t->tp_base) {
        if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        if (void *state = PyType_GetModuleState(t)) {
            return static_cast<EdgeModuleState *>(state);
        }
        PyErr_Clear();  // a heap type without a module (a class statement)
    }
    PyErr_Format(PyExc_TypeError, "%s is not a type of pellix._native._edge", type->tp_name);
    return nullptr;
}
