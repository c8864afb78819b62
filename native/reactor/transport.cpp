// SocketTransport: an asyncio transport over a non-blocking TCP socket,
// driven by the reactor. It keeps asyncio's own transport contract (the
// selector event loop's socket transport is the reference): the same
// callbacks in the same order, the same flow-control marks, the same
// half-close rule, connection_lost exactly once, exceptions of the
// protocol's callbacks to the loop's exception handler.
//
// Reading is edge-triggered: an event marks the socket readable and the
// transport reads until a short read, the end of the stream or its budget;
// a paused transport only remembers that the socket is readable (no system
// call) and reads when resumed. Writes go to the socket at once; only what
// the kernel does not take is queued. A transport accepted by a TLS server
// hands its reading, writing and closing to its TLS half (tls_transport.cpp).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loop/transport_capi.h"
#include "reactor/glue.h"

namespace {

constexpr int kReadsPerTurn = 8;              // then other sockets get their turn
constexpr Py_ssize_t kReadSize = 256 * 1024;  // data_received protocols: bytes per read
constexpr Py_ssize_t kDefaultHigh = 64 * 1024;

SocketTransport *as_transport(PyObject *o) { return reinterpret_cast<SocketTransport *>(o); }

// Raises OSError for err and hands it to transport_fatal. The error number comes in as an argument
// because PyErr_SetFromErrno reads the global errno, which cleanup between the failed call and
// this one may have changed.
void fatal_errno(SocketTransport *t, int err, const char *message) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    transport_fatal(t, message);
}

// Closes the descriptor at most once: a second call finds fd at -1 and returns. transport_clear
// and transport_deliver_lost both come through here, in either order.
void close_socket(SocketTransport *t) {
    const int fd = t->source.fd;
    if (fd < 0) {
        return;
    }
    // Marked as closed before any Python code runs, so that a call back into the transport from
    // the socket object's close() sees no descriptor and cannot close the number again.
    t->source.fd = -1;
    if (t->sock != nullptr) {
        // Someone may hold a duplicate of the descriptor: leave the epoll
        // set explicitly, then close through the socket object that owns it.
        if (t->reactor != nullptr && t->reactor->core.fd() >= 0) {
            (void)t->reactor->core.remove(fd);
        }
        PyObject *ret = PyObject_CallMethodNoArgs(t->sock, t->st->close);
        // The transport is going away and has no caller to raise to, so an error from close() is
        // dropped.
        if (ret == nullptr) {
            PyErr_Clear();
        }
        Py_XDECREF(ret);
    } else {
        ::close(fd);
    }
}

// Runs when recv() returns 0. A true result from the protocol leaves the transport open for
// writing; a false one starts the close. A null result ends the handling here with nothing more
// done.
void on_eof(SocketTransport *t) {
    PyObject *ret = transport_eof_received(t);
    if (ret == nullptr) {
        return;
    }
    const int keep_open = PyObject_IsTrue(ret);
    Py_DECREF(ret);
    if (keep_open < 0) {
        transport_fatal(t, "Fatal error: protocol.eof_received() call failed.");
        return;
    }
    // closing is tested afresh because eof_received() may itself have called close(), which has
    // then counted and scheduled the loss already. With bytes still queued only the flag is set,
    // and after_drain finishes the close once the queue is empty.
    if (!keep_open) {
        // The half-close rule: a protocol that does not ask to keep the
        // connection open has it closed (after what is queued is sent).
        if (!t->closing) {
            t->closing = 1;
            if (t->out.empty()) {
                t->conn_lost++;
                transport_schedule_lost(t, nullptr);
            }
        }
    }
}

// One read into the protocol's buffer. 1: read in full (more may follow),
// 0: stop reading for now.
int read_buffered(SocketTransport *t) {
    // An own reference keeps this protocol alive until the delivery is over, even if one of its
    // callbacks installs another protocol on the transport.
    PyObject *protocol = Py_NewRef(t->protocol);
    PyObject *buf = nullptr;
    Py_buffer view;
    if (!transport_lend_buffer(t, protocol, &buf, &view)) {
        Py_DECREF(protocol);
        return 0;
    }
    ssize_t n;
    do {
        n = recv(t->source.fd, view.buf, static_cast<size_t>(view.len), 0);
    } while (n < 0 && errno == EINTR);
    // errno and the length are saved first: releasing the view and dropping buf may run other code
    // that overwrites errno. The view is given back before the delivery, so the protocol can
    // resize a bytearray it lent as soon as it is told of the data.
    const int err = errno;
    const Py_ssize_t asked = view.len;
    PyBuffer_Release(&view);
    Py_DECREF(buf);
    int more = 0;
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            t->read_ready = 0;
        } else {
            fatal_errno(t, err, "Fatal read error on socket transport");
        }
    } else if (n == 0) {
        on_eof(t);
    } else {
        if (transport_deliver(t, protocol, nullptr, static_cast<size_t>(n))) {
            // A read shorter than asked means the kernel's buffer is empty, so the flag drops
            // without one more recv() to see EAGAIN. After a hangup that shortcut is off: with 100
            // bytes and then the end of the stream, recv() gives 100, more becomes 1, and the next
            // recv() gives the 0 that leads to on_eof.
            if (n < asked && !t->hangup) {
                t->read_ready = 0;  // drained: the next arrival raises a new edge
            } else {
                more = 1;
            }
        }
    }
    Py_DECREF(protocol);
    return more;
}

