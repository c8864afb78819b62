// What both halves of a transport, the plain one (transport.cpp) and the TLS
// one (tls_transport.cpp), use to call their protocol, keep its flow control
// and end the connection.
#include "reactor/glue.h"

namespace {

// Errors raised by the flow callbacks are reported and the connection stays up, unlike failures
// sent through transport_fatal. Without a protocol there is nobody to tell, so nothing happens.
void call_flow(SocketTransport *t, PyObject *name, const char *message) {
    if (t->protocol == nullptr) {
        return;
    }
    // The extra reference keeps the object alive for the report below, even if the callback makes
    // the transport drop or replace its protocol.
    PyObject *protocol = Py_NewRef(t->protocol);
    PyObject *ret = transport_call_protocol(protocol, name, nullptr);
    if (ret == nullptr) {
        reactor_report(t->reactor, message, nullptr, transport_object(t), protocol);
    }
    Py_XDECREF(ret);
    Py_DECREF(protocol);
}

}  // namespace

// Returns a new reference, or null with a Python exception set. A null `arg` means a call with no
// argument: n is then 1, as the count includes the object itself.
PyObject *transport_call_protocol(PyObject *protocol, PyObject *name, PyObject *arg) {
    PyObject *args[2] = {protocol, arg};
    const size_t n = arg == nullptr ? 1 : 2;
    // The offset flag lets the interpreter overwrite the args[0] slot for the duration of the
    // call, which is fine for a local array.
    return PyObject_VectorcallMethod(name, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// On true the caller owns both the reference in `*buf` and the filled `view`, and must release
// both. On false neither is held and the transport has been force-closed.
bool transport_lend_buffer(SocketTransport *t, PyObject *protocol, PyObject **buf,
                           Py_buffer *view) {
    *buf = transport_call_protocol(protocol, t->st->get_buffer, t->st->minus_one);
    if (*buf == nullptr || PyObject_GetBuffer(*buf, view, PyBUF_WRITABLE) < 0) {
        Py_CLEAR(*buf);
        transport_fatal(t, "Fatal error: protocol.get_buffer() call failed.");
        return false;
    }
    // A zero-length read returns 0, which looks just like end of stream, so an empty buffer is
    // refused. The exception is set before transport_fatal because that function collects the
    // pending one.
    if (view->len == 0) {
        PyBuffer_Release(view);
        Py_CLEAR(*buf);
        PyErr_SetString(PyExc_RuntimeError, "get_buffer() returned an empty buffer");
        transport_fatal(t, "Fatal error: protocol.get_buffer() call failed.");
        return false;
    }
    return true;
}

// Delivers `n` bytes: buffer_updated for bytes read into the protocol's
// buffer, data_received for bytes in `area`. False when the callback failed.
bool transport_deliver(SocketTransport *t, PyObject *protocol, const char *area, size_t n) {
    const bool buffered = area == nullptr;
    PyObject *arg = buffered ? PyLong_FromSize_t(n)
                             : PyBytes_FromStringAndSize(area, static_cast<Py_ssize_t>(n));
    // A failed allocation of the argument takes the same path as a failed callback. With n = 512,
    // a null `area` gives buffer_updated(512); otherwise data_received gets a 512-byte copy.
    PyObject *ret =
        arg == nullptr
            ? nullptr
            : transport_call_protocol(protocol,
                                      buffered ? t->st->buffer_updated : t->st->data_received, arg);
    Py_XDECREF(arg);
    if (ret == nullptr) {
        transport_fatal(t, buffered ? "Fatal error: protocol.buffer_updated() call failed."
                                    : "Fatal error: protocol.data_received() call failed.");
        return false;
    }
    Py_DECREF(ret);
    return true;
}

// Needs a non-null t->protocol. Hands the callback's result to the caller as a new reference; null
// means the transport is already force-closed.
PyObject *transport_eof_received(SocketTransport *t) {
    // Set before the callback, so transport_can_read is already false if the protocol calls back
    // into the transport.
    t->read_eof = 1;
    t->read_ready = 0;
    PyObject *protocol = Py_NewRef(t->protocol);
    PyObject *ret = transport_call_protocol(protocol, t->st->eof_received, nullptr);
    Py_DECREF(protocol);
    if (ret == nullptr) {
        transport_fatal(t, "Fatal error: protocol.eof_received() call failed.");
    }
    return ret;
}

bool transport_can_read(const SocketTransport *t) {
    // A socket a kernel relay reads is the relay's until it ends.
    return t->state == kOpen && !t->closing && !t->reading_paused && !t->read_eof &&
           t->conn_lost == 0 && t->protocol != nullptr && t->relay_from == nullptr;
}

// Records the loss and queues it through reactor_defer instead of calling the protocol from here,
// where a caller may still be in the middle of its work. A null `exc` is stored as null.
void transport_schedule_lost(SocketTransport *t, PyObject *exc) {
    t->lost_pending = 1;
    Py_XSETREF(t->lost_exc, Py_XNewRef(exc));
    if (t->reactor != nullptr) {
        reactor_defer(t->reactor, &t->source, &t->deferred, transport_object(t));
    }
}

// An exception here is reported without closing the connection.
void transport_connection_made(SocketTransport *t) {
    t->made = 1;
    PyObject *protocol = Py_NewRef(t->protocol);
    PyObject *ret = transport_call_protocol(protocol, t->st->connection_made, transport_object(t));
    if (ret == nullptr) {
        reactor_report(t->reactor, "Exception in protocol.connection_made()", nullptr,
                       transport_object(t), protocol);
    }
    Py_XDECREF(ret);
    Py_DECREF(protocol);
}

void transport_force_close(SocketTransport *t, PyObject *exc) {
    // The first failure wins: a second call returns here, so it neither replaces lost_exc nor
    // queues the loss again.
    if (t->conn_lost || t->state == kLost) {
        return;
    }
    // Output not yet sent is discarded, not flushed.
    t->out.clear();
    t->closing = 1;
    t->conn_lost++;
    transport_schedule_lost(t, exc);
}

void transport_pause_protocol(SocketTransport *t) {
    if (!t->protocol_paused) {
        // Flipped before the call, so a write made inside pause_writing that again finds the
        // buffer full doesn't call it a second time.
        t->protocol_paused = 1;
        call_flow(t, t->st->pause_writing, "protocol.pause_writing() failed");
    }
}

void transport_resume_protocol(SocketTransport *t) {
    if (t->protocol_paused) {
        t->protocol_paused = 0;
        call_flow(t, t->st->resume_writing, "protocol.resume_writing() failed");
    }
}

// With high = 64 and low = 16, 65 queued bytes pause the protocol and 64 don't; it resumes at 16.
// Sizes in between change nothing, which prevents rapid switching.
void transport_pause_protocol_if_full(SocketTransport *t) {
    if (static_cast<Py_ssize_t>(t->out.size()) > t->high) {
        transport_pause_protocol(t);
    }
}

void transport_resume_protocol_if_drained(SocketTransport *t) {
    if (static_cast<Py_ssize_t>(t->out.size()) <= t->low) {
        transport_resume_protocol(t);
    }
}

// Reported unless it is an OSError (asyncio only logs those in debug mode).
void transport_fatal(SocketTransport *t, const char *message) {
    // Takes ownership of the pending exception and clears it, so callers must arrive with one set.
    // An OSError skips the report but still closes the transport.
    PyObject *exc = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(exc, PyExc_OSError) && t->reactor != nullptr) {
        reactor_report(t->reactor, message, exc, transport_object(t), t->protocol);
    }
    transport_force_close(t, exc);
    Py_XDECREF(exc);
}
