// request_headers(): the outbound header list of one request forwarded by the
// interpreter path. The same rules as the native head writer: managed and
// Connection-listed fields are dropped, Host is remembered, and the
// forwarding fields are appended.
#include "headers/request_headers.h"

#include <cstring>
#include <string_view>

#include "http/forwarding.h"
#include "http/syntax.h"

namespace {

struct Arguments {
    PyObject *inbound;  // all borrowed from the call
    PyObject *client;
    PyObject *scheme;
    PyObject *via;
};

// What the pass over the inbound fields keeps. Every field is a strong
// reference (or NULL), so that code run by an item's iteration cannot pull
// anything out from under the pass.
struct Collected {
    PyObject *out;          // list of (name, value) tuples
    PyObject *host;         // value of the last Host field
    PyObject *connections;  // list of every Connection value, or NULL
    PyObject *vias;         // list of the inbound Via values, or NULL
};

void collected_clear(Collected *c) {
    Py_CLEAR(c->out);
    Py_CLEAR(c->host);
    Py_CLEAR(c->connections);
    Py_CLEAR(c->vias);
}

bool names_equal(PyObject *name, std::string_view literal) {
    return name_equals(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name), literal);
}

ByteSpan span_of(PyObject *bytes) { return {PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)}; }

int bytes_are_field_value(PyObject *b) {
    return is_field_value(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
}

// Checks the call's shape and keywords, in the order their errors are
// reported.
int parse_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Arguments *a) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "request_headers() takes exactly one positional argument");
        return -1;
    }
    a->inbound = args[0];
    a->client = a->scheme = a->via = nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        if (PyUnicode_EqualToUTF8(key, "client")) {
            a->client = value;
        } else if (PyUnicode_EqualToUTF8(key, "scheme")) {
            a->scheme = value;
        } else if (PyUnicode_EqualToUTF8(key, "via")) {
            a->via = value;
        } else {
            PyErr_Format(PyExc_TypeError, "request_headers() got an unexpected keyword argument %R",
                         key);
            return -1;
        }
    }
    if (a->client == nullptr || a->scheme == nullptr || a->via == nullptr) {
        PyErr_SetString(PyExc_TypeError, "request_headers() requires client, scheme and via");
        return -1;
    }
    if (!PyBytes_Check(a->scheme) || !PyBytes_Check(a->via)) {
        PyErr_SetString(PyExc_TypeError, "scheme and via must be bytes");
        return -1;
    }
    if (!bytes_are_field_value(a->scheme) || !bytes_are_field_value(a->via)) {
        PyErr_SetString(PyExc_ValueError, "invalid scheme or via field value");
        return -1;
    }
    if (a->client != Py_None && !PyUnicode_Check(a->client)) {
        PyErr_SetString(PyExc_TypeError, "client must be str or None");
        return -1;
    }
    return 0;
}

// The client address as Latin-1 bytes (new reference), or NULL with the
// encoding error or a ValueError set.
PyObject *encode_client(PyObject *client) {
    PyObject *encoded = PyUnicode_AsLatin1String(client);
    if (encoded == nullptr) {
        return nullptr;
    }
    if (!bytes_are_field_value(encoded)) {
        PyErr_SetString(PyExc_ValueError, "invalid client field value");
        Py_DECREF(encoded);
        return nullptr;
    }
    return encoded;
}

// Appends `value` to the list in `*slot`, creating the list on first use.
int append_to_lazy_list(PyObject **slot, PyObject *value) {
    if (*slot == nullptr) {
        *slot = PyList_New(0);
        if (*slot == nullptr) {
            return -1;
        }
    }
    return PyList_Append(*slot, value);
}

// Judges one inbound item and routes it: remembered, dropped or kept.
int collect_item(PyObject *item, Collected *c) {
    PyObject *pair = nullptr;
    PyObject *name = nullptr;
    PyObject *value = nullptr;
    int rc = -1;
    pair = PySequence_Fast(item, "each header must be a (name, value) pair");
    if (pair == nullptr) {
        goto done;
    }
    if (PySequence_Fast_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_ValueError, "each header must be a (name, value) pair");
        goto done;
    }
    name = Py_NewRef(PySequence_Fast_GET_ITEM(pair, 0));
    value = Py_NewRef(PySequence_Fast_GET_ITEM(pair, 1));
    if (!PyBytes_Check(name) || !PyBytes_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "header names and values must be bytes");
        goto done;
    }
    // Names are checked, never folded: they are the caller's objects.
    if (!is_token(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name)) ||
        !bytes_are_field_value(value)) {
        PyErr_SetString(PyExc_ValueError, "invalid header name or value");
        goto done;
    }
    if (names_equal(name, kHostName)) {
        Py_XSETREF(c->host, Py_NewRef(value));
    } else if (names_equal(name, kConnectionName)) {
        if (append_to_lazy_list(&c->connections, value) < 0) {
            goto done;
        }
    } else if (names_equal(name, kViaName)) {
        if (append_to_lazy_list(&c->vias, value) < 0) {
            goto done;
        }
    } else if (!is_managed_request_field(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))) {
        // An exact 2-tuple already is the output pair; anything else is
        // repacked around the same name and value objects.
        if (PyTuple_CheckExact(pair)) {
            if (PyList_Append(c->out, pair) < 0) {
                goto done;
            }
        } else {
            PyObject *kept = PyTuple_Pack(2, name, value);
            if (kept == nullptr) {
                goto done;
            }
            const int appended = PyList_Append(c->out, kept);
            Py_DECREF(kept);
            if (appended < 0) {
                goto done;
            }
        }
    }
    rc = 0;
