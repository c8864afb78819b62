// TlsContext: a TLS server context of tls/context.h made from PEM files,
// for create_server(tls=...). Built natively from the files rather than
// taken from an ssl.SSLContext: the interpreter's context has no public way
// to hand its SSL_CTX over.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reactor/glue.h"
#include "reactor/tls_arguments.h"
#include "tls/context.h"

namespace {

// Owns all three members. tp_alloc zeroes them, so an object dropped halfway through context_new
// can be deallocated like a finished one.
struct TlsContextObject {
    PyObject_HEAD tls::ServerContext *context;
    PyObject *description;  // strong: str, for repr
    PyObject *ticket_keys;  // strong: the TicketKeyStore its keys are read from, or NULL
};

TlsContextObject *as_context(PyObject *o) { return reinterpret_cast<TlsContextObject *>(o); }

// certificates=: a sequence of (cert, key, chain or None, ocsp or None).
bool certificate_list(PyObject *certificates, std::vector<tls::CertificateFiles> *out) {
    // A list or tuple comes back as itself with a new reference, and another iterable is copied
    // into a list. Anything else raises TypeError with this text. An empty sequence is accepted
    // and adds nothing.
    PyObject *seq = PySequence_Fast(certificates, "certificates must be a sequence");
    if (seq == nullptr) {
        return false;
    }
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        PyObject *cert = nullptr, *key = nullptr, *chain = Py_None, *ocsp = Py_None;
        tls::CertificateFiles files;
        // The tuple test comes first because PyArg_ParseTuple requires a tuple. Only cert and key
        // are required in it: ("a.pem", "a.key") passes, with chain and ocsp left at None.
        ok = PyTuple_Check(item) && PyArg_ParseTuple(item, "OO|OO", &cert, &key, &chain, &ocsp) &&
             tls_path_argument(cert, &files.cert_file) && tls_path_argument(key, &files.key_file) &&
             tls_optional_path_argument(chain, &files.chain_file) &&
             tls_optional_path_argument(ocsp, &files.ocsp_file);
        // Only the tuple test fails without setting an exception. The other steps set their own,
        // which is kept because it says more.
        if (!ok && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError,
                            "certificates are (cert, key, chain or None, ocsp or None) tuples");
        }
        // Only complete entries are added. Those added before a failure stay in the vector, and
        // context_new discards it with its own return.
        if (ok) {
            out->push_back(std::move(files));
        }
    }
    // The items are borrowed from the sequence, so it is released only after the last one is read.
    Py_DECREF(seq);
    return ok;
}

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // The names follow the order of the format's targets: cert and key are required and may be
    // positional, the rest are keyword-only. A name added here needs its format letter and its
    // target at the same place.
    static const char *keywords[] = {
        "cert",          "key",          "chain",       "ocsp", "min_version", "ciphers",
        "ticket_period", "certificates", "ticket_keys", "ktls", "h2",          nullptr};
    PyObject *cert = nullptr, *key = nullptr, *chain = Py_None, *ocsp = Py_None;
    PyObject *certificates = Py_None, *ticket_keys = Py_None;
    const char *min_version = "TLSv1.2";
    const char *ciphers = nullptr;
    double ticket_period = 3600.0;
    // An int and not a bool, because the p format writes a C int; the same goes for h2.
    int ktls = 0;
    int h2 = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOszdOOpp:TlsContext",
                                     const_cast<char **>(keywords), &cert, &key, &chain, &ocsp,
                                     &min_version, &ciphers, &ticket_period, &certificates,
                                     &ticket_keys, &ktls, &h2)) {
        return nullptr;
    }
    // The type was created with its module, whose state holds the type object that the next check
    // compares with. NULL comes with an exception set.
    const auto *st = static_cast<const ReactorState *>(PyType_GetModuleState(type));
    if (st == nullptr) {
        return nullptr;
    }
    // The test has to come before ticket_key_store_ring and ticket_key_store_period, which cast
    // their argument without looking at its type.
    if (ticket_keys != Py_None && !Py_IS_TYPE(ticket_keys, st->ticket_key_store_type)) {
        PyErr_SetString(PyExc_TypeError, "ticket_keys must be a TicketKeyStore or None");
        return nullptr;
    }
    // Holds only the pairs from certificates=. The cert and key arguments go into the settings
    // instead, as the default pair.
    std::vector<tls::CertificateFiles> extra;
    if (certificates != Py_None && !certificate_list(certificates, &extra)) {
        return nullptr;
    }
    tls::ServerSettings settings;
    settings.h2 = h2 != 0;
    if (!tls_path_argument(cert, &settings.cert_file) ||
        !tls_path_argument(key, &settings.key_file) ||
        !tls_optional_path_argument(chain, &settings.chain_file) ||
        !tls_optional_path_argument(ocsp, &settings.ocsp_file)) {
        return nullptr;
    }
    if (!tls_min_version_argument(min_version, &settings.min_version)) {
        return nullptr;
    }
    if (ciphers != nullptr) {
        settings.ciphers = ciphers;
    }
    // Negated rather than written as <= 0.0 so that NaN is refused too, as every comparison with
    // NaN is false. The test also runs when a store will replace the value, so ticket_period=0
    // raises even together with ticket_keys.
    if (!(ticket_period > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "ticket_period must be above 0");
        return nullptr;
    }
    settings.ticket_period = ticket_period;
    settings.ktls = ktls != 0;
    // Overwrites the period set just above: with ticket_period left at 3600.0 and a store made
    // with 600.0, the context gets 600.0. The ring pointer is borrowed, and the caller's argument
    // keeps the store alive until the object takes its own reference below.
    if (ticket_keys != Py_None) {
        // The store's period rules: its owner rotates by it.
        settings.shared_keys = ticket_key_store_ring(ticket_keys);
        settings.ticket_period = ticket_key_store_period(ticket_keys);
    }
    std::string error;
    // Made before the Python object, so bad files or settings raise ValueError with nothing to
    // undo, and the unique_ptr covers the failures that follow.
    std::unique_ptr<tls::ServerContext> made = tls::ServerContext::create(settings, extra, &error);
    if (made == nullptr) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // Names the default certificate's file only; further pairs from certificates= do not show in
    // the repr.
    as_context(self)->description =
        PyUnicode_FromFormat("<TlsContext %s, %s and up>", settings.cert_file.c_str(), min_version);
    // The context and the store reference are not yet in the object, so this decref frees the
    // object alone and the unique_ptr frees the context.
    if (as_context(self)->description == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    as_context(self)->context = made.release();
    // Taken for as long as the context lives, because the context's settings point into the
    // store's key ring. Without it, a caller dropping its store would free the keys under a
    // context in use.
    as_context(self)->ticket_keys = ticket_keys != Py_None ? Py_NewRef(ticket_keys) : nullptr;
    return self;
}

