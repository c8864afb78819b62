// Module entry of pellix._native._reactor: the types, the capsule that
// lets the native request path write to these transports without a method
// call, and create_server / create_connection.
#include "reactor/glue.h"
#include "reactor/tls_client.h"

#include "loop/transport_capi.h"

namespace {

// The interpreter allocates this block zeroed, sized by reactor_module, before module_exec runs. A
// field not yet filled therefore reads as null, which the traverse and free functions below rely
// on.
ReactorState *state_of(PyObject *module) {
    return static_cast<ReactorState *>(PyModule_GetState(module));
}

// The capsule's functions are the same for every instance of the module:
// a transport is told by its type's own deallocator, which every
// SocketTransport type shares whichever module made it.

int capi_is_native(PyObject *transport) {
    // The type test comes first because the cast is only valid after it. A lost transport still
    // answers 1, since only kConnecting is excluded.
    return is_socket_transport(transport) &&
           reinterpret_cast<SocketTransport *>(transport)->state != kConnecting;
}

int capi_write_bytes(PyObject *transport, PyObject *bytes) {
    // Both checks guard unchecked operations below: the cast to SocketTransport and the PyBytes
    // macros, which read the object's memory without testing its type.
    if (!is_socket_transport(transport) || !PyBytes_Check(bytes)) {
        PyErr_SetString(PyExc_TypeError, "write_bytes() takes a SocketTransport and bytes");
        return -1;
    }
    return transport_write_bytes(reinterpret_cast<SocketTransport *>(transport),
                                 PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

// A wrong type gives -1 with TypeError set, the same form as a failure of transport_send_file. A
// result of 0 is no error: it means the kernel took nothing and the caller has to write the bytes
// itself.
long long capi_send_file(PyObject *transport, int fd, long long offset, long long count) {
    if (!is_socket_transport(transport)) {
        PyErr_SetString(PyExc_TypeError, "send_file() takes a SocketTransport");
        return -1;
    }
    return transport_send_file(reinterpret_cast<SocketTransport *>(transport), fd, offset, count);
}

// A foreign object answers 0 without an exception, so the caller cannot tell it from a transport
// with nothing pending.
int capi_input_pending(PyObject *transport) {
    if (!is_socket_transport(transport)) {
        return 0;
    }
    return transport_input_pending(reinterpret_cast<SocketTransport *>(transport)) ? 1 : 0;
}

// The -1 for a foreign object sets no exception and equals the answer for a missing address or one
// longer than `cap`. The text has no NUL, so the caller must use the returned length.
long capi_peer_host(PyObject *transport, char *out, unsigned long cap) {
    if (!is_socket_transport(transport)) {
        return -1;
    }
    return transport_peer_host(reinterpret_cast<SocketTransport *>(transport), out, cap);
}

int capi_set_reading(PyObject *transport, int paused) {
    if (!is_socket_transport(transport)) {
        PyErr_SetString(PyExc_TypeError, "set_reading() takes a SocketTransport");
        return -1;
    }
    // The callee returns nothing, so once the type check has passed this function reports success.
    transport_set_reading(reinterpret_cast<SocketTransport *>(transport), paused);
    return 0;
}

int capi_splice_begin(PyObject *from, PyObject *to, long long count, const SpliceReport *report,
                      PyObject *owner) {
    // Both ends are tested because both are cast. Unlike the write functions, a mismatch returns 0
    // with no exception set.
    if (!is_socket_transport(from) || !is_socket_transport(to)) {
        return 0;
    }
    return splice_relay_begin(reinterpret_cast<SocketTransport *>(from),
                              reinterpret_cast<SocketTransport *>(to), count, report, owner);
}

int capi_splice_to_file(PyObject *from, int fd, long long count, const SpliceReport *report,
                        PyObject *owner) {
    if (!is_socket_transport(from)) {
        return 0;
    }
    return splice_relay_to_file(reinterpret_cast<SocketTransport *>(from), fd, count, report,
                                owner);
}

// With no return value to report through, an object of another type is ignored silently.
void capi_splice_end_now(PyObject *from) {
    if (is_socket_transport(from)) {
        splice_relay_cancel(reinterpret_cast<SocketTransport *>(from));
    }
}

// The initializers are positional, so their order must follow the fields of TransportCApi, not the
// order of the definitions above: capi_splice_to_file comes last, after capi_splice_end_now. The
// table is static because the capsule stores only its address.
TransportCApi transport_capi = {
    kTransportCApiVersion, capi_is_native,      capi_write_bytes, capi_send_file,
    capi_input_pending,    capi_peer_host,      capi_set_reading, capi_splice_begin,
    capi_splice_end_now,   capi_splice_to_file,
};

PyObject *get_reactor(PyObject *module, PyObject *loop) {
    // The new reference from reactor_for passes straight to the Python caller. The cast works
    // because Reactor starts with PyObject_HEAD.
    return reinterpret_cast<PyObject *>(reactor_for(module, loop));
}

// The fastcall functions take four parameters where PyCFunction has two, hence the cast through a
// plain function pointer. The METH_ flags tell the interpreter which signature to call, so they
// must change together with the function. The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"create_server",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reactor_create_server)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("create_server(loop, protocol_factory, host=None, port=None, *, backlog=100, "
               "reuse_port=False, sock=None, tls=None, tls_log=None, max_connections=0, "
               "limit_log=None, share_limit_with=None) -> Server\n\n"
               "Listens on every address of host (all interfaces when None) or on the given "
               "listening socket, and serves each accepted connection with a SocketTransport "
               "and a protocol from protocol_factory(). With tls (a TlsContext) every "
               "connection is a TLS server connection; tls_log(event, reason) is called at "
               "most once a second when a TLS error is counted. With max_connections, "
               "accepting stops while that many connections are open (the listening sockets "
               "leave the reactor, clients wait in their queue) and resumes as one is lost; "
               "limit_log(pauses) is called at most once a second when it stops. A server "
               "made with share_limit_with=other counts its connections against other's "
               "limit, and stops and resumes with it.")},
    {"create_connection",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reactor_create_connection)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("create_connection(loop, protocol_factory, host, port, *, ssl=None, "
               "server_hostname=None, ssl_handshake_timeout=60.0) -> Future\n\n"
               "Connects without blocking; the future gives (transport, protocol). With ssl "
               "(a TlsClientContext) the connection is a TLS client verifying server_hostname "
               "(host when None): connection_made and the result follow the handshake, and a "
               "refused certificate fails the future with ssl.SSLCertVerificationError.")},
    {"get_reactor", get_reactor, METH_O,
     PyDoc_STR("get_reactor(loop) -> Reactor: the reactor of loop, made on first use.")},
    {nullptr, nullptr, 0, nullptr},
};

