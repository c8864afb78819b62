// TlsClientContext: the TLS client context of tls/client_context.h for
// create_connection(ssl=...), and the exceptions of a failed client
// handshake. Built natively from files, as TlsContext is: the interpreter's
// ssl.SSLContext has no public way to hand its SSL_CTX over.
#include <memory>
#include <string>

#include "reactor/tls_arguments.h"
#include "reactor/tls_client.h"
#include "tls/client_context.h"

namespace {

// Owns both members. Either can still be null when context_new gives up halfway, which
// context_dealloc has to cope with.
struct ClientContextObject {
    PyObject_HEAD tls::ClientContext *context;
    PyObject *description;  // strong: str, for repr
};

ClientContextObject *as_context(PyObject *o) { return reinterpret_cast<ClientContextObject *>(o); }

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // The names follow the order of the format's targets. The $ makes all of them keyword-only; s
    // refuses None for min_version, while z takes None for ciphers and leaves the pointer null.
    static const char *keywords[] = {"ca", "cert", "key", "min_version", "ciphers", nullptr};
    PyObject *ca = Py_None, *cert = Py_None, *key = Py_None;
    const char *min_version = "TLSv1.2";
    const char *ciphers = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOsz:TlsClientContext",
                                     const_cast<char **>(keywords), &ca, &cert, &key, &min_version,
                                     &ciphers)) {
        return nullptr;
    }
    tls::ClientSettings settings;
    // The chain stops at the first argument that fails, so the exception that conversion set is
    // the one the caller sees. Each argument given as None leaves its path in the settings as it
    // was.
    if (!tls_optional_path_argument(ca, &settings.ca_file) ||
        !tls_optional_path_argument(cert, &settings.cert_file) ||
        !tls_optional_path_argument(key, &settings.key_file)) {
        return nullptr;
    }
    if (!tls_min_version_argument(min_version, &settings.min_version)) {
        return nullptr;
    }
    // A null pointer means no list was given, and the settings keep their own default.
    if (ciphers != nullptr) {
        settings.ciphers = ciphers;
    }
    std::string error;
    // Made before the Python object: a file or setting that is refused becomes a ValueError with
    // the native reason, and the unique_ptr frees the context on each failing path below.
    std::unique_ptr<tls::ClientContext> made = tls::ClientContext::create(settings, &error);
    if (made == nullptr) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // Formatted once here, so that repr needs neither the settings nor the native context. With no
    // arguments it reads: <TlsClientContext verifying against the system's store, TLSv1.2 and up>.
    as_context(self)->description = PyUnicode_FromFormat(
        "<TlsClientContext verifying against %s%s, %s and up>",
        settings.ca_file.empty() ? "the system's store" : settings.ca_file.c_str(),
        settings.cert_file.empty() ? "" : ", with a client certificate", min_version);
    // The object's context pointer is still null here, because tp_alloc zeroes the memory. The
    // dealloc run by this decref therefore deletes nothing, and the unique_ptr frees the native
    // context once.
    if (as_context(self)->description == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    // Released only after the last step that can fail, so that there is one owner at each moment.
    as_context(self)->context = made.release();
    return self;
}

void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete as_context(self)->context;
    // The X form is needed for an object whose description could not be made.
    Py_XDECREF(as_context(self)->description);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *context_repr(PyObject *self) { return Py_NewRef(as_context(self)->description); }

PyObject *context_sessions(PyObject *self, void *) {
    return PyLong_FromSize_t(as_context(self)->context->sessions());
}

PyGetSetDef context_getset[] = {
    {"sessions", context_sessions, nullptr,
     PyDoc_STR("Origins (address and name) with a session kept for the next connection."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "TlsClientContext(*, ca=None, cert=None, key=None, min_version='TLSv1.2', "
         "ciphers=None)\n\n"
         "A TLS client context for create_connection(ssl=...): the server's certificate is "
         "always verified, against the CA certificates of ca (PEM) or the system's store, for "
         "the connection's server_hostname (an IP address is checked as one and not sent by "
         "SNI). cert and key give a client certificate; ALPN offers http/1.1; renegotiation is "
         "refused. Each origin's connections resume the session of the one before. "
         "ValueError says why one cannot be made.")},
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(context_repr)},
    {Py_tp_getset, context_getset},
    {0, nullptr},
};