done:
    Py_XDECREF(value);
    Py_XDECREF(name);
    Py_XDECREF(pair);
    return rc;
}

int collect_inbound(PyObject *inbound, Collected *c) {
    PyObject *seq = nullptr;
    PyObject *item = nullptr;
    int rc = -1;
    seq = PySequence_Fast(inbound, "inbound headers must be a sequence");
    if (seq == nullptr) {
        goto done;
    }
    // The size is read on every turn and each item held while it is judged:
    // iterating an item runs arbitrary code, which may change a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
        item = Py_NewRef(PySequence_Fast_GET_ITEM(seq, i));
        if (collect_item(item, c) < 0) {
            goto done;
        }
        Py_CLEAR(item);
    }
    rc = 0;
done:
    Py_XDECREF(item);
    Py_XDECREF(seq);
    return rc;
}

bool listed_by_connection(PyObject *name, PyObject *connections) {
    const Py_ssize_t n = PyList_GET_SIZE(connections);
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *value = PyList_GET_ITEM(connections, k);
        if (connection_lists(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value),
                             PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))) {
            return true;
        }
    }
    return false;
}

// Removes every kept field named by the options of any Connection field:
// each option names a hop-by-hop field, whichever Connection field lists it.
int drop_connection_listed(Collected *c) {
    PyObject *kept = PyList_New(0);
    if (kept == nullptr) {
        return -1;
    }
    const Py_ssize_t n = PyList_GET_SIZE(c->out);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *pair = PyList_GET_ITEM(c->out, i);
        if (listed_by_connection(PyTuple_GET_ITEM(pair, 0), c->connections)) {
            continue;
        }
        if (PyList_Append(kept, pair) < 0) {
            Py_DECREF(kept);
            return -1;
        }
    }
    Py_SETREF(c->out, kept);
    return 0;
}

// Appends (new name, value) to `out`; `value` is borrowed.
int append_field(PyObject *out, std::string_view name, PyObject *value) {
    PyObject *name_obj = nullptr;
    PyObject *pair = nullptr;
    int rc = -1;
    name_obj = PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (name_obj == nullptr) {
        goto done;
    }
    pair = PyTuple_Pack(2, name_obj, value);
    if (pair == nullptr) {
        goto done;
    }
    rc = PyList_Append(out, pair);
done:
    Py_XDECREF(pair);
    Py_XDECREF(name_obj);
    return rc;
}

// The inbound Via values, for the chain.
struct ListVias {
    PyObject *list;  // of bytes, or NULL when there were none
    bool empty() const { return list == nullptr; }
    template <typename F>
    void each(F f) const {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        for (Py_ssize_t k = 0; k < n; k++) {
            f(span_of(PyList_GET_ITEM(list, k)));
        }
    }
};

// Forwarding fields as (name, value) pairs behind the kept fields. A plain
// value is the caller's (or the remembered Host's) own object; a composed
// one is a new bytes object of its exact size.
struct PairSink {
    PyObject *out;
    PyObject *client;  // the plain values, by field; client and host may be NULL
    PyObject *scheme;
    PyObject *host;
    PyObject *via;

    PyObject *object_of(ForwardingField field) const {
        switch (field) {
        case ForwardingField::kXForwardedFor: return client;
        case ForwardingField::kXForwardedProto: return scheme;
        case ForwardingField::kXForwardedHost: return host;
        case ForwardingField::kForwarded: break;
        case ForwardingField::kVia: return via;
        }
        return nullptr;
    }
    bool plain(ForwardingField field, std::string_view name, ByteSpan) {
        return append_field(out, name, object_of(field)) == 0;
    }
    template <typename Size, typename Write>
    bool composed(ForwardingField, std::string_view name, Size size, Write write) {
        const Py_ssize_t n = size();
        if (n < 0) {
            PyErr_NoMemory();
            return false;
        }
        PyObject *value = PyBytes_FromStringAndSize(nullptr, n);
        if (value == nullptr) {
            return false;
        }
        write(PyBytes_AS_STRING(value));
        const int rc = append_field(out, name, value);
        Py_DECREF(value);
        return rc == 0;
    }
};

// The forwarding fields, in their fixed order, behind the kept fields.
int append_forwarding(Collected *c, PyObject *client_bytes, PyObject *scheme, PyObject *via) {
    const ForwardingFacts facts = {
        client_bytes != nullptr ? span_of(client_bytes) : ByteSpan{nullptr, 0},
        span_of(scheme),
        c->host != nullptr ? span_of(c->host) : ByteSpan{nullptr, 0},
        span_of(via),
        {nullptr, 0},
    };
    PairSink sink{c->out, client_bytes, scheme, c->host, via};
    return compose_forwarding(facts, NoInboundValues{}, ListVias{c->vias}, sink) ? 0 : -1;
}

}  // namespace

PyObject *request_headers(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Arguments a;
    Collected c = {};
    PyObject *client_bytes = nullptr;
    PyObject *result = nullptr;
    if (parse_arguments(args, nargs, kwnames, &a) < 0) {
        return nullptr;
    }
    if (a.client != Py_None) {
        client_bytes = encode_client(a.client);
        if (client_bytes == nullptr) {
            goto error;
        }
    }
    c.out = PyList_New(0);
    if (c.out == nullptr || collect_inbound(a.inbound, &c) < 0) {
        goto error;
    }
    if (c.connections != nullptr && drop_connection_listed(&c) < 0) {
        goto error;
    }
    if (append_forwarding(&c, client_bytes, a.scheme, a.via) < 0) {
        goto error;
    }
    result = c.out;
    c.out = nullptr;
error:
    collected_clear(&c);
    Py_XDECREF(client_bytes);
    return result;
}
