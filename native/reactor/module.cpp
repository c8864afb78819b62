// Module entry of pellix._native._reactor: the types, the capsule that
// lets the native request path write to these transports without a method
// call, and create_server / create_connection.
#include "reactor/glue.h"

#include "core/transport_capi.h"

PyTypeObject *reactor_type = nullptr;
PyTypeObject *transport_type = nullptr;
PyTypeObject *server_type = nullptr;
Names names = {};

namespace {

int capi_is_native(PyObject *transport) {
    return Py_IS_TYPE(transport, transport_type) &&
           reinterpret_cast<SocketTransport *>(transport)->state != kConnecting;
}

int capi_write_bytes(PyObject *transport, PyObject *bytes) {
    if (!Py_IS_TYPE(transport, transport_type) || !PyBytes_Check(bytes)) {
        PyErr_SetString(PyExc_TypeError, "write_bytes() takes a SocketTransport and bytes");
        return -1;
    }
    return transport_write_bytes(reinterpret_cast<SocketTransport *>(transport),
                                 PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

long long capi_send_file(PyObject *transport, int fd, long long offset, long long count) {
    if (!Py_IS_TYPE(transport, transport_type)) {
        PyErr_SetString(PyExc_TypeError, "send_file() takes a SocketTransport");
        return -1;
    }
    return transport_send_file(reinterpret_cast<SocketTransport *>(transport), fd, offset, count);
}

TransportCApi transport_capi = {kTransportCApiVersion, capi_is_native, capi_write_bytes, capi_send_file};

PyObject *get_reactor(PyObject *, PyObject *loop) {
    return reinterpret_cast<PyObject *>(reactor_for(loop));
}

PyMethodDef module_methods[] = {
    {"create_server", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reactor_create_server)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("create_server(loop, protocol_factory, host=None, port=None, *, backlog=100, "
               "reuse_port=False, sock=None) -> Server\n\n"
               "Listens on every address of host (all interfaces when None) or on the given "
               "listening socket, and serves each accepted connection with a SocketTransport "
               "and a protocol from protocol_factory().")},
    {"create_connection",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reactor_create_connection)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("create_connection(loop, protocol_factory, host, port) -> Future\n\n"
               "Connects without blocking; the future gives (transport, protocol).")},
    {"get_reactor", get_reactor, METH_O,
     PyDoc_STR("get_reactor(loop) -> Reactor: the reactor of loop, made on first use.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef reactor_module = {
    PyModuleDef_HEAD_INIT,
    "pellix._native._reactor",
    PyDoc_STR("Sockets driven natively inside an asyncio event loop."),
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const char kCloserSource[] =
    "async def closer(ref):\n"
    "    try:\n"
    "        yield\n"
    "    finally:\n"
    "        reactor = ref()\n"
    "        if reactor is not None:\n"
    "            reactor.close()\n";

PyObject *attr_of(const char *module, const char *name) {
    PyObject *m = PyImport_ImportModule(module);
    if (m == nullptr) {
        return nullptr;
    }
    PyObject *value = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return value;
}

int intern(PyObject **slot, const char *text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot == nullptr ? -1 : 0;
}

int init_names() {
    if (names.registry != nullptr) {
        return 0;
    }
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&names.get_buffer, "get_buffer"},
        {&names.buffer_updated, "buffer_updated"},
        {&names.data_received, "data_received"},
        {&names.eof_received, "eof_received"},
        {&names.connection_made, "connection_made"},
        {&names.connection_lost, "connection_lost"},
        {&names.pause_writing, "pause_writing"},
        {&names.resume_writing, "resume_writing"},
        {&names.call_soon, "call_soon"},
        {&names.call_later, "call_later"},
        {&names.call_exception_handler, "call_exception_handler"},
        {&names.create_future, "create_future"},
        {&names.set_result, "set_result"},
        {&names.set_exception, "set_exception"},
        {&names.cancelled, "cancelled"},
        {&names.done, "done"},
        {&names.add_done_callback, "add_done_callback"},
        {&names.add_reader, "add_reader"},
        {&names.remove_reader, "remove_reader"},
        {&names.close, "close"},
        {&names.fileno, "fileno"},
        {&names.detach, "detach"},
    };
    for (auto &entry : table) {
        if (intern(entry.slot, entry.text) < 0) {
            return -1;
        }
    }
    names.buffered_protocol = attr_of("asyncio.protocols", "BufferedProtocol");
    names.socket_type = attr_of("socket", "socket");
    names.transport_socket = attr_of("asyncio.trsock", "TransportSocket");
    names.weakref_type = attr_of("weakref", "ref");
    names.get_running_loop = attr_of("asyncio.events", "_get_running_loop");
    PyObject *weak_dict = attr_of("weakref", "WeakKeyDictionary");
    if (names.buffered_protocol == nullptr || names.socket_type == nullptr ||
        names.transport_socket == nullptr || names.weakref_type == nullptr ||
        names.get_running_loop == nullptr || weak_dict == nullptr) {
        Py_XDECREF(weak_dict);
        return -1;
    }
    PyObject *code = Py_CompileString(kCloserSource, "<pellix._native._reactor>", Py_file_input);
    PyObject *globals = PyDict_New();
    if (code == nullptr || globals == nullptr ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(code);
        Py_XDECREF(globals);
        Py_DECREF(weak_dict);
        return -1;
    }
    PyObject *ran = PyEval_EvalCode(code, globals, globals);
    Py_DECREF(code);
    if (ran == nullptr) {
        Py_DECREF(globals);
        Py_DECREF(weak_dict);
        return -1;
    }
    Py_DECREF(ran);
    names.closer_function = PyDict_GetItemString(globals, "closer");
    Py_XINCREF(names.closer_function);
    Py_DECREF(globals);
    names.registry = PyObject_CallNoArgs(weak_dict);
    Py_DECREF(weak_dict);
    return names.closer_function == nullptr || names.registry == nullptr ? -1 : 0;
}

int add_type(PyObject *module, const char *name, PyType_Spec *type_form, PyTypeObject **slot) {
    PyObject *type = PyType_FromSpec(type_form);
    if (type == nullptr) {
        return -1;
    }
    Py_XSETREF(*slot, reinterpret_cast<PyTypeObject *>(Py_NewRef(type)));
    const int rc = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return rc;
}

}  // namespace

PyMODINIT_FUNC PyInit__reactor(void) {
    if (init_names() < 0) {
        return nullptr;
    }
    PyObject *module = PyModule_Create(&reactor_module);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject *capsule = nullptr;
    if (add_type(module, "Reactor", &reactor_spec, &reactor_type) < 0 ||
        add_type(module, "SocketTransport", &transport_spec, &transport_type) < 0 ||
        add_type(module, "Server", &server_spec, &server_type) < 0) {
        goto error;
    }
    capsule = PyCapsule_New(&transport_capi, kTransportCApiCapsule, nullptr);
    if (capsule == nullptr || PyModule_AddObjectRef(module, kTransportCApiAttribute, capsule) < 0) {
        goto error;
    }
    Py_DECREF(capsule);
    return module;

error:
    Py_XDECREF(capsule);
    Py_DECREF(module);
    return nullptr;
}
