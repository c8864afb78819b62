// The per-module record of pellix._native._edge: its type objects and the
// exchange floor's hooks, set by the module's exec slot (module/module.cpp)
// and reached from a type through the module definition.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct ExchangeHooks;

struct EdgeModuleState {
    PyTypeObject *table_type;       // strong
    PyTypeObject *protocol_type;    // strong
    PyTypeObject *connection_type;  // strong
    const ExchangeHooks *hooks;     // static: the exchange floor's, for each table made
};

extern PyModuleDef edge_module;

// The state of the module that defined `type` or a base of it; nullptr with
// an exception set when there is none.
inline EdgeModuleState *edge_module_state(PyTypeObject *type) {
    PyObject *module = PyType_GetModuleByDef(type, &edge_module);
    return module == nullptr ? nullptr : static_cast<EdgeModuleState *>(PyModule_GetState(module));
}