// Closing the generator while it is suspended at the yield raises GeneratorExit there, and the
// finally block then closes the reactor. It must have been advanced to the yield first, because a
// generator that never started runs no finally block. `ref` is called only at that moment, and a
// None answer, as a dead weak reference gives, skips the close.
const char kCloserSource[] =
    "async def closer(ref):\n"
    "    try:\n"
    "        yield\n"
    "    finally:\n"
    "        reactor = ref()\n"
    "        if reactor is not None:\n"
    "            reactor.close()\n";

// Returns a new reference, or null with the import's or the lookup's exception set.
PyObject *attr_of(const char *module, const char *name) {
    PyObject *m = PyImport_ImportModule(module);
    if (m == nullptr) {
        return nullptr;
    }
    PyObject *value = PyObject_GetAttrString(m, name);
    // The module can be released before `value` is checked, because the attribute lookup returned
    // a reference of its own.
    Py_DECREF(m);
    return value;
}

// The slot is written even on failure. It then holds null, which the state's cleanup skips.
int intern(PyObject **slot, const char *text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot == nullptr ? -1 : 0;
}

// Each result goes into the state as soon as it is made, so a failure midway needs no unwinding of
// those fields: module_free drops whatever was filled. Only the locals have to be released by hand
// on each exit.
int init_names(ReactorState *st) {
    // A name field added to ReactorState needs a row here, or it stays null.
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&st->get_buffer, "get_buffer"},
        {&st->buffer_updated, "buffer_updated"},
        {&st->data_received, "data_received"},
        {&st->eof_received, "eof_received"},
        {&st->connection_made, "connection_made"},
        {&st->connection_lost, "connection_lost"},
        {&st->pause_writing, "pause_writing"},
        {&st->resume_writing, "resume_writing"},
        {&st->call_soon, "call_soon"},
        {&st->call_later, "call_later"},
        {&st->call_exception_handler, "call_exception_handler"},
        {&st->create_future, "create_future"},
        {&st->set_result, "set_result"},
        {&st->set_exception, "set_exception"},
        {&st->cancelled, "cancelled"},
        {&st->done, "done"},
        {&st->add_done_callback, "add_done_callback"},
        {&st->add_reader, "add_reader"},
        {&st->remove_reader, "remove_reader"},
        {&st->close, "close"},
        {&st->fileno, "fileno"},
        {&st->detach, "detach"},
        {&st->cancel, "cancel"},
    };
    for (auto &entry : table) {
        if (intern(entry.slot, entry.text) < 0) {
            return -1;
        }
    }
    st->minus_one = PyLong_FromLong(-1);
    st->buffered_protocol = attr_of("asyncio.protocols", "BufferedProtocol");
    st->socket_type = attr_of("socket", "socket");
    st->transport_socket = attr_of("asyncio.trsock", "TransportSocket");
    st->weakref_type = attr_of("weakref", "ref");
    st->get_running_loop = attr_of("asyncio.events", "_get_running_loop");
    st->ssl_error = attr_of("ssl", "SSLError");
    st->ssl_eof_error = attr_of("ssl", "SSLEOFError");
    st->ssl_cert_verification_error = attr_of("ssl", "SSLCertVerificationError");
    // Only the instance made from this type is kept, as the registry, so the type stays a local
    // and every exit below must release it.
    PyObject *weak_dict = attr_of("weakref", "WeakKeyDictionary");
    if (st->minus_one == nullptr || st->buffered_protocol == nullptr ||
        st->socket_type == nullptr || st->transport_socket == nullptr ||
        st->weakref_type == nullptr || st->get_running_loop == nullptr || weak_dict == nullptr ||
        st->ssl_error == nullptr || st->ssl_eof_error == nullptr ||
        st->ssl_cert_verification_error == nullptr) {
        Py_XDECREF(weak_dict);
        return -1;
    }
    // Py_file_input compiles the text as a module body. Running it returns None and leaves
    // `closer` defined in `globals`, which is why the result is discarded and the function looked
    // up afterwards.
    PyObject *code = Py_CompileString(kCloserSource, "<pellix._native._reactor>", Py_file_input);
    PyObject *globals = PyDict_New();
    // PyEval_GetBuiltins returns a borrowed reference and the dictionary takes its own, so nothing
    // has to be released for it.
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
    // The lookup gives a borrowed reference, so the state must take its own before `globals` is
    // released. The function itself keeps that dictionary alive.
    st->closer_function = PyDict_GetItemString(globals, "closer");
    Py_XINCREF(st->closer_function);
    Py_DECREF(globals);
    st->registry = PyObject_CallNoArgs(weak_dict);
    Py_DECREF(weak_dict);
    return st->closer_function == nullptr || st->registry == nullptr ? -1 : 0;
}

