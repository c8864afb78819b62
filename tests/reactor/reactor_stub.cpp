// Test-only stand-in for the reactor module, imported as
// pellix_test_reactor_stub. Its transport type and capsule carry the real
// module's names, so that the request path takes it for the reactor once a
// test process installs it as pellix._native._reactor (tests/reactor_stub.py);
// the real module is then never imported in that process.
//
// It is no event loop: SocketTransport only records what is done to it, so
// the suite can tell the native write path (the capsule's write_bytes) from
// the generic one (the transport's Python-visible write method):
//   writes         bytes passed to write()
//   native_writes  bytes passed to the capsule's write_bytes()
//   calls          names of the other methods called, in order
//   native         what is_native() answers for this transport (default 1)
//   fail_native    1 = write_bytes() raises RuntimeError
//   peername       what get_extra_info("peername") returns
// set_capi_version(v) changes the version field of the exported record.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "loop/transport_capi.h"

namespace {

struct SocketTransport {
    PyObject_HEAD PyObject *writes;
    PyObject *native_writes;
    PyObject *calls;
    PyObject *peername;
    int native;
    int fail_native;
};

PyTypeObject *socket_transport_type = nullptr;

SocketTransport *as_transport(PyObject *self) { return reinterpret_cast<SocketTransport *>(self); }

// Only exact instances are served natively: a subclass may override write().
int capi_is_native(PyObject *transport) {
    return Py_IS_TYPE(transport, socket_transport_type) && as_transport(transport)->native;
}

int capi_write_bytes(PyObject *transport, PyObject *bytes) {
    if (!Py_IS_TYPE(transport, socket_transport_type)) {
        PyErr_SetString(PyExc_TypeError, "not a reactor transport");
        return -1;
    }
    SocketTransport *t = as_transport(transport);
    if (t->fail_native) {
        PyErr_SetString(PyExc_RuntimeError, "native write failed");
        return -1;
    }
    return PyList_Append(t->native_writes, bytes);
}

// The stand-in never sends from a file: the link then writes the bytes.
long long capi_send_file(PyObject *, int, long long, long long) { return 0; }

// The stand-in cannot tell what its peer sent, and gives its peer's address
// through get_extra_info only.
int capi_input_pending(PyObject *) { return 1; }
long capi_peer_host(PyObject *, char *, unsigned long) { return -1; }

// Through the stand-in's own methods, which record the call.
int capi_set_reading(PyObject *transport, int paused) {
    PyObject *ret =
        PyObject_CallMethod(transport, paused ? "pause_reading" : "resume_reading", nullptr);
    Py_XDECREF(ret);
    return ret == nullptr ? -1 : 0;
}

// Nor does it relay in the kernel: the request path then copies.
int capi_splice_begin(PyObject *, PyObject *, long long, const SpliceReport *, PyObject *) {
    return 0;
}
void capi_splice_end_now(PyObject *) {}
int capi_splice_to_file(PyObject *, int, long long, const SpliceReport *, PyObject *) { return 0; }

TransportCApi transport_capi = {
    kTransportCApiVersion, capi_is_native,      capi_write_bytes, capi_send_file,
    capi_input_pending,    capi_peer_host,      capi_set_reading, capi_splice_begin,
    capi_splice_end_now,   capi_splice_to_file,
};

PyObject *transport_new(PyTypeObject *type, PyObject *, PyObject *) {
    SocketTransport *t = as_transport(type->tp_alloc(type, 0));
    if (t == nullptr) {
        return nullptr;
    }
    t->native = 1;
    t->peername = Py_NewRef(Py_None);
    t->writes = PyList_New(0);
    t->native_writes = PyList_New(0);
    t->calls = PyList_New(0);
    if (t->writes == nullptr || t->native_writes == nullptr || t->calls == nullptr) {
        Py_DECREF(t);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(t);
}

int transport_traverse(PyObject *self, visitproc visit, void *arg) {
    SocketTransport *t = as_transport(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->writes);
    Py_VISIT(t->native_writes);
    Py_VISIT(t->calls);
    Py_VISIT(t->peername);
    return 0;
}

int transport_clear(PyObject *self) {
    SocketTransport *t = as_transport(self);
    Py_CLEAR(t->writes);
    Py_CLEAR(t->native_writes);
    Py_CLEAR(t->calls);
    Py_CLEAR(t->peername);
    return 0;
}

void transport_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    transport_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *record_call(PyObject *self, const char *name) {
    PyObject *text = PyUnicode_FromString(name);
    if (text == nullptr) {
        return nullptr;
    }
    const int rc = PyList_Append(as_transport(self)->calls, text);
    Py_DECREF(text);
    if (rc < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *transport_write(PyObject *self, PyObject *data) {
    PyObject *copy = PyBytes_FromObject(data);
    if (copy == nullptr) {
        return nullptr;
    }
    const int rc = PyList_Append(as_transport(self)->writes, copy);
    Py_DECREF(copy);
    if (rc < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *transport_close(PyObject *self, PyObject *) { return record_call(self, "close"); }

PyObject *transport_pause_reading(PyObject *self, PyObject *) {
    return record_call(self, "pause_reading");
}

PyObject *transport_resume_reading(PyObject *self, PyObject *) {
    return record_call(self, "resume_reading");
}

PyObject *transport_get_extra_info(PyObject *self, PyObject *args) {
    const char *name = nullptr;
    PyObject *fallback = Py_None;
    if (!PyArg_ParseTuple(args, "s|O", &name, &fallback)) {
        return nullptr;
    }
    if (std::string_view(name) == "peername") {
        return Py_NewRef(as_transport(self)->peername);
    }
    return Py_NewRef(fallback);
}

PyMethodDef transport_methods[] = {
    {"write", transport_write, METH_O, nullptr},
    {"close", transport_close, METH_NOARGS, nullptr},
    {"pause_reading", transport_pause_reading, METH_NOARGS, nullptr},
    {"resume_reading", transport_resume_reading, METH_NOARGS, nullptr},
    {"get_extra_info", transport_get_extra_info, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef transport_members[] = {
    {"writes", Py_T_OBJECT_EX, offsetof(SocketTransport, writes), Py_READONLY, nullptr},
    {"native_writes", Py_T_OBJECT_EX, offsetof(SocketTransport, native_writes), Py_READONLY,
     nullptr},
    {"calls", Py_T_OBJECT_EX, offsetof(SocketTransport, calls), Py_READONLY, nullptr},
    {"peername", Py_T_OBJECT_EX, offsetof(SocketTransport, peername), 0, nullptr},
    {"native", Py_T_INT, offsetof(SocketTransport, native), 0, nullptr},
    {"fail_native", Py_T_INT, offsetof(SocketTransport, fail_native), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot transport_slots[] = {
    {Py_tp_doc, const_cast<char *>("A recording transport served by the reactor's C API.")},
    {Py_tp_new, reinterpret_cast<void *>(transport_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(transport_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(transport_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(transport_clear)},
    {Py_tp_methods, transport_methods},
    {Py_tp_members, transport_members},
    {0, nullptr},
};

PyType_Spec transport_spec = {
    kReactorTransportName,
    sizeof(SocketTransport),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    transport_slots,
};

PyObject *set_capi_version(PyObject *, PyObject *arg) {
    const long version = PyLong_AsLong(arg);
    if (version == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    transport_capi.version = static_cast<int>(version);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"set_capi_version", set_capi_version, METH_O,
     PyDoc_STR("set_capi_version(version) -> None: the version the capsule record reports.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef reactor_module = {
    PyModuleDef_HEAD_INIT,
    "pellix_test_reactor_stub",
    PyDoc_STR("Test-only stand-in for the reactor's transport C API."),
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pellix_test_reactor_stub(void) {
    PyObject *module = PyModule_Create(&reactor_module);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject *type = PyType_FromSpec(&transport_spec);
    PyObject *capsule = nullptr;
    if (type == nullptr) {
        goto error;
    }
    Py_XSETREF(socket_transport_type, reinterpret_cast<PyTypeObject *>(Py_NewRef(type)));
    if (PyModule_AddObjectRef(module, "SocketTransport", type) < 0) {
        goto error;
    }
    capsule = PyCapsule_New(&transport_capi, kTransportCApiCapsule, nullptr);
    if (capsule == nullptr || PyModule_AddObjectRef(module, kTransportCApiAttribute, capsule) < 0) {
        goto error;
    }
    Py_DECREF(type);
    Py_DECREF(capsule);
    return module;

error:
    Py_XDECREF(type);
    Py_XDECREF(capsule);
    Py_DECREF(module);
    return nullptr;
}
