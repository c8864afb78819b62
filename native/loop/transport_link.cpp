/*
 * Carries out a protocol's operations on its transport by one of two routes: a direct call through
 * the reactor's exported record, or a Python method call. link_attach chooses the route and keeps
 * the choice in `native`; the record is looked up once and then shared by all links. The
 * operations test for a missing transport first, so a link may be used before attach or after
 * link_detach and gives a neutral answer. link_close and link_abort set `closed`, which stops
 * later writes while the transport reference stays until link_detach.
 */
#include "loop/transport_link.h"

#include <cstring>

#include <sys/socket.h>

#include "loop/transport_capi.h"

namespace {

// Set at the first attempt, whether or not it succeeded: a failed import is not repeated for later
// transports, which then use bound methods.
int transport_capi_tried = 0;
TransportCApi *transport_capi = nullptr;

// Compares the name of the object's exact type, so a subclass with another name takes the method
// route.
bool is_reactor_transport(PyObject *transport) {
    return std::strcmp(Py_TYPE(transport)->tp_name, kReactorTransportName) == 0;
}

// A bound method of the transport, or NULL (no error set) when it cannot be
// had now: the call then looks it up by name, with that lookup's outcome.
PyObject *bound_or_null(PyObject *transport, const char *name) {
    PyObject *method = PyObject_GetAttrString(transport, name);
    if (method == nullptr) {
        PyErr_Clear();
    }
    return method;
}

int call_bound(PyObject *method) {
    PyObject *ret = PyObject_CallNoArgs(method);
    if (ret == nullptr) {
        return -1;
    }
    Py_DECREF(ret);
    return 0;
}

// A yes-or-no question put to the transport (is_closing(), can_write_eof()):
// true only for a true answer; an error counts as no, and is cleared.
bool transport_answers_yes(PyObject *transport, const char *method) {
    PyObject *ret = PyObject_CallMethod(transport, method, nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
        return false;
    }
    // PyObject_IsTrue gives 1, 0 or -1, the last with an exception set, which must be cleared
    // before returning to a caller that expects none.
    const int yes = PyObject_IsTrue(ret);
    Py_DECREF(ret);
    if (yes < 0) {
        PyErr_Clear();
    }
    return yes == 1;
}

}  // namespace

void link_attach(TransportLink *link, PyObject *transport) {
    // The new reference is stored before the old one is dropped, so attaching the same transport
    // again is harmless.
    Py_XSETREF(link->transport, Py_NewRef(transport));
    link->native = 0;
    link->closed = 0;
    if (is_reactor_transport(transport)) {
        if (!transport_capi_tried) {
            // Marked before the import, which can run interpreter code, so an attach nested inside
            // it does not start a second import.
            transport_capi_tried = 1;
            transport_capi =
                static_cast<TransportCApi *>(PyCapsule_Import(kTransportCApiCapsule, 0));
            if (transport_capi == nullptr) {
                PyErr_Clear();
            }
        }
        // The version is compared before is_native is called, because under another version the
        // fields after it may have a different layout or meaning.
        if (transport_capi != nullptr && transport_capi->version == kTransportCApiVersion &&
            transport_capi->is_native(transport)) {
            link->native = 1;
        }
    }
    // Bound methods of an earlier transport must go: link_set_reading_call prefers a bound method
    // over the record and would pause the old transport.
    if (link->native) {
        Py_CLEAR(link->write);
        Py_CLEAR(link->pause);
        Py_CLEAR(link->resume);
        return;
    }
    Py_XSETREF(link->write, bound_or_null(transport, "write"));
    Py_XSETREF(link->pause, bound_or_null(transport, "pause_reading"));
    Py_XSETREF(link->resume, bound_or_null(transport, "resume_reading"));
}

namespace {

// The write itself, on an attached and open link.
inline int write_object(TransportLink *link, PyObject *data) {
    if (link->native && transport_capi != nullptr) {
        return transport_capi->write_bytes(link->transport, data);
    }
    if (link->write == nullptr) {
        return 0;
    }
    PyObject *ret = PyObject_CallOneArg(link->write, data);
    if (ret == nullptr) {
        return -1;
    }
    Py_DECREF(ret);
    return 0;
}

}  // namespace