// Creating the type with its module lets the type's code find this module's state. The created
// reference goes to the slot and PyModule_AddObjectRef takes a second one for the attribute, so
// the state keeps the type even if Python code deletes the name.
int add_type(PyObject *module, const char *name, PyType_Spec *type_form, PyTypeObject **slot) {
    PyObject *type = PyType_FromModuleAndSpec(module, type_form, nullptr);
    if (type == nullptr) {
        return -1;
    }
    *slot = reinterpret_cast<PyTypeObject *>(type);
    return PyModule_AddObjectRef(module, name, type);
}

int module_exec(PyObject *module) {
    ReactorState *st = state_of(module);
    // The chain stops at the first failure with its exception set. Types already made stay in
    // their slots for module_free.
    if (init_names(st) < 0 || add_type(module, "Reactor", &reactor_spec, &st->reactor_type) < 0 ||
        add_type(module, "SocketTransport", &transport_spec, &st->transport_type) < 0 ||
        add_type(module, "Server", &server_spec, &st->server_type) < 0 ||
        add_type(module, "TlsContext", &tls_context_spec, &st->tls_context_type) < 0 ||
        add_type(module, "TlsClientContext", &tls_client_context_spec,
                 &st->tls_client_context_type) < 0 ||
        add_type(module, "TicketKeyStore", &ticket_key_store_spec, &st->ticket_key_store_type) <
            0) {
        return -1;
    }
    // The capsule needs no destructor, since the table it points at is static.
    PyObject *capsule = PyCapsule_New(&transport_capi, kTransportCApiCapsule, nullptr);
    if (capsule == nullptr) {
        return -1;
    }
    const int rc = PyModule_AddObjectRef(module, kTransportCApiAttribute, capsule);
    // PyModule_AddObjectRef does not steal the reference, so the local one is dropped whether or
    // not the call succeeded.
    Py_DECREF(capsule);
    return rc;
}

