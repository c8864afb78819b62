// TicketKeyStore: session ticket keys in memory shared with the processes
// forked after it was made (tls/shared_keys.h), for TlsContext(ticket_keys=).
// The process that made it rotates and finally wipes the keys; forked
// processes read them only.
#include <memory>
#include <string>

#include "reactor/glue.h"
#include "tls/shared_keys.h"
#include "tls/ticket_keys.h"

// Owns one native store and no Python object. store_new fills the pointer as its last step, so a
// finished object has one for its whole life and the methods use it without a null test.
struct TicketKeyStoreObject {
    PyObject_HEAD tls::SharedKeyStore *store;
};

namespace {

TicketKeyStoreObject *as_store(PyObject *o) { return reinterpret_cast<TicketKeyStoreObject *>(o); }

PyObject *store_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // The names stand in the order of the format's targets. The $ makes period keyword-only, and
    // leaving it out keeps 3600.0.
    static const char *keywords[] = {"period", nullptr};
    double period = 3600.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$d:TicketKeyStore",
                                     const_cast<char **>(keywords), &period)) {
        return nullptr;
    }
    std::string error;
    // The native store is made before the Python object, so a refused period or failed set-up
    // leaves no half-built object behind. Creation gets the same monotonic clock that the two
    // rotation methods read, so the times they pass can be compared with its start.
    std::unique_ptr<tls::SharedKeyStore> made =
        tls::SharedKeyStore::create(period, tls::monotonic_seconds(), &error);
    if (made == nullptr) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    // If this allocation fails, the unique_ptr still owns the store and frees it on return.
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // Ownership passes to the Python object here, after the last step that can fail; store_dealloc
    // deletes it from then on.
    as_store(self)->store = made.release();
    return self;
}

void store_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete as_store(self)->store;
    // An instance of a heap type holds a reference to its type. The memory is freed through the
    // type first and the reference dropped last, since that drop may free the type itself.
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *store_rotate_if_due(PyObject *self, PyObject *) {
    tls::SharedKeyStore *store = as_store(self)->store;
    // Checked before the clock or the keys are touched: a forked process gets RuntimeError and the
    // shared keys stay as they are.
    if (!store->owned()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "only the process that made the ticket keys rotates them");
        return nullptr;
    }
    // The store's answer is passed on unchanged, so 0.0 is a normal return value and not an
    // exception; a caller that schedules by it has to expect that.
    return PyFloat_FromDouble(store->rotate_if_due(tls::monotonic_seconds()));
}

PyObject *store_rotate(PyObject *self, PyObject *) {
    tls::SharedKeyStore *store = as_store(self)->store;
    if (!store->owned()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "only the process that made the ticket keys rotates them");
        return nullptr;
    }
    // Unlike rotate_if_due, a failure raises here, because there is no return value to tell it by.
    if (!store->rotate(tls::monotonic_seconds())) {
        PyErr_SetString(PyExc_ValueError, "cannot make a session ticket key (no randomness)");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *store_wipe(PyObject *self, PyObject *) {
    // No ownership test raises here, unlike in the rotation methods: the call goes to the store in
    // whichever process makes it.
    as_store(self)->store->wipe();
    Py_RETURN_NONE;
}

PyObject *store_generation(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(as_store(self)->store->generation());
}

PyObject *store_period(PyObject *self, void *) {
    return PyFloat_FromDouble(as_store(self)->store->period());
}

PyObject *store_owned(PyObject *self, void *) {
    return PyBool_FromLong(as_store(self)->store->owned());
}

PyObject *store_locked(PyObject *self, void *) {
    return PyBool_FromLong(as_store(self)->store->locked());
}

PyMethodDef store_methods[] = {
    {"rotate_if_due", store_rotate_if_due, METH_NOARGS,
     PyDoc_STR("rotate_if_due() -> float\n\nMakes a new current key when the period of the "
               "current one is over; returns the seconds until the next rotation is due "
               "(0.0 when a due one could not be made). Only in the process that made the "
               "store (RuntimeError elsewhere).")},
    {"rotate", store_rotate, METH_NOARGS,
     PyDoc_STR("rotate()\n\nMakes a new current key now; the current one becomes the "
               "previous. Only in the process that made the store.")},
    {"wipe", store_wipe, METH_NOARGS,
     PyDoc_STR("wipe()\n\nClears every key, for every process that shares them: no ticket "
               "is sealed or opened afterwards. Does nothing outside the process that made "
               "the store.")},
    {nullptr, nullptr, 0, nullptr},
};

// The null in each entry's setter place makes the attribute read-only from Python.
PyGetSetDef store_getset[] = {
    {"generation", store_generation, nullptr,
     PyDoc_STR("Keys made so far (the first included); 0 once wiped."), nullptr},
    {"period", store_period, nullptr, PyDoc_STR("Seconds a key seals new tickets."), nullptr},
    {"owned", store_owned, nullptr,
     PyDoc_STR("Whether this process made the store (and rotates it)."), nullptr},
    {"locked", store_locked, nullptr,
     PyDoc_STR("Whether the keys' memory is locked against swapping."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("TicketKeyStore(*, period=3600.0)\n\n"
                        "Session ticket keys in anonymous memory shared with the processes forked "
                        "after it is made (never on disk, left out of core dumps). Give it to "
                        "TlsContext(ticket_keys=) in each of them: a ticket sealed in one opens in "
                        "all. The process that made it rotates it (rotate_if_due) and wipes it "
                        "when freed; the others only read.")},
    {Py_tp_new, reinterpret_cast<void *>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(store_dealloc)},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {0, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so an exact type check is enough to
// recognise a store. It needs no garbage collector support, as the object holds no reference that
// could close a cycle.
PyType_Spec ticket_key_store_spec = {
    "pellix._native._reactor.TicketKeyStore",
    sizeof(TicketKeyStoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    store_slots,
};

// The pointer is borrowed from the store: whoever keeps it must keep a reference to the Python
// object as well. The argument is cast unchecked, so its type must be checked beforehand.
const tls::KeyRing *ticket_key_store_ring(PyObject *store) {
    return as_store(store)->store->ring();
}

double ticket_key_store_period(PyObject *store) { return as_store(store)->store->period(); }