int link_write(TransportLink *link, const char *bytes, Py_ssize_t n) {
    if (link->transport == nullptr || link->closed || n <= 0) {
        return 0;
    }
    // The bytes object owns a copy, so the caller may reuse or free its buffer as soon as this
    // returns.
    PyObject *data = PyBytes_FromStringAndSize(bytes, n);
    if (data == nullptr) {
        return -1;
    }
    const int result = write_object(link, data);
    Py_DECREF(data);
    return result;
}

int link_write_object(TransportLink *link, PyObject *data) {
    if (link->transport == nullptr || link->closed) {
        return 0;
    }
    return write_object(link, data);
}

// On a closed link the whole count is reported as sent, so a caller's loop runs to its end: 4096
// asked gives 4096. A count of -1 gives 0 and is not mistaken for an error.
long long link_send_file(TransportLink *link, int fd, long long offset, long long count) {
    if (link->transport == nullptr || link->closed || count <= 0) {
        return count > 0 ? count : 0;
    }
    if (!link->native || transport_capi == nullptr) {
        return 0;
    }
    return transport_capi->send_file(link->transport, fd, offset, count);
}

int link_splice_begin(TransportLink *from, TransportLink *to, long long count,
                      const SpliceReport *report, PyObject *owner) {
    // Both ends must be native, since the record's function works on the reactor's own transports;
    // otherwise 0 tells the caller to copy.
    if (from->transport == nullptr || to->transport == nullptr || from->closed || to->closed ||
        !from->native || !to->native || transport_capi == nullptr ||
        transport_capi->splice_begin == nullptr) {
        return 0;
    }
    return transport_capi->splice_begin(from->transport, to->transport, count, report, owner);
}

int link_splice_to_file(TransportLink *from, int fd, long long count, const SpliceReport *report,
                        PyObject *owner) {
    if (from->transport == nullptr || from->closed || !from->native || transport_capi == nullptr ||
        transport_capi->splice_to_file == nullptr) {
        return 0;
    }
    return transport_capi->splice_to_file(from->transport, fd, count, report, owner);
}

void link_splice_cancel(TransportLink *from) {
    // `closed` is deliberately not tested here: a relay can still be ended after link_close, as
    // long as the transport is attached.
    if (from->transport != nullptr && from->native && transport_capi != nullptr &&
        transport_capi->splice_end_now != nullptr) {
        transport_capi->splice_end_now(from->transport);
    }
}

bool link_is_closing(TransportLink *link) {
    if (link->transport == nullptr || link->closed) {
        return true;
    }
    return transport_answers_yes(link->transport, "is_closing");
}

bool link_input_pending(TransportLink *link) {
    if (link->transport == nullptr || link->closed) {
        return false;
    }
    // Without the record there is no way to ask, so the cautious answer is that input may be
    // waiting.
    if (!link->native || transport_capi == nullptr) {
        return true;
    }
    return transport_capi->input_pending(link->transport) != 0;
}

long link_peer_host(TransportLink *link, char *out, unsigned long cap) {
    // A closed link can still tell its peer's host, because only the transport reference is
    // needed.
    if (link->transport == nullptr || !link->native || transport_capi == nullptr) {
        return -1;
    }
    return transport_capi->peer_host(link->transport, out, cap);
}

void link_close(TransportLink *link) {
    if (link->transport == nullptr || link->closed) {
        return;
    }
    // Set before the call, so that code run by close() and coming back through this link finds it
    // closed and does not close it again.
    link->closed = 1;
    PyObject *ret = PyObject_CallMethod(link->transport, "close", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ret);
    }
}

