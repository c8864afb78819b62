/*
 * Turns a Python sequence of protocol names into one C record that can be read without touching
 * Python objects. Each item first becomes a checked bytes object held in a fixed array. Once all
 * of them pass, their total length sizes a single block, and the names are folded and packed
 * behind the record with duplicates dropped. Success and failure leave through the same cleanup,
 * so the temporary references are released either way.
 */
#include "table/upgrades.h"

#include <cstring>

#include "http/syntax.h"

namespace {

constexpr char kH2c[] = "h2c";

// One name of the sequence as bytes (a str must be ASCII): a new reference,
// or null with an exception set.
PyObject *name_bytes(PyObject *item, Py_ssize_t i) {
    if (PyBytes_Check(item)) {
        return Py_NewRef(item);
    }
    if (PyUnicode_Check(item)) {
        PyObject *b = PyUnicode_AsASCIIString(item);
        // Replaces the encoder's own exception with one that gives the item's index.
        if (b == nullptr) {
            PyErr_Format(PyExc_ValueError, "upgrade_protocols[%zd] must be ASCII", i);
        }
        return b;
    }
    PyErr_Format(PyExc_TypeError, "upgrade_protocols[%zd] must be str or bytes", i);
    return nullptr;
}

}  // namespace

int table_parse_upgrades(PyObject *protocols, UpgradeProtocols **out) {
    if (protocols == Py_None) {
        return 0;
    }
    // A str is itself a sequence: "h2c" would otherwise be read as the three names "h", "2" and
    // "c".
    if (PyBytes_Check(protocols) || PyUnicode_Check(protocols)) {
        PyErr_SetString(PyExc_TypeError, "upgrade_protocols must be a sequence of names, or None");
        return -1;
    }
    PyObject *seq =
        PySequence_Fast(protocols, "upgrade_protocols must be a sequence of names, or None");
    if (seq == nullptr) {
        return -1;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    // Must come before the loop below, which fills a stack array of exactly this many slots.
    if (n > kMaxUpgradeProtocols) {
        Py_DECREF(seq);
        PyErr_Format(PyExc_ValueError, "upgrade_protocols: at most %zd names",
                     static_cast<Py_ssize_t>(kMaxUpgradeProtocols));
        return -1;
    }
    PyObject *names[kMaxUpgradeProtocols];
    Py_ssize_t text = 0;
    Py_ssize_t got = 0;
    for (; got < n; got++) {
        names[got] = name_bytes(PySequence_Fast_GET_ITEM(seq, got), got);
        if (names[got] == nullptr) {
            break;
        }
        if (!is_token(PyBytes_AS_STRING(names[got]), PyBytes_GET_SIZE(names[got]))) {
            PyErr_Format(PyExc_ValueError,
                         "upgrade_protocols[%zd] must be a protocol name (a token, no version)",
                         got);
            // got is not advanced for this item, so the cleanup loop at the end would miss it.
            Py_DECREF(names[got]);
            break;
        }
        text += PyBytes_GET_SIZE(names[got]);
    }
    Py_DECREF(seq);
    UpgradeProtocols *p = nullptr;
    // An empty sequence also gets here (0 == 0) and yields a record with count 0, unlike None,
    // which builds none.
    if (got == n) {
        // The record and the names' text in one block, freed together.
        p = static_cast<UpgradeProtocols *>(
            PyMem_Calloc(1, sizeof(UpgradeProtocols) + static_cast<size_t>(text)));
        if (p == nullptr) {
            PyErr_NoMemory();
        }
    }
    if (p != nullptr) {
        char *at = reinterpret_cast<char *>(p + 1);
        for (Py_ssize_t i = 0; i < n; i++) {
            const char *name = PyBytes_AS_STRING(names[i]);
            const Py_ssize_t len = PyBytes_GET_SIZE(names[i]);
            for (Py_ssize_t k = 0; k < len; k++) {
                at[k] = fold_ascii(name[k]);
            }
            bool seen = false;
            for (Py_ssize_t k = 0; k < p->count && !seen; k++) {
                seen = p->lens[k] == len &&
                       std::memcmp(p->names[k], at, static_cast<size_t>(len)) == 0;
            }
            // at stays put for a duplicate, so the next name overwrites it. "H2C", "h2c",
            // "websocket" reserve 15 bytes and use 12: the second lands at offset 3 and
            // "websocket" replaces it there.
            if (seen) {
                continue;
            }
            p->names[p->count] = at;
            p->lens[p->count] = len;
            p->count++;
            p->h2c |= len == 3 && std::memcmp(at, kH2c, 3) == 0;
            at += len;
        }
    }
    for (Py_ssize_t i = 0; i < got; i++) {
        Py_DECREF(names[i]);
    }
    // Each path that leaves p null has already set an exception.
    if (p == nullptr) {
        return -1;
    }
    *out = p;
    return 0;
}

void table_free_upgrades(UpgradeProtocols **protocols) {
    PyMem_Free(*protocols);
    *protocols = nullptr;
}