// Sets `value` (owned, may be NULL) as attribute `name` of `exc`; false on failure.
bool set_attribute(PyObject *exc, const char *name, PyObject *value) {
    // A null value skips the set and leaves the exception of the call that failed to make it.
    // Callers can thus pass a freshly made object straight in without testing it.
    const bool ok = value != nullptr && PyObject_SetAttrString(exc, name, value) == 0;
    // Setting an attribute takes its own reference, so the one passed in is dropped whether or not
    // it worked.
    Py_XDECREF(value);
    return ok;
}

// An ssl module error `type`(number, text) with its `library` and
// `reason` attributes, which the ssl module fills too.
PyObject *ssl_error(PyObject *type, int number, const std::string &reason,
                    const std::string &text) {
    // The number and text become the two constructor arguments, which an OSError subclass such as
    // ssl.SSLError stores as errno and strerror.
    PyObject *exc = PyObject_CallFunction(type, "is", number, text.c_str());
    if (exc == nullptr) {
        return nullptr;
    }
    // If library fails, the string for reason is not even created, so no second call runs with an
    // exception set.
    if (!set_attribute(exc, "library", PyUnicode_FromString("SSL")) ||
        !set_attribute(exc, "reason", PyUnicode_FromString(reason.c_str()))) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

}  // namespace

PyType_Spec tls_client_context_spec = {
    "pellix._native._reactor.TlsClientContext",
    sizeof(ClientContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    context_slots,
};

// Borrowed: the pointer lasts as long as the Python object, and the cast checks nothing.
tls::ClientContext *tls_client_context_get(PyObject *context) {
    return as_context(context)->context;
}

bool is_tls_client_context(const ReactorState *st, PyObject *o) {
    return Py_IS_TYPE(o, st->tls_client_context_type);
}

PyObject *tls_client_handshake_error(const ReactorState *st, const tls::Session &session,
                                     tls::Step step) {
    long code = 0;
    // Asked before the step is looked at, because a refused certificate also ends the handshake as
    // a failed step and would otherwise come out as a plain SSLError without the verify details.
    const std::string refused = tls::verify_failure(session.handle(), &code);
    if (!refused.empty()) {
        PyObject *exc =
            ssl_error(st->ssl_cert_verification_error, 1, "CERTIFICATE_VERIFY_FAILED",
                      "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + refused);
        // A failure to add either attribute drops the half-filled exception and returns NULL with
        // the new error set.
        if (exc != nullptr &&
            (!set_attribute(exc, "verify_code", PyLong_FromLong(code)) ||
             !set_attribute(exc, "verify_message",
                            PyUnicode_FromStringAndSize(
                                refused.data(), static_cast<Py_ssize_t>(refused.size()))))) {
            Py_CLEAR(exc);
        }
        return exc;
    }
    // An orderly close counts as an end of stream too, since neither may come before the handshake
    // is done. This goes before the errno test, so an ended stream is reported as SSLEOFError
    // whatever errno holds.
    if (step == tls::Step::kTruncated || step == tls::Step::kClosed) {
        return ssl_error(st->ssl_eof_error, 8, "UNEXPECTED_EOF_WHILE_READING",
                         "[SSL: UNEXPECTED_EOF_WHILE_READING] EOF occurred in violation of "
                         "protocol (the connection ended during the TLS handshake)");
    }
    // Zero means that no socket error was recorded. Called with an errno, OSError picks the
    // matching subclass itself: ECONNRESET gives ConnectionResetError.
    if (session.sys_errno() != 0) {
        return PyObject_CallFunction(PyExc_OSError, "is", session.sys_errno(),
                                     session.reason().c_str());
    }
    return ssl_error(st->ssl_error, 1, session.reason(), session.reason());
}

PyObject *tls_client_timeout_error(double seconds) {
    // PyUnicode_FromFormat has no conversion for a double, so the number goes through a float
    // object and its repr: 60.0 gives "longer than 60.0 seconds". Each later step runs only if the
    // one before made its object, which keeps the first exception in place when NULL is returned.
    PyObject *limit = PyFloat_FromDouble(seconds);
    PyObject *text = limit == nullptr ? nullptr
                                      : PyUnicode_FromFormat(
                                            "the TLS handshake took longer than %R seconds", limit);
    PyObject *exc = text == nullptr ? nullptr : PyObject_CallOneArg(PyExc_TimeoutError, text);
    Py_XDECREF(limit);
    Py_XDECREF(text);
    return exc;
}
