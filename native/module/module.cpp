// Module entry: registers the three types and nothing else.
#include "core/byte_buffer.h"
#include "edge/client.h"
#include "upstream/connection.h"
#include "module/types.h"

PyTypeObject *upstream_table_type = nullptr;
PyTypeObject *upstream_connection_type = nullptr;

namespace {

PyModuleDef edge_module = {
    PyModuleDef_HEAD_INIT,
    "pellix._native._edge",
    PyDoc_STR("Native request path for pellix.edge."),
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void raise_no_memory() { PyErr_NoMemory(); }

// A protocol type derives from asyncio's BufferedProtocol.
PyObject *new_protocol_type(PyType_Spec *type_spec) {
    PyObject *protocols = PyImport_ImportModule("asyncio.protocols");
    if (protocols == nullptr) {
        return nullptr;
    }
    PyObject *base = PyObject_GetAttrString(protocols, "BufferedProtocol");
    Py_DECREF(protocols);
    if (base == nullptr) {
        return nullptr;
    }
    PyObject *bases = PyTuple_Pack(1, base);
    Py_DECREF(base);
    if (bases == nullptr) {
        return nullptr;
    }
    PyObject *type = PyType_FromSpecWithBases(type_spec, bases);
    Py_DECREF(bases);
    return type;
}

// Adds `type` to the module; the module variable (if any) keeps its own
// reference for the life of the process.
int add_type(PyObject *module, const char *name, PyObject *type) {
    const int rc = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return rc;
}

}  // namespace

PyMODINIT_FUNC PyInit__edge(void) {
    buffer_set_allocator({PyMem_Realloc, PyMem_Free, raise_no_memory});

    PyObject *module = PyModule_Create(&edge_module);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject *type = PyType_FromSpec(&upstream_table_spec);
    if (type == nullptr) {
        goto error;
    }
    Py_XSETREF(upstream_table_type, reinterpret_cast<PyTypeObject *>(Py_NewRef(type)));
    if (add_type(module, "UpstreamTable", type) < 0) {
        goto error;
    }
    type = new_protocol_type(&edge_protocol_spec);
    if (type == nullptr || add_type(module, "EdgeProtocol", type) < 0) {
        goto error;
    }
    type = new_protocol_type(&upstream_connection_spec);
    if (type == nullptr) {
        goto error;
    }
    Py_XSETREF(upstream_connection_type, reinterpret_cast<PyTypeObject *>(Py_NewRef(type)));
    if (add_type(module, "UpstreamConnection", type) < 0) {
        goto error;
    }
    return module;

error:
    Py_DECREF(module);
    return nullptr;
}