// The data_received counterpart of read_buffered, with the same return values. It reads into the
// reactor's scratch area, which must hold at least kReadSize bytes and is shared by the reactor's
// transports, so the bytes count only until the next read.
int read_data(SocketTransport *t) {
    char *area = t->reactor->scratch;
    ssize_t n;
    do {
        n = recv(t->source.fd, area, static_cast<size_t>(kReadSize), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            t->read_ready = 0;
        } else {
            fatal_errno(t, errno, "Fatal read error on socket transport");
        }
        return 0;
    }
    if (n == 0) {
        on_eof(t);
        return 0;
    }
    PyObject *protocol = Py_NewRef(t->protocol);
    const bool delivered = transport_deliver(t, protocol, area, static_cast<size_t>(n));
    Py_DECREF(protocol);
    if (!delivered) {
        return 0;
    }
    // Same drained test as in read_buffered: 1000 bytes out of a possible 262144 clear read_ready
    // and end the turn, while exactly 262144 return 1 because more may be waiting.
    if (n < kReadSize && !t->hangup) {
        t->read_ready = 0;
        return 0;
    }
    return 1;
}

// Reads until a read function returns 0 or the budget is used up. Both transport_can_read and
// t->buffered are looked at again before each read, since the callback of the previous one may
// have paused, closed or changed the protocol. With data_received one turn takes at most 8 x 256
// KiB = 2 MiB.
void read_plain(SocketTransport *t) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
        if (!transport_can_read(t)) {
            return;
        }
        if (!(t->buffered ? read_buffered(t) : read_data(t))) {
            return;
        }
    }
    // The budget ran out with input possibly left. The edge for it has already been used and epoll
    // will not report it again, so the transport queues itself and transport_run_deferred carries
    // on from there.
    if (transport_can_read(t) && t->read_ready) {
        reactor_defer(t->reactor, &t->source, &t->deferred, transport_object(t));
    }
}

// Completes what had to wait for the queue: a close() takes precedence and schedules
// connection_lost, otherwise a write_eof() now shuts the sending side. Doing either earlier would
// cut off queued bytes.
void after_drain(SocketTransport *t) {
    if (!t->out.empty()) {
        return;
    }
    if (t->closing) {
        t->conn_lost++;
        transport_schedule_lost(t, nullptr);
    } else if (t->eof_written) {
        (void)shutdown(t->source.fd, SHUT_WR);
    }
}

// Sends queued bytes when the socket becomes writable. On an error the queue is dropped first, as
// nothing in it can be sent any more, with errno saved before that cleanup.
void write_ready(SocketTransport *t) {
    const reactor::SendResult res = t->out.flush(t->source.fd);
    if (res == reactor::SendResult::kError) {
        const int err = errno;
        t->out.clear();
        fatal_errno(t, err, "Fatal write error on socket transport");
        return;
    }
    // The protocol is resumed before the drain check because resume_writing() may write again. If
    // that leaves bytes queued, after_drain sees them and holds back the close or the shutdown.
    transport_resume_protocol_if_drained(t);
    after_drain(t);
}

// The bytes of write()'s argument: bytes, bytearray or memoryview, as asyncio.
int get_data(PyObject *data, Py_buffer *view) {
    if (!PyBytes_Check(data) && !PyByteArray_Check(data) && !PyMemoryView_Check(data)) {
        PyErr_Format(PyExc_TypeError,
                     "data argument must be a bytes, bytearray, or memoryview object, not '%.200s'",
                     Py_TYPE(data)->tp_name);
        return -1;
    }
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so a memoryview with gaps, such as one
    // sliced with a step, raises BufferError here. On success the caller must release the view.
    return PyObject_GetBuffer(data, view, PyBUF_SIMPLE);
}