// The state seen as the array of strong references it is.
constexpr std::size_t kStateRefs = sizeof(ReactorState) / sizeof(PyObject *);
// This proves only that the size is a whole number of pointers. With 8-byte pointers a lone int
// field would be padded to 8 bytes and still pass, then be visited as an object. Every field of
// ReactorState must therefore be an object pointer.
static_assert(sizeof(ReactorState) == kStateRefs * sizeof(PyObject *));

PyObject **state_refs(PyObject *module) { return reinterpret_cast<PyObject **>(state_of(module)); }

int module_traverse(PyObject *module, visitproc visit, void *arg) {
    PyObject **refs = state_refs(module);
    for (std::size_t i = 0; i < kStateRefs; ++i) {
        // Py_VISIT skips null fields, so a partly filled state can be traversed, and it returns
        // from this function at once when the visitor answers nonzero.
        Py_VISIT(refs[i]);
    }
    return 0;
}

// Breaks the cycle module -> type -> module. The names and imported objects
// refer to nothing of the module and stay until it is freed: an object of
// the module torn down in the same collection may still use them.
int module_clear(PyObject *module) {
    ReactorState *st = state_of(module);
    // Py_CLEAR nulls each field before dropping the reference, so module_free later passes over
    // these. Code that can still run after this point must not count on the type fields being set.
    Py_CLEAR(st->reactor_type);
    Py_CLEAR(st->transport_type);
    Py_CLEAR(st->server_type);
    Py_CLEAR(st->tls_context_type);
    Py_CLEAR(st->tls_client_context_type);
    Py_CLEAR(st->ticket_key_store_type);
    return 0;
}

// Releases whatever is left, names and imported objects included. It also serves a module whose
// exec slot failed, because the fields never reached are null.
void module_free(void *module) {
    PyObject **refs = state_refs(static_cast<PyObject *>(module));
    for (std::size_t i = 0; i < kStateRefs; ++i) {
        Py_CLEAR(refs[i]);
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    // Every Python object lives in the module's state and every epoll set in
    // a reactor of one loop, so each interpreter gets its own; the capsule's
    // functions hold nothing of an interpreter. Declared without a GIL of
    // its own per interpreter: that has not been shown safe.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

// The definition is shared by all instances of the module, while sizeof(ReactorState) gives each
// its own state block.
PyModuleDef reactor_module = {
    PyModuleDef_HEAD_INIT,
    "pellix._native._reactor",
    PyDoc_STR("Sockets driven natively inside an asyncio event loop."),
    sizeof(ReactorState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

// Returns the definition instead of a finished module (multi-phase initialization). The import
// machinery then creates the module and runs module_exec on it, so every new module object gets
// its own types and registry.
PyMODINIT_FUNC PyInit__reactor(void) { return PyModuleDef_Init(&reactor_module); }