void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The context reads the store's keys until it is gone.
    delete as_context(self)->context;
    // NULL when the context has keys of its own, hence the X form.
    Py_XDECREF(as_context(self)->ticket_keys);
    Py_XDECREF(as_context(self)->description);
    type->tp_free(self);
    // Last, as this may free the type that tp_free was just read from.
    Py_DECREF(type);
}

PyObject *context_repr(PyObject *self) { return Py_NewRef(as_context(self)->description); }

PyObject *context_ticket_keys_made(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_context(self)->context->ticket_keys().generation());
}

PyObject *context_ticket_keys(PyObject *self, void *) {
    // Either way the caller gets a new reference, with None standing for the null pointer.
    PyObject *store = as_context(self)->ticket_keys;
    return Py_NewRef(store != nullptr ? store : Py_None);
}

PyObject *context_ktls(PyObject *self, void *) {
    return PyBool_FromLong(as_context(self)->context->ktls());
}

// Ignores the object it is read from: the answer is about the running kernel and is asked for anew
// on each read, so it can differ from what the ktls attribute says.
PyObject *context_kernel_lists_ktls(PyObject *, void *) {
    return PyBool_FromLong(tls::kernel_lists_ktls());
}

PyGetSetDef context_getset[] = {
    {"ticket_keys_made", context_ticket_keys_made, nullptr,
     PyDoc_STR("Session ticket keys made so far (the first included)."), nullptr},
    {"ticket_keys", context_ticket_keys, nullptr,
     PyDoc_STR("The TicketKeyStore the tickets are sealed under, or None (keys of its own)."),
     nullptr},
    {"ktls", context_ktls, nullptr,
     PyDoc_STR("Whether the records are handed to the kernel (kTLS) where it takes them."),
     nullptr},
    {"kernel_lists_ktls", context_kernel_lists_ktls, nullptr,
     PyDoc_STR("Whether this kernel lists its tls module among the available TCP upper layers "
               "(/proc/sys/net/ipv4/tcp_available_ulp) at this moment."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("TlsContext(cert, key, *, chain=None, ocsp=None, min_version='TLSv1.2', "
                        "ciphers=None, ticket_period=3600.0, certificates=(), ticket_keys=None, "
                        "ktls=False, h2=False)\n\n"
                        "A TLS server context from PEM files: ALPN http/1.1 (h2 first with h2), "
                        "renegotiation refused, "
                        "session tickets under keys rotated every ticket_period seconds. "
                        "ocsp names a DER OCSP response stapled for a client that asks. "
                        "certificates, (cert, key, chain or None, ocsp or None) tuples, are chosen "
                        "by the name a client asks for (SNI); the first pair is the default. "
                        "ticket_keys, a TicketKeyStore, has the tickets sealed under keys shared "
                        "with other processes (its period then replaces ticket_period). "
                        "ktls has OpenSSL hand each connection's records to the kernel once the "
                        "handshake is done, where the kernel's tls module takes them, and keep "
                        "them in user space where it does not. "
                        "ValueError says why one cannot be made.")},
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(context_repr)},
    {Py_tp_getset, context_getset},
    {0, nullptr},
};

}  // namespace

// The object does without garbage collector support because it refers only to a str and a
// TicketKeyStore, neither of which can refer back to it. A new member able to hold arbitrary
// Python objects would need traverse and clear.
PyType_Spec tls_context_spec = {
    "pellix._native._reactor.TlsContext",
    sizeof(TlsContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    context_slots,
};

// Borrowed from the Python object, which has to outlive the use of the pointer; tls_attach keeps a
// reference to it beside the session.
ssl_ctx_st *tls_context_get(PyObject *context) { return as_context(context)->context->get(); }

bool is_tls_context(const ReactorState *st, PyObject *o) {
    // An exact match covers every instance, since the type's flags do not allow subclasses.
    return Py_IS_TYPE(o, st->tls_context_type);
}