// Turns the result of a direct send into a return code. A socket error goes to transport_fatal and
// returns 0, so write() does not raise it; only running out of memory gives -1 with an exception
// set. errno must still be that of the send on entry.
int after_send(SocketTransport *t, reactor::SendResult res) {
    if (res == reactor::SendResult::kError) {
        fatal_errno(t, errno, "Fatal write error on socket transport");
        return 0;
    }
    if (res == reactor::SendResult::kNoMemory) {
        PyErr_NoMemory();
        return -1;
    }
    transport_pause_protocol_if_full(t);
    return 0;
}

// ---- Python methods ----

PyObject *transport_write(PyObject *self, PyObject *data) {
    Py_buffer view;
    if (get_data(data, &view) < 0) {
        return nullptr;
    }
    const int rc =
        transport_write_bytes(as_transport(self), static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    if (rc < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Takes and checks the buffers of all items before sending anything, so one item of a wrong type
// raises TypeError with nothing written. The pieces only point into those buffers, which is why
// the views are held until the send is over and released at done on success and failure alike.
PyObject *transport_writelines(PyObject *self, PyObject *lines) {
    SocketTransport *t = as_transport(self);
    if (t->eof_written) {
        PyErr_SetString(PyExc_RuntimeError, "Cannot call writelines() after write_eof()");
        return nullptr;
    }
    PyObject *seq = PySequence_Fast(lines, "writelines() argument must be iterable");
    if (seq == nullptr) {
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    std::vector<Py_buffer> views;
    std::vector<iovec> pieces;
    views.reserve(static_cast<size_t>(count));
    PyObject *result = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_buffer view;
        if (get_data(PySequence_Fast_GET_ITEM(seq, i), &view) < 0) {
            goto done;
        }
        views.push_back(view);
        // Empty items are left out. If nothing remains, no send is tried and conn_lost is not
        // touched.
        if (view.len > 0) {
            pieces.push_back({view.buf, static_cast<size_t>(view.len)});
        }
    }
    if (!pieces.empty()) {
        // Data for a lost or not yet open connection is dropped without an exception, and the
        // whole list counts as one attempt in conn_lost.
        if (t->conn_lost || t->state != kOpen) {
            t->conn_lost++;
        } else if (t->tls != nullptr) {
            if (tls_write(t, pieces.data(), pieces.size()) < 0) {
                goto done;
            }
        } else if (after_send(t, t->out.write(t->source.fd, pieces.data(), pieces.size())) < 0) {
            goto done;
        }
    }
    result = Py_NewRef(Py_None);
done:
    for (Py_buffer &view : views) {
        PyBuffer_Release(&view);
    }
    Py_DECREF(seq);
    return result;
}

PyObject *transport_write_eof(PyObject *self, PyObject *) {
    SocketTransport *t = as_transport(self);
    // Over TLS the end of the stream is a message of the session, not a shutdown() of the socket,
    // so the TLS half handles it. The flag is set here all the same, because it is what makes
    // later writes raise.
    if (t->tls != nullptr) {
        if (!t->closing && !t->eof_written) {
            t->eof_written = 1;
            tls_write_eof(t);
        }
        Py_RETURN_NONE;
    }
    if (t->closing || t->eof_written) {
        Py_RETURN_NONE;
    }
    t->eof_written = 1;
    // With bytes still queued only the flag is kept, and after_drain does the shutdown when the
    // last of them is sent.
    if (t->out.empty() && t->state == kOpen && t->source.fd >= 0) {
        (void)shutdown(t->source.fd, SHUT_WR);
    }
    Py_RETURN_NONE;
}

PyObject *transport_can_write_eof(PyObject *, PyObject *) { Py_RETURN_TRUE; }

// Only the first call acts. A plain transport with an empty queue schedules its loss now; one with
// queued bytes leaves that to after_drain. An open TLS transport hands over to tls_close, unless
// conn_lost shows that the connection is already on its way out.
PyObject *transport_close(PyObject *self, PyObject *) {
    SocketTransport *t = as_transport(self);
    if (t->closing) {
        Py_RETURN_NONE;
    }
    t->closing = 1;
    if (t->tls != nullptr && t->state == kOpen && t->conn_lost == 0) {
        tls_close(t);
    } else if (t->out.empty() && t->state != kLost) {
        // Raising conn_lost at once makes writes between now and connection_lost fall away instead
        // of reaching the socket. The callback itself is scheduled, not called from inside
        // close().
        t->conn_lost++;
        transport_schedule_lost(t, nullptr);
    }
    Py_RETURN_NONE;
}

PyObject *transport_abort(PyObject *self, PyObject *) {
    transport_force_close(as_transport(self), nullptr);
    Py_RETURN_NONE;
}

PyObject *transport_is_closing(PyObject *self, PyObject *) {
    return PyBool_FromLong(as_transport(self)->closing);
}

PyObject *transport_pause_reading(PyObject *self, PyObject *) {
    transport_set_reading(as_transport(self), 1);
    Py_RETURN_NONE;
}

PyObject *transport_resume_reading(PyObject *self, PyObject *) {
    transport_set_reading(as_transport(self), 0);
    Py_RETURN_NONE;
}

PyObject *transport_is_reading(PyObject *self, PyObject *) {
    SocketTransport *t = as_transport(self);
    return PyBool_FromLong(!t->reading_paused && !t->closing);
}

// A missing limit is derived from the other in the ratio 4 to 1. low=1000 alone gives high=4000,
// high=100 alone gives low=25, and neither gives 65536 and 16384. high=10 with low=20 raises
// ValueError, and the old limits stay, since both are stored only after the check.
PyObject *transport_set_write_buffer_limits(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"high", "low", nullptr};
    PyObject *high_obj = Py_None;
    PyObject *low_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:set_write_buffer_limits",
                                     const_cast<char **>(keywords), &high_obj, &low_obj)) {
        return nullptr;
    }
    Py_ssize_t high;
    Py_ssize_t low = 0;
    if (low_obj != Py_None) {
        low = PyNumber_AsSsize_t(low_obj, PyExc_OverflowError);
        // -1 is both a possible value and the error signal, so PyErr_Occurred tells them apart. A
        // real -1 goes on to the range check below.
        if (low == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    if (high_obj == Py_None) {
        high = low_obj == Py_None ? kDefaultHigh : 4 * low;
    } else {
        high = PyNumber_AsSsize_t(high_obj, PyExc_OverflowError);
        if (high == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    if (low_obj == Py_None) {
        low = high / 4;
    }
    if (!(high >= low && low >= 0)) {
        PyErr_Format(PyExc_ValueError, "high (%zd) must be >= low (%zd) must be >= 0", high, low);
        return nullptr;
    }
    SocketTransport *t = as_transport(self);
    t->high = high;
    t->low = low;
    // The queue may already be above the new high mark, so the protocol is paused now rather than
    // at its next write.
    transport_pause_protocol_if_full(t);
    Py_RETURN_NONE;
}

PyObject *transport_get_write_buffer_limits(PyObject *self, PyObject *) {
    SocketTransport *t = as_transport(self);
    return Py_BuildValue("(nn)", t->low, t->high);
}

PyObject *transport_get_write_buffer_size(PyObject *self, PyObject *) {
    const SocketTransport *t = as_transport(self);
    // Bytes that a relay has taken in but not yet sent count as well, though they are not in the
    // write queue.
    return PyLong_FromSize_t(t->out.size() + static_cast<size_t>(splice_pending(t)));
}

PyObject *transport_get_protocol(PyObject *self, PyObject *) {
    SocketTransport *t = as_transport(self);
    return Py_NewRef(t->protocol != nullptr ? t->protocol : Py_None);
}

PyObject *transport_set_protocol_method(PyObject *self, PyObject *protocol) {
    if (transport_set_protocol(as_transport(self), protocol) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Builds the Python socket object on first request and keeps it. It is made from the existing
// descriptor with fileno=, and from then on close_socket closes through it instead of calling
// ::close. Each call wraps the kept object anew; a transport with neither object nor descriptor
// gives None.
PyObject *socket_object(SocketTransport *t) {
    if (t->sock == nullptr) {
        if (t->source.fd < 0) {
            Py_RETURN_NONE;
        }
        PyObject *kwargs = Py_BuildValue("{s:i}", "fileno", t->source.fd);
        if (kwargs == nullptr) {
            return nullptr;
        }
        PyObject *empty = PyTuple_New(0);
        t->sock = empty == nullptr ? nullptr : PyObject_Call(t->st->socket_type, empty, kwargs);
        Py_XDECREF(empty);
        Py_DECREF(kwargs);
        if (t->sock == nullptr) {
            return nullptr;
        }
    }
    return PyObject_CallOneArg(t->st->transport_socket, t->sock);
}

PyObject *transport_get_extra_info(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"name", "default", nullptr};
    const char *name = nullptr;
    PyObject *fallback = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:get_extra_info",
                                     const_cast<char **>(keywords), &name, &fallback)) {
        return nullptr;
    }
    SocketTransport *t = as_transport(self);
    if (std::strcmp(name, "peername") == 0) {
        if (t->peer.len == 0) {
            return Py_NewRef(fallback);
        }
        return address_to_python(t->peer);
    }
    if (std::strcmp(name, "sockname") == 0) {
        // Asked from the kernel on each call, so it needs an open descriptor. During
        // connection_lost it still works, because transport_deliver_lost closes the socket only
        // after that callback.
        reactor::Address local{};
        local.len = sizeof local.storage;
        if (t->source.fd < 0 ||
            getsockname(t->source.fd, reinterpret_cast<sockaddr *>(&local.storage), &local.len) <
                0) {
            return Py_NewRef(fallback);
        }
        return address_to_python(local);
    }
    if (std::strcmp(name, "socket") == 0) {
        if (t->source.fd < 0 && t->sock == nullptr) {
            return Py_NewRef(fallback);
        }
        return socket_object(t);
    }
    if (t->tls != nullptr) {
        PyObject *value = tls_extra_info(t, name);
        // A null value without an exception means that the TLS half does not know the name, and
        // the default is returned. With an exception set, the null passes the error on.
        if (value != nullptr || PyErr_Occurred()) {
            return value;
        }
    }
    return Py_NewRef(fallback);
}

PyObject *transport_repr(PyObject *self) {
    SocketTransport *t = as_transport(self);
    const char *state = t->state == kLost ? "closed" : t->closing ? "closing" : "open";
    return PyUnicode_FromFormat("<SocketTransport fd=%d %s>", t->source.fd, state);
}

PyObject *transport_new_py(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError,
                    "SocketTransport objects are made by create_server and create_connection");
    return nullptr;
}

// Reports the references held by the transport to the cycle collector. The type is among them
// because each instance of a heap type owns a reference to its type.
int transport_traverse(PyObject *self, visitproc visit, void *arg) {
    SocketTransport *t = as_transport(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->module);
    Py_VISIT(reinterpret_cast<PyObject *>(t->reactor));
    Py_VISIT(t->protocol);
    Py_VISIT(reinterpret_cast<PyObject *>(t->server));
    Py_VISIT(t->sock);
    Py_VISIT(t->lost_exc);
    Py_VISIT(t->waiter);
    Py_VISIT(t->factory);
    return tls_traverse(t, visit, arg);
}

// Breaks reference cycles and is also the first half of dealloc, so it has to stand being run
// twice. The socket is closed before sock and reactor are dropped, since close_socket needs the
// one to close and the other to leave the epoll set.
int transport_clear(PyObject *self) {
    SocketTransport *t = as_transport(self);
    tls_release(t);
    close_socket(t);
    t->out.clear();
    Py_CLEAR(t->protocol);
    Py_CLEAR(t->sock);
    Py_CLEAR(t->lost_exc);
    Py_CLEAR(t->waiter);
    Py_CLEAR(t->factory);
    // The field is emptied before the reference is dropped, here and for the reactor, so that code
    // run by the release finds null and not a dying object.
    Server *server = t->server;
    t->server = nullptr;
    Py_XDECREF(server);
    Reactor *r = t->reactor;
    t->reactor = nullptr;
    Py_XDECREF(r);
    return 0;
}

// Untracks first, so the collector cannot visit a half-cleared object. The queue was built with
// placement new and needs its destructor called by hand. type and module are read out beforehand
// because tp_free ends the object's memory, and the type must outlive that call.
void transport_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    SocketTransport *t = as_transport(self);
    transport_clear(self);
    delete t->targets;
    t->out.~WriteQueue();
    PyObject *module = t->module;
    type->tp_free(self);
    Py_DECREF(type);
    Py_XDECREF(module);
}

PyMethodDef transport_methods[] = {
    {"write", transport_write, METH_O,
     PyDoc_STR("write(data) -> None: sends data, queueing what the socket does not take.")},
    {"writelines", transport_writelines, METH_O,
     PyDoc_STR("writelines(list_of_data) -> None: writes each item in one send.")},
    {"write_eof", transport_write_eof, METH_NOARGS,
     PyDoc_STR("write_eof() -> None: shuts the sending side once what is queued is sent "
               "(over TLS: close_notify, and reading goes on).")},
    {"can_write_eof", transport_can_write_eof, METH_NOARGS, PyDoc_STR("can_write_eof() -> True")},
    {"close", transport_close, METH_NOARGS,
     PyDoc_STR("close() -> None: stops reading, sends what is queued, then closes.")},
    {"abort", transport_abort, METH_NOARGS,
     PyDoc_STR("abort() -> None: closes at once, dropping what is queued.")},
    {"is_closing", transport_is_closing, METH_NOARGS, PyDoc_STR("is_closing() -> bool")},
    {"pause_reading", transport_pause_reading, METH_NOARGS,
     PyDoc_STR("pause_reading() -> None: no more data callbacks until resume_reading().")},
    {"resume_reading", transport_resume_reading, METH_NOARGS,
     PyDoc_STR("resume_reading() -> None")},
    {"is_reading", transport_is_reading, METH_NOARGS, PyDoc_STR("is_reading() -> bool")},
    {"set_write_buffer_limits",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(transport_set_write_buffer_limits)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("set_write_buffer_limits(high=None, low=None) -> None")},
    {"get_write_buffer_limits", transport_get_write_buffer_limits, METH_NOARGS,
     PyDoc_STR("get_write_buffer_limits() -> (low, high)")},
    {"get_write_buffer_size", transport_get_write_buffer_size, METH_NOARGS,
     PyDoc_STR("get_write_buffer_size() -> int: bytes queued for sending.")},
    {"get_extra_info",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(transport_get_extra_info)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("get_extra_info(name, default=None): 'peername', 'sockname', 'socket'; over "
               "TLS also 'sslcontext', 'cipher', 'peercert', 'compression', 'ssl_version', "
               "'alpn_protocol', 'server_hostname', 'session_reused'.")},
    {"get_protocol", transport_get_protocol, METH_NOARGS, PyDoc_STR("get_protocol() -> protocol")},
    {"set_protocol", transport_set_protocol_method, METH_O,
     PyDoc_STR("set_protocol(protocol) -> None")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transport_slots[] = {
    {Py_tp_doc, const_cast<char *>("An asyncio transport over a TCP socket, driven natively.")},
    {Py_tp_new, reinterpret_cast<void *>(transport_new_py)},
    {Py_tp_dealloc, reinterpret_cast<void *>(transport_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(transport_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(transport_clear)},
    {Py_tp_methods, transport_methods},
    {Py_tp_repr, reinterpret_cast<void *>(transport_repr)},
    {0, nullptr},
};

}  // namespace

// Compares the deallocator instead of the type object, so no module state is needed. The type
// lacks Py_TPFLAGS_BASETYPE and so has no Python subclasses that could slip past the test.
bool is_socket_transport(PyObject *o) { return Py_TYPE(o)->tp_dealloc == transport_dealloc; }

PyType_Spec transport_spec = {
    kReactorTransportName, sizeof(SocketTransport), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    transport_slots,
};

// Takes over fd whatever happens: it is closed here if the allocation fails, and by the
// deallocator if the epoll registration fails. On null an exception is set and the caller must not
// close fd itself.
SocketTransport *transport_new_for(Reactor *r, int fd, int state) {
    SocketTransport *t = as_transport(PyType_GenericAlloc(r->st->transport_type, 0));
    if (t == nullptr) {
        ::close(fd);
        return nullptr;
    }
    t->st = r->st;
    t->module = Py_NewRef(r->module);
    // PyType_GenericAlloc returns zeroed memory and runs no C++ constructors, so the queue is
    // constructed in place. This has to come before the first Py_DECREF(t) that could reach the
    // deallocator, which destroys it. Fields not set here start as null or 0.
    new (&t->out) reactor::WriteQueue();
    t->source = {kSourceTransport, fd, transport_object(t)};
    t->reactor = reinterpret_cast<Reactor *>(Py_NewRef(reinterpret_cast<PyObject *>(r)));
    t->high = kDefaultHigh;
    t->low = kDefaultHigh / 4;
    t->state = state;
    if (r->core.add(fd, &t->source) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        Py_DECREF(t);
        return nullptr;
    }
    // Linked only after the registration has succeeded, so the failure path above can drop the
    // object without unlinking it.
    reactor_link(r, t);
    return t;
}

// Makes a transport that has no socket yet: fd is -1, nothing is added to epoll, and close_socket
// does nothing if it is dropped in this state. Until the state changes, events go to
// connect_event.
SocketTransport *transport_new_connecting(Reactor *r) {
    SocketTransport *t = as_transport(PyType_GenericAlloc(r->st->transport_type, 0));
    if (t == nullptr) {
        return nullptr;
    }
    t->st = r->st;
    t->module = Py_NewRef(r->module);
    new (&t->out) reactor::WriteQueue();
    t->source = {kSourceTransport, -1, transport_object(t)};
    t->reactor = reinterpret_cast<Reactor *>(Py_NewRef(reinterpret_cast<PyObject *>(r)));
    t->high = kDefaultHigh;
    t->low = kDefaultHigh / 4;
    t->state = kConnecting;
    reactor_link(r, t);
    return t;
}

int transport_set_protocol(SocketTransport *t, PyObject *protocol) {
    // The check can run Python code and fail, so it comes before the swap: on -1 the old protocol
    // and its read mode are both still in place. The answer is kept in buffered so that read_plain
    // need not ask for every read.
    const int buffered = PyObject_IsInstance(protocol, t->st->buffered_protocol);
    if (buffered < 0) {
        return -1;
    }
    Py_XSETREF(t->protocol, Py_NewRef(protocol));
    t->buffered = buffered;
    return 0;
}

// Entry point for epoll events. The state decides first, then TLS takes everything over; a plain
// socket is handled in the order hangup, reading, writing, relay. The hangup flag must be set
// before the read, as the read loop depends on it.
void transport_dispatch(SocketTransport *t, std::uint32_t events) {
    if (t->state == kConnecting) {
        t->reports->connect_event(t);
        return;
    }
    if (t->state != kOpen) {
        return;
    }
    if (t->tls != nullptr) {
        tls_dispatch(t, events);
        return;
    }
    if (events & reactor::kHangup) {
        // A short read no longer means drained: the end of the stream (or
        // the reset) came with this edge and no other edge will follow.
        t->hangup = 1;
    }
    if (events & reactor::kReadable) {
        t->read_ready = 1;
        read_plain(t);
    }
    // The read above may have run protocol code that closed or lost the connection, so the state
    // is tested again and not assumed from the check at the top.
    if ((events & reactor::kWritable) && t->state == kOpen && t->conn_lost == 0 &&
        !t->out.empty()) {
        write_ready(t);
    }
    if (t->relay_from != nullptr || t->relay_to != nullptr) {
        splice_on_events(t, events);
    }
}

// Continues work queued with reactor_defer. A pending loss goes before everything else, so no
// further data is delivered once connection_lost is due. For a plain read the conditions are
// checked again, because the transport may have been paused since it was queued.
void transport_run_deferred(SocketTransport *t) {
    if (t->lost_pending) {
        transport_deliver_lost(t);
    } else if (t->tls != nullptr) {
        tls_run_deferred(t);
    } else if (t->relay_from != nullptr) {
        splice_run_deferred(t);
    } else if (t->read_ready && transport_can_read(t)) {
        read_plain(t);
    }
}

void transport_close_socket(SocketTransport *t) { close_socket(t); }

void transport_deliver_lost(SocketTransport *t) {
    if (t->state == kLost) {
        return;
    }
    splice_transport_gone(t);
    // Set before any Python code runs. A nested call from a callback then returns at the top,
    // which keeps connection_lost to a single call, and writes made from inside the callback are
    // dropped.
    t->state = kLost;
    t->lost_pending = 0;
    t->closing = 1;
    t->out.clear();
    if (t->waiter != nullptr) {  // still connecting: the caller waits no more
        PyObject *waiter = t->waiter;
        t->waiter = nullptr;
        PyObject *ret = PyObject_CallMethod(waiter, "cancel", nullptr);
        if (ret == nullptr) {
            PyErr_Clear();
        }
        Py_XDECREF(ret);
        Py_DECREF(waiter);
    }
    Py_CLEAR(t->factory);
    // Protocol and exception move into locals with their references, so the transport no longer
    // refers to the protocol while the callback runs, and the cycle between the two is broken.
    // get_protocol() returns None from here on.
    PyObject *protocol = t->protocol;
    t->protocol = nullptr;
    PyObject *exc = t->lost_exc;
    t->lost_exc = nullptr;
    // A protocol whose connection was never reported as made gets no connection_lost either.
    if (protocol != nullptr && t->made) {
        PyObject *ret = transport_call_protocol(protocol, t->st->connection_lost,
                                                exc != nullptr ? exc : Py_None);
        if (ret == nullptr) {
            reactor_report(t->reactor, "Exception in protocol.connection_lost()", nullptr,
                           transport_object(t), protocol);
        }
        Py_XDECREF(ret);
    }
    Py_XDECREF(protocol);
    Py_XDECREF(exc);
    // The TLS state and the socket go only after the callback, so get_extra_info() can still
    // answer inside connection_lost.
    tls_release(t);
    close_socket(t);
    if (t->server != nullptr) {
        Server *server = t->server;
        t->server = nullptr;
        t->reports->gone(server);
        Py_DECREF(server);
    }
    if (t->reactor != nullptr) {
        reactor_unlink(t->reactor, t);
    }
}

// Returns 0 when the data was sent, queued or dropped, and -1 with an exception set. The check for
// write_eof() comes before the one for length, so even an empty write raises after it.
int transport_write_bytes(SocketTransport *t, const char *data, Py_ssize_t n) {
    if (t->eof_written) {
        PyErr_SetString(PyExc_RuntimeError, "Cannot call write() after write_eof()");
        return -1;
    }
    if (n <= 0) {
        return 0;
    }
    if (t->conn_lost || t->state != kOpen) {
        t->conn_lost++;
        return 0;
    }
    if (t->tls != nullptr) {
        iovec piece{const_cast<char *>(data), static_cast<size_t>(n)};
        return tls_write(t, &piece, 1);
    }
    // While older bytes wait, new ones must go behind them; a direct send here would put them on
    // the wire out of order. The socket is tried at once only when the queue is empty.
    if (!t->out.empty()) {
        if (!t->out.append(data, static_cast<size_t>(n))) {
            PyErr_NoMemory();
            return -1;
        }
        transport_pause_protocol_if_full(t);
        return 0;
    }
    iovec piece{const_cast<char *>(data), static_cast<size_t>(n)};
    return after_send(t, t->out.write(t->source.fd, &piece, 1));
}

// Returns how many bytes were dealt with, 0 if none could be sent this way now, or -1 with an
// exception set. A lost connection or a fatal error returns count, as if all had gone, so the
// caller has nothing left to send. A partial send is normal: sendfile() may take 4096 of 10000,
// and the caller continues from there.
long long transport_send_file(SocketTransport *t, int fd, long long offset, long long count) {
    if (t->eof_written) {
        PyErr_SetString(PyExc_RuntimeError, "Cannot call write() after write_eof()");
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    if (t->conn_lost || t->state != kOpen) {
        t->conn_lost++;
        return count;
    }
    // Queued bytes have to leave first, or the file's contents would overtake them.
    if (!t->out.empty() || t->tls != nullptr) {
        return 0;  // TLS: the bytes have to pass through the session
    }
    // The interpreter ignores SIGPIPE, so a peer gone answers EPIPE here.
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        // The position is kept in the local variable at, so the file's own offset does not move
        // and other users of the descriptor are not disturbed.
        const ssize_t sent = ::sendfile(t->source.fd, fd, &at, static_cast<size_t>(count));
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        fatal_errno(t, errno, "Fatal write error on socket transport");
        return count;
    }
}

// Pausing only sets a flag, which transport_can_read and later events respect. Once closing, both
// directions are ignored, as is resuming a transport that is not paused.
void transport_set_reading(SocketTransport *t, int paused) {
    if (paused) {
        if (!t->closing) {
            t->reading_paused = 1;
        }
        return;
    }
    if (t->closing || !t->reading_paused) {
        return;
    }
    t->reading_paused = 0;
    // A relay reading this socket resumes too (reactor/splice_relay.cpp).
    if ((t->read_ready && transport_can_read(t)) || t->relay_from != nullptr) {
        reactor_defer(t->reactor, &t->source, &t->deferred, transport_object(t));
    }
}

// Tells whether input may be waiting, even on a paused transport. A hangup counts too, since the
// end of the stream is still to be read.
bool transport_input_pending(const SocketTransport *t) {
    return t->state == kOpen && !t->read_eof && (t->read_ready || t->hangup);
}

long transport_peer_host(const SocketTransport *t, char *out, unsigned long cap) {
    char text[INET6_ADDRSTRLEN];
    const void *addr = nullptr;
    const int family = t->peer.len == 0 ? AF_UNSPEC : t->peer.storage.ss_family;
    if (family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in *>(&t->peer.storage)->sin_addr;
    } else if (family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6 *>(&t->peer.storage)->sin6_addr;
    }
    if (addr == nullptr || inet_ntop(family, addr, text, sizeof text) == nullptr) {
        return -1;
    }
    const size_t n = std::strlen(text);
    if (n > cap) {
        return -1;
    }
    std::memcpy(out, text, n);
    return static_cast<long>(n);
}

// Gives the address tuples of Python's socket module: (host, port) for IPv4 and (host, port,
// flowinfo, scope_id) for IPv6. Port and flowinfo are stored in network byte order and converted;
// the scope id is already in host order. Other families give None.
PyObject *address_to_python(const reactor::Address &a) {
    char text[INET6_ADDRSTRLEN];
    if (a.storage.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&a.storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return Py_BuildValue("(si)", text, ntohs(in->sin_port));
    }
    if (a.storage.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a.storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return Py_BuildValue("(siIk)", text, ntohs(in6->sin6_port), ntohl(in6->sin6_flowinfo),
                             static_cast<unsigned long>(in6->sin6_scope_id));
    }
    Py_RETURN_NONE;
}
