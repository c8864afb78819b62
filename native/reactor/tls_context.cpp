// TlsContext: a TLS server context of tls/context.h made from PEM files,
// for create_server(tls=...). Built natively from the files rather than
// taken from an ssl.SSLContext: the interpreter's context has no public way
// to hand its SSL_CTX over.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reactor/glue.h"
#include "tls/context.h"

namespace {

struct TlsContextObject {
    PyObject_HEAD tls::ServerContext *context;
    PyObject *description;  // strong: str, for repr
};

TlsContextObject *as_context(PyObject *o) { return reinterpret_cast<TlsContextObject *>(o); }

// A path argument (str, bytes or os.PathLike) as a std::string; false with
// an exception set.
bool path_of(PyObject *arg, std::string *out) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(arg, &bytes)) {
        return false;
    }
    out->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

// certificates=: a sequence of (cert, key, chain or None, ocsp or None).
bool certificate_list(PyObject *certificates, std::vector<tls::CertificateFiles> *out) {
    PyObject *seq = PySequence_Fast(certificates, "certificates must be a sequence");
    if (seq == nullptr) {
        return false;
    }
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        PyObject *cert = nullptr, *key = nullptr, *chain = Py_None, *ocsp = Py_None;
        tls::CertificateFiles files;
        ok = PyTuple_Check(item) && PyArg_ParseTuple(item, "OO|OO", &cert, &key, &chain, &ocsp) &&
             path_of(cert, &files.cert_file) && path_of(key, &files.key_file) &&
             (chain == Py_None || path_of(chain, &files.chain_file)) &&
             (ocsp == Py_None || path_of(ocsp, &files.ocsp_file));
        if (!ok && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError,
                            "certificates are (cert, key, chain or None, ocsp or None) tuples");
        }
        if (ok) {
            out->push_back(std::move(files));
        }
    }
    Py_DECREF(seq);
    return ok;
}

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"cert",        "key",     "chain",         "ocsp",
                                     "min_version", "ciphers", "ticket_period", "certificates",
                                     "h2",          nullptr};
    PyObject *cert = nullptr, *key = nullptr, *chain = Py_None, *ocsp = Py_None;
    PyObject *certificates = Py_None;
    const char *min_version = "TLSv1.2";
    const char *ciphers = nullptr;
    double ticket_period = 3600.0;
    int h2 = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOszdOp:TlsContext",
                                     const_cast<char **>(keywords), &cert, &key, &chain, &ocsp,
                                     &min_version, &ciphers, &ticket_period, &certificates, &h2)) {
        return nullptr;
    }
    std::vector<tls::CertificateFiles> extra;
    if (certificates != Py_None && !certificate_list(certificates, &extra)) {
        return nullptr;
    }
    tls::ServerSettings settings;
    settings.h2 = h2 != 0;
    if (!path_of(cert, &settings.cert_file) || !path_of(key, &settings.key_file) ||
        (chain != Py_None && !path_of(chain, &settings.chain_file)) ||
        (ocsp != Py_None && !path_of(ocsp, &settings.ocsp_file))) {
        return nullptr;
    }
    const std::string version = min_version;
    if (version == "TLSv1.2") {
        settings.min_version = 0x0303;
    } else if (version == "TLSv1.3") {
        settings.min_version = 0x0304;
    } else {
        PyErr_Format(PyExc_ValueError, "min_version is 'TLSv1.2' or 'TLSv1.3', not '%s'",
                     min_version);
        return nullptr;
    }
    if (ciphers != nullptr) {
        settings.ciphers = ciphers;
    }
    if (!(ticket_period > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "ticket_period must be above 0");
        return nullptr;
    }
    settings.ticket_period = ticket_period;
    std::string error;
    std::unique_ptr<tls::ServerContext> made = tls::ServerContext::create(settings, extra, &error);
    if (made == nullptr) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    as_context(self)->description =
        PyUnicode_FromFormat("<TlsContext %s, %s and up>", settings.cert_file.c_str(), min_version);
    if (as_context(self)->description == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    as_context(self)->context = made.release();
    return self;
}

void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete as_context(self)->context;
    Py_XDECREF(as_context(self)->description);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *context_repr(PyObject *self) { return Py_NewRef(as_context(self)->description); }

PyObject *context_ticket_keys_made(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_context(self)->context->ticket_keys().generation());
}

PyGetSetDef context_getset[] = {
    {"ticket_keys_made", context_ticket_keys_made, nullptr,
     PyDoc_STR("Session ticket keys made so far (the first included)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("TlsContext(cert, key, *, chain=None, ocsp=None, min_version='TLSv1.2', "
                        "ciphers=None, ticket_period=3600.0, certificates=(), h2=False)\n\n"
                        "A TLS server context from PEM files: ALPN http/1.1 (h2 first with h2), "
                        "renegotiation refused, "
                        "session tickets under keys rotated every ticket_period seconds. "
                        "ocsp names a DER OCSP response stapled for a client that asks. "
                        "certificates, (cert, key, chain or None, ocsp or None) tuples, are chosen "
                        "by the name a client asks for (SNI); the first pair is the default. "
                        "ValueError says why one cannot be made.")},
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(context_repr)},
    {Py_tp_getset, context_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec tls_context_spec = {
    "pellix._native._reactor.TlsContext",
    sizeof(TlsContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    context_slots,
};

ssl_ctx_st *tls_context_get(PyObject *context) { return as_context(context)->context->get(); }

bool is_tls_context(const ReactorState *st, PyObject *o) {
    return Py_IS_TYPE(o, st->tls_context_type);
}
