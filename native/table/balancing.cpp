/*
 * Turns the weights and hash_key arguments into table state, then uses that state to key each
 * request. Parsing needs the entries and the policy already in the selector, because it gives
 * every entry a weight and a seed and accepts a hash_key only under the hash policy. The key's
 * source and name stay in the balancing settings. Per request, these settings pick the bytes to
 * hash, and the result is left in the selector as its key. Seeds and keys both come from
 * affinity_hash.
 */
#include "table/balancing.h"

#include <cstring>

#include "http/syntax.h"
#include "http1/affinity_key.h"
#include "select/affinity.h"

namespace {

// Weights sum into a long long per selection; this bound keeps any table far from it.
constexpr long kMaxWeight = 1000000;

// Stores weights as it checks them, so a bad item at index 2 returns -1 with entries 0 and 1
// already changed. Every exit after PySequence_Fast must drop seq; the items are borrowed from it.
int parse_weights(UpstreamTable *t, PyObject *weights) {
    if (weights == Py_None) {
        return 0;
    }
    PyObject *seq = PySequence_Fast(weights, "weights must be a sequence of ints");
    if (seq == nullptr) {
        return -1;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n != t->sel.count) {
        PyErr_Format(PyExc_ValueError,
                     "weights must give one weight per entry (%zd entries, %zd weights)",
                     t->sel.count, n);
        Py_DECREF(seq);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        // bool is a subclass of int in Python, so True would otherwise pass as weight 1.
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "weights must be a sequence of ints");
            Py_DECREF(seq);
            return -1;
        }
        int overflow = 0;
        const long w = PyLong_AsLongAndOverflow(item, &overflow);
        // An int too large for a long sets overflow without raising, so it ends in the same
        // ValueError as 0 or 1000001.
        if (overflow != 0 || w < 1 || w > kMaxWeight) {
            PyErr_Format(PyExc_ValueError, "weight %zd must be an int from 1 to %ld", i,
                         kMaxWeight);
            Py_DECREF(seq);
            return -1;
        }
        t->sel.entries[i].weight = static_cast<int>(w);
        // Weights that are all 1 leave the flag as it was; a single other value sets it.
        t->sel.weighted |= w != 1;
    }
    Py_DECREF(seq);
    return 0;
}

int bad_key() {
    PyErr_SetString(PyExc_ValueError,
                    "hash_key must be 'client', 'header:NAME' or 'cookie:NAME' (NAME a token)");
    return -1;
}

// The client source is set first, so None and "client" both return with no name to store. The
// policy is checked before the value's type: even "client" is refused under another policy.
int parse_hash_key(UpstreamTable *t, PyObject *hash_key) {
    BalancingSettings &b = t->settings.balancing;
    b.key_source = kAffinityClient;
    if (hash_key == Py_None) {
        return 0;
    }
    if (t->sel.policy != kPolicyHash) {
        PyErr_SetString(PyExc_ValueError, "hash_key needs policy='hash'");
        return -1;
    }
    const char *text = nullptr;
    Py_ssize_t len = 0;
    if (PyUnicode_Check(hash_key)) {
        text = PyUnicode_AsUTF8AndSize(hash_key, &len);
        if (text == nullptr) {
            return -1;
        }
    } else if (PyBytes_Check(hash_key)) {
        text = PyBytes_AS_STRING(hash_key);
        len = PyBytes_GET_SIZE(hash_key);
    } else {
        PyErr_SetString(PyExc_TypeError, "hash_key must be a str, bytes or None");
        return -1;
    }
    if (len == 6 && std::memcmp(text, "client", 6) == 0) {
        return 0;
    }
    const struct {
        const char *prefix;
        Py_ssize_t prefix_len;
        int source;
    } forms[] = {{"header:", 7, kAffinityHeader}, {"cookie:", 7, kAffinityCookie}};
    for (const auto &form : forms) {
        // A bare "header:" has length 7, not above the prefix length, so it falls through to
        // bad_key. "cookie:sid" has length 10, which leaves a name of 3 bytes.
        if (len <= form.prefix_len || std::memcmp(text, form.prefix, form.prefix_len) != 0) {
            continue;
        }
        const char *name = text + form.prefix_len;
        const Py_ssize_t name_len = len - form.prefix_len;
        for (Py_ssize_t i = 0; i < name_len; i++) {
            if (!is_tchar(static_cast<unsigned char>(name[i]))) {
                return bad_key();
            }
        }
        b.key_name = PyBytes_FromStringAndSize(name, name_len);
        if (b.key_name == nullptr) {
            return -1;
        }
        if (form.source == kAffinityHeader) {  // field names are matched in lowercase
            char *p = PyBytes_AS_STRING(b.key_name);
            for (Py_ssize_t i = 0; i < name_len; i++) {
                p[i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + 32 : p[i]);
            }
        }
        b.key_source = form.source;
        return 0;
    }
    return bad_key();
}

}  // namespace

int table_parse_balancing(UpstreamTable *t, PyObject *weights, PyObject *hash_key) {
    // Defaults come before parsing, since weights=None returns without touching the entries.
    for (Py_ssize_t i = 0; i < t->sel.count; i++) {
        UpstreamEntry &e = t->sel.entries[i];
        e.weight = 1;
        e.seed = affinity_hash(PyBytes_AS_STRING(e.authority), PyBytes_GET_SIZE(e.authority));
    }
    return parse_weights(t, weights) < 0 ? -1 : parse_hash_key(t, hash_key);
}

void table_set_request_key(UpstreamTable *t, const char *data, const RequestHead &head,
                           const char *client_addr, Py_ssize_t client_addr_len) {
    if (t->sel.policy != kPolicyHash) {
        return;
    }
    const BalancingSettings &b = t->settings.balancing;
    AffinityKey key{b.key_source, nullptr, 0};
    if (b.key_name != nullptr) {
        key.name = PyBytes_AS_STRING(b.key_name);
        key.name_len = PyBytes_GET_SIZE(b.key_name);
    }
    // The span is hashed at once; only the hash is kept after the call.
    const KeySpan span = affinity_key_of(data, head, key, {client_addr, client_addr_len});
    t->sel.key = affinity_hash(span.data, span.len);
}
