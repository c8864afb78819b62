// Module entry: registers the three types and nothing else. Multi-phase
// initialisation: each import (each interpreter, each reload) runs the exec
// slot into a module of its own, and the types live in that module's state.
#include "core/byte_buffer.h"
#include "edge/protocol.h"
#include "exchange/hooks.h"
#include "h2/connection.h"
#include "h2/stream.h"
#include "module/types.h"
#include "table/module_state.h"
#include "upstream/connection.h"

namespace {

void raise_no_memory() { PyErr_NoMemory(); }

EdgeModuleState *edge_state_of(PyObject *module) {
    return static_cast<EdgeModuleState *>(PyModule_GetState(module));
}

// A protocol type derives from asyncio's BufferedProtocol.
PyObject *new_protocol_type(PyObject *module, PyType_Spec *type_spec) {
    PyObject *protocols = PyImport_ImportModule("asyncio.protocols");
    if (protocols == nullptr) {
        return nullptr;
    }
    PyObject *base = PyObject_GetAttrString(protocols, "BufferedProtocol");
    Py_DECREF(protocols);
    if (base == nullptr) {
        return nullptr;
    }
    PyObject *type = PyType_FromModuleAndSpec(module, type_spec, base);
    Py_DECREF(base);
    return type;
}

// Keeps `type` (a new reference) in the state slot and adds it to the module.
int add_edge_type(PyObject *module, const char *name, PyObject *type, PyTypeObject **slot) {
    if (type == nullptr) {
        return -1;
    }
    *slot = reinterpret_cast<PyTypeObject *>(type);
    return PyModule_AddObjectRef(module, name, type);
}

int edge_module_exec(PyObject *module) {
    // The same functions for every module instance: setting them again is harmless.
    buffer_set_allocator({PyMem_Realloc, PyMem_Free, raise_no_memory});
    EdgeModuleState *state = edge_state_of(module);
    state->hooks = &kExchangeHooks;
    if (add_edge_type(module, "UpstreamTable",
                      PyType_FromModuleAndSpec(module, &upstream_table_spec, nullptr),
                      &state->table_type) < 0 ||
        add_edge_type(module, "EdgeProtocol", new_protocol_type(module, &edge_protocol_spec),
                      &state->protocol_type) < 0 ||
        add_edge_type(module, "UpstreamConnection",
                      new_protocol_type(module, &upstream_connection_spec),
                      &state->connection_type) < 0 ||
        add_edge_type(module, "H2Protocol", new_protocol_type(module, &h2_protocol_spec),
                      &state->h2_protocol_type) < 0 ||
        add_edge_type(module, "H2Stream",
                      PyType_FromModuleAndSpec(module, &h2_stream_spec, nullptr),
                      &state->h2_stream_type) < 0) {
        return -1;
    }
    return 0;
}

int edge_module_traverse(PyObject *module, visitproc visit, void *arg) {
    EdgeModuleState *state = edge_state_of(module);
    Py_VISIT(state->table_type);
    Py_VISIT(state->protocol_type);
    Py_VISIT(state->connection_type);
    Py_VISIT(state->h2_protocol_type);
    Py_VISIT(state->h2_stream_type);
    return 0;
}

int edge_module_clear(PyObject *module) {
    EdgeModuleState *state = edge_state_of(module);
    Py_CLEAR(state->table_type);
    Py_CLEAR(state->protocol_type);
    Py_CLEAR(state->connection_type);
    Py_CLEAR(state->h2_protocol_type);
    Py_CLEAR(state->h2_stream_type);
    return 0;
}

void edge_module_free(void *module) { edge_module_clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(edge_module_exec)},
    // Every Python object the module uses lives in its state, so each
    // interpreter gets its own. Not per-interpreter GIL: the byte buffer's
    // allocator and the reactor's capsule, once imported, are kept in
    // process-wide variables that are written without a lock of their own.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef edge_module = {
    PyModuleDef_HEAD_INIT,
    "pellix._native._edge",
    PyDoc_STR("Native request path for pellix.edge."),
    sizeof(EdgeModuleState),
    module_methods,
    module_slots,
    edge_module_traverse,
    edge_module_clear,
    edge_module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__edge(void) { return PyModuleDef_Init(&edge_module); }