namespace {

// SO_LINGER with a zero time makes the socket's close send a reset. The
// descriptor is the transport's own socket (extra info "socket"), asked for
// its fileno(); a transport without one is left as it is.
void set_zero_linger(PyObject *transport) {
    PyObject *sock = PyObject_CallMethod(transport, "get_extra_info", "s", "socket");
    if (sock == nullptr) {
        PyErr_Clear();
        return;
    }
    if (sock != Py_None) {
        PyObject *fd_obj = PyObject_CallMethod(sock, "fileno", nullptr);
        if (fd_obj == nullptr) {
            PyErr_Clear();
        } else {
            const long fd = PyLong_AsLong(fd_obj);
            // A fileno() of -1 without an exception is a plain answer, not an error; it falls
            // through both branches and no option is set.
            if (fd == -1 && PyErr_Occurred()) {
                PyErr_Clear();
            } else if (fd >= 0) {
                // The first member switches lingering on and the second is the time in seconds;
                // with both at 0 the close would be an ordinary one.
                const struct linger zero = {1, 0};
                (void)setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
            }
            Py_DECREF(fd_obj);
        }
    }
    // Released only after setsockopt, so the socket object stays alive while its descriptor is in
    // use.
    Py_DECREF(sock);
}

}  // namespace

void link_abort(TransportLink *link) {
    if (link->transport == nullptr || link->closed) {
        return;
    }
    link->closed = 1;
    // Must come before abort(), after which the descriptor may already be closed and the option
    // could no longer take effect.
    set_zero_linger(link->transport);
    PyObject *ret = PyObject_CallMethod(link->transport, "abort", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
        // Any failure of abort() leads here, not just a missing method, so the connection is still
        // asked to end.
        ret = PyObject_CallMethod(link->transport, "close", nullptr);
    }
    if (ret == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ret);
    }
}

Py_ssize_t link_write_pending(TransportLink *link) {
    if (link->transport == nullptr || link->closed) {
        return 0;
    }
    PyObject *ret = PyObject_CallMethod(link->transport, "get_write_buffer_size", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
        return 0;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(ret);
    Py_DECREF(ret);
    // -1 can be a real value or a failed conversion, and only the pending exception tells them
    // apart; a real negative size becomes 0 below.
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return n > 0 ? n : 0;
}

int link_call(TransportLink *link, const char *name) {
    if (link->transport == nullptr || link->closed) {
        return 0;
    }
    PyObject *method = PyObject_GetAttrString(link->transport, name);
    if (method == nullptr) {
        // Only AttributeError means the method is missing; another exception raised by the lookup
        // goes to the caller.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    const int rc = call_bound(method);
    Py_DECREF(method);
    return rc;
}

// Tries the bound method, then the record, then a lookup by name. A native link holds no bound
// methods and so reaches the record.
int link_set_reading_call(TransportLink *link, int paused) {
    if (link->transport == nullptr || link->closed) {
        link->reading_paused = paused;
        return 0;
    }
    PyObject *method = paused ? link->pause : link->resume;
    int rc;
    if (method != nullptr) {
        rc = call_bound(method);
    } else if (link->native && transport_capi != nullptr) {
        rc = transport_capi->set_reading_paused(link->transport, paused);
    } else {
        rc = link_call(link, paused ? "pause_reading" : "resume_reading");
    }
    // After a failure the old state stays, so the next link_set_reading with the same value calls
    // again instead of taking the request as done.
    if (rc == 0) {
        link->reading_paused = paused;
    }
    return rc;
}

// Py_CLEAR empties each field before dropping its reference, so code run by a destructor sees a
// detached link. The flags keep their values; the null transport is what stops later calls.
void link_detach(TransportLink *link) {
    Py_CLEAR(link->transport);
    Py_CLEAR(link->write);
    Py_CLEAR(link->pause);
    Py_CLEAR(link->resume);
}

// Visits the same four references that link_detach drops; an owned object added to the link
// belongs in both, or the collector cannot break cycles through it.
int link_traverse(TransportLink *link, visitproc visit, void *arg) {
    Py_VISIT(link->transport);
    Py_VISIT(link->write);
    Py_VISIT(link->pause);
    Py_VISIT(link->resume);
    return 0;
}

// `closed` stays unset after success, since only the sending side ends: reading can go on and
// link_close is still needed.
bool link_write_eof(TransportLink *link) {
    if (link->closed || link->transport == nullptr) {
        return false;
    }
    if (!transport_answers_yes(link->transport, "can_write_eof")) {
        return false;
    }
    PyObject *ret = PyObject_CallMethod(link->transport, "write_eof", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(ret);
    return true;
}
