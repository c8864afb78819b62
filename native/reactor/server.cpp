// Listening servers with a native accept loop, and outgoing connections
// with a non-blocking connect, both on the reactor of a loop. A server
// given a TlsContext makes every connection a TLS one and counts its TLS
// events.
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "reactor/glue.h"
#include "reactor/tls_client.h"
#include "tls/ticket_keys.h"

// What the transports made here report back to this file.
static void connector_ready(SocketTransport *t);
static void server_transport_gone(Server *s);
static void server_tls_event(Server *s, int event, const char *reason);
static void connector_tls_done(SocketTransport *t, PyObject *exc);
// The table takes these four addresses before the bodies appear, hence the declarations above it;
// the bodies come after the anonymous namespace because they call its helpers. Both kinds of
// transport made here, accepted and outgoing, get this same table.
static constexpr TransportReports kReports = {connector_ready, server_transport_gone,
                                              server_tls_event, connector_tls_done};

namespace {

// Bounds one listener's share of a turn. With 150 clients waiting, the turns take 64, 64 and 22,
// and the last one ends on EAGAIN. An accept that fails and is skipped uses up one of the 64 as
// well.
constexpr int kAcceptsPerTurn = 64;
constexpr double kAcceptPause = 1.0;  // seconds without accepting when out of descriptors

Server *as_server(PyObject *o) { return reinterpret_cast<Server *>(o); }
PyObject *server_object(Server *s) { return reinterpret_cast<PyObject *>(s); }

// Completes the wait_closed futures once the server is closed and its last connection is gone.
// Either can come last, so both server_close and server_transport_gone call this. Closed with two
// connections open, the first two calls return early (active 2, then 1) and the third, at 0, wakes
// the waiters.
void wake_waiters(Server *s) {
    if (s->waiters == nullptr || !s->closed || s->active > 0) {
        return;
    }
    // The list is swapped for a fresh one before any Python code runs, so a wait_closed called
    // from there cannot change the list being walked.
    PyObject *waiters = s->waiters;
    s->waiters = PyList_New(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiters); ++i) {
        PyObject *future = PyList_GET_ITEM(waiters, i);
        PyObject *done = PyObject_CallMethodNoArgs(future, s->st->done);
        const int is_done = done == nullptr ? -1 : PyObject_IsTrue(done);
        Py_XDECREF(done);
        // A future already done, for instance cancelled by its caller, is passed over, since
        // set_result on it would raise.
        if (is_done == 0) {
            PyObject *ret = PyObject_CallMethodOneArg(future, s->st->set_result, Py_None);
            Py_XDECREF(ret);
        }
        // Cleared on each pass, so that one failing future does not keep the others from being
        // woken.
        PyErr_Clear();
    }
    Py_DECREF(waiters);
    // The fresh list may have failed to allocate. The waiters taken were still served, and the
    // null check at the top covers later calls.
    if (s->waiters == nullptr) {
        PyErr_Clear();
    }
}

// An error of accept() that says "out of descriptors or memory": accepting
// pauses for a while, as asyncio does, instead of spinning.
bool is_resource_error(int err) {
    // EMFILE is the process's own limit and ENFILE the system's. An immediate retry would most
    // likely fail the same way, as the connection stays in the queue.
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The timer callback that ends a pause. Connections that queued up meanwhile may bring no new edge
// from epoll, so accepting is restarted by deferred work. Naming the first source is enough,
// because server_run_deferred goes through all the listeners. A server closed during the pause
// does nothing here.
PyObject *server_resume_accepting(PyObject *self, PyObject *) {
    Server *s = as_server(self);
    s->accept_paused = 0;
    if (!s->closed && s->reactor != nullptr) {
        reactor_defer(s->reactor, &(*s->sources)[0], &s->deferred, self);
    }
    Py_RETURN_NONE;
}

void pause_accepting(Server *s, Source *listener, int err) {
    // PyErr_SetFromErrno reads errno, so the value saved right after accept() is put back first.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    // With a null exception argument, reactor_report takes the OSError just raised and removes it
    // from the thread's error state.
    reactor_report(s->reactor, "socket.accept() out of system resource", nullptr, nullptr, nullptr);
    (void)listener;
    // The flag belongs to the server, not to a listener, so one failing accept pauses all of its
    // listeners.
    s->accept_paused = 1;
    // The bound method holds a reference to the server, so the pending timer keeps the server
    // alive until it fires.
    PyObject *resume = PyObject_GetAttrString(server_object(s), "_resume_accepting");
    PyObject *delay = PyFloat_FromDouble(kAcceptPause);
    PyObject *handle = resume == nullptr || delay == nullptr
                           ? nullptr
                           : PyObject_CallMethodObjArgs(s->reactor->loop, s->st->call_later, delay,
                                                        resume, nullptr);
    if (handle == nullptr) {
        PyErr_Clear();
        // Without a timer nothing would clear the flag later, so it is dropped now and the next
        // event on a listener accepts again.
        s->accept_paused = 0;
    }
    Py_XDECREF(handle);
    Py_XDECREF(resume);
    Py_XDECREF(delay);
}

// One accepted connection: its protocol, its transport, connection_made.
void serve_connection(Server *s, int fd, const reactor::Address &peer) {
    Reactor *r = s->reactor;
    // The factory runs before a transport exists, so when it fails the bare descriptor is all
    // there is to release.
    PyObject *protocol = PyObject_CallNoArgs(s->factory);
    if (protocol == nullptr) {
        reactor_report(r, "Error on transport creation for incoming connection", nullptr, nullptr,
                       nullptr);
        ::close(fd);
        return;
    }
    SocketTransport *t = transport_new_for(r, fd, kOpen);
    if (t == nullptr) {
        reactor_report(r, "Error on transport creation for incoming connection", nullptr, nullptr,
                       protocol);
        Py_DECREF(protocol);
        return;
    }
    t->reports = &kReports;
    t->peer = peer;
    if (transport_set_protocol(t, protocol) < 0 ||
        (s->tls != nullptr && tls_attach(t, s->tls) < 0)) {
        reactor_report(r, "Error on transport creation for incoming connection", nullptr,
                       transport_object(t), protocol);
        transport_force_close(t, nullptr);
    } else {
        // The reference and the count are taken once protocol and TLS are set up, so a transport
        // that failed above was never counted. Each increment here is matched by one decrement in
        // server_transport_gone; an imbalance would make wait_closed finish early or never.
        t->server = reinterpret_cast<Server *>(Py_NewRef(server_object(s)));
        s->active++;
        if (s->tls == nullptr) {
            transport_connection_made(t);  // a TLS one once its handshake is done
        }
    }
    Py_DECREF(protocol);
    Py_DECREF(t);
}

// Accepts until the queue is empty, the server stops or the turn's limit is reached. It runs for
// an epoll event through server_accept and for leftover work through server_run_deferred.
void accept_from(Server *s, Source *listener) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        // Checked on each pass because serve_connection runs Python code, the factory and
        // connection_made, that may close the server; server_close then sets the descriptor to -1.
        if (s->closed || s->accept_paused || listener->fd < 0) {
            return;
        }
        reactor::Address peer{};
        const int fd = reactor::accept_connection(listener->fd, &peer);
        if (fd < 0) {
            // Copied at once, before another call can overwrite errno.
            const int err = errno;
            // The queue is empty. Reading up to this point matters with an edge-triggered set:
            // stopping earlier without deferring could leave clients waiting with no further
            // event.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                return;
            }
            if (is_resource_error(err)) {
                pause_accepting(s, listener, err);
                return;
            }
            continue;  // the client left before it was accepted, and the like
        }
        serve_connection(s, fd, peer);
    }
    // More may be waiting: the rest of the queue in a later turn.
    reactor_defer(s->reactor, listener, &s->deferred, server_object(s));
}

PyObject *server_close_method(PyObject *self, PyObject *) {
    server_close(as_server(self));
    Py_RETURN_NONE;
}

// Returns a loop future, which the caller can await. It fails once server_clear has dropped the
// reactor, as there is then no loop to make a future from.
PyObject *server_wait_closed(PyObject *self, PyObject *) {
    Server *s = as_server(self);
    if (s->reactor == nullptr || s->reactor->loop == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the server's reactor is gone");
        return nullptr;
    }
    PyObject *future = PyObject_CallMethodNoArgs(s->reactor->loop, s->st->create_future);
    if (future == nullptr) {
        return nullptr;
    }
    // Already closed and drained: no later server_transport_gone will come to wake a waiter, so
    // the future is completed right here instead of being queued.
    if (s->closed && s->active == 0) {
        PyObject *ret = PyObject_CallMethodOneArg(future, s->st->set_result, Py_None);
        if (ret == nullptr) {
            Py_DECREF(future);
            return nullptr;
        }
        Py_DECREF(ret);
    } else if (PyList_Append(s->waiters, future) < 0) {
        Py_DECREF(future);
        return nullptr;
    }
    return future;
}

// A pause for lack of descriptors does not change the answer: the server counts as serving until
// it is closed.
PyObject *server_is_serving(PyObject *self, PyObject *) {
    return PyBool_FromLong(!as_server(self)->closed);
}

PyObject *server_get_loop(PyObject *self, PyObject *) {
    Server *s = as_server(self);
    return Py_NewRef(s->reactor != nullptr && s->reactor->loop != nullptr ? s->reactor->loop
                                                                          : Py_None);
}

// Wraps each listening socket in a new transport_socket object on each call, so two reads of the
// property give different objects.
PyObject *server_get_sockets(PyObject *self, void *) {
    Server *s = as_server(self);
    if (s->closed || s->sockets == nullptr) {
        return PyTuple_New(0);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(s->sockets);
    PyObject *out = PyTuple_New(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *wrapped =
            PyObject_CallOneArg(s->st->transport_socket, PyTuple_GET_ITEM(s->sockets, i));
        // The tuple starts out with null slots, so one that is only partly filled can simply be
        // dropped on failure.
        if (wrapped == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, i, wrapped);
    }
    return out;
}

// A TLS connection is counted from its accept on, also while its handshake is still running and
// connection_made has not been called.
PyObject *server_get_active(PyObject *self, void *) {
    return PyLong_FromSsize_t(as_server(self)->active);
}

// The names of the TlsEvent counters, in their order.
constexpr const char *kTlsEventNames[kTlsEventCount] = {
    "handshakes", "resumed", "handshake_failures", "no_close_notify", "plain_http",
    "tls_errors", "ktls",
};

// Builds a new dict on each read, so a caller changing it does not touch the counters.
PyObject *server_get_tls_counts(PyObject *self, void *) {
    Server *s = as_server(self);
    PyObject *counts = PyDict_New();
    for (int i = 0; counts != nullptr && i < kTlsEventCount; ++i) {
        PyObject *value = PyLong_FromLongLong(s->tls_counts[i]);
        if (value == nullptr || PyDict_SetItemString(counts, kTlsEventNames[i], value) < 0) {
            // Clearing the dict ends the loop through its condition and makes the function return
            // null with the exception set.
            Py_CLEAR(counts);
        }
        Py_XDECREF(value);
    }
    return counts;
}

PyObject *server_enter(PyObject *self, PyObject *) { return Py_NewRef(self); }

// Closes the listeners without waiting for open connections. Returning None lets an exception
// raised in the with block go on.
PyObject *server_exit(PyObject *self, PyObject *) {
    server_close(as_server(self));
    Py_RETURN_NONE;
}

// Visits the references the server owns. The sources point back at the server without a reference
// of their own, so they are not visited; counting them would upset the collector's arithmetic.
int server_traverse(PyObject *self, visitproc visit, void *arg) {
    Server *s = as_server(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->module);
    Py_VISIT(reinterpret_cast<PyObject *>(s->reactor));
    Py_VISIT(s->factory);
    Py_VISIT(s->sockets);
    Py_VISIT(s->waiters);
    Py_VISIT(s->tls);
    Py_VISIT(s->tls_log);
    return 0;
}

// Breaks the reference cycles through factory, waiters and reactor. It runs from the collector and
// again from server_dealloc, which works because each field is null after the first pass. Unlike
// server_close it completes no waiters.
int server_clear(PyObject *self) {
    Server *s = as_server(self);
    // Set first, so that accept_from and server_run_deferred return at once if they are reached
    // while the fields are being dropped.
    s->closed = 1;
    Py_CLEAR(s->factory);
    Py_CLEAR(s->tls);
    Py_CLEAR(s->tls_log);
    if (s->sockets != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s->sockets); ++i) {
            PyObject *ret =
                PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(s->sockets, i), s->st->close);
            if (ret == nullptr) {
                PyErr_Clear();
            }
            Py_XDECREF(ret);
        }
    }
    Py_CLEAR(s->sockets);
    Py_CLEAR(s->waiters);
    Reactor *r = s->reactor;
    // The field is emptied before the reference is dropped, since dropping the last one runs the
    // reactor's own teardown, and that must not find a pointer to a dying object here.
    s->reactor = nullptr;
    Py_XDECREF(r);
    return 0;
}

void server_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The collector must stop looking at the object before its fields are taken apart.
    PyObject_GC_UnTrack(self);
    server_clear(self);
    delete as_server(self)->sources;
    // Read before tp_free releases the memory, and let go last: the state behind s->st belongs to
    // the module, and server_clear uses it.
    PyObject *module = as_server(self)->module;
    type->tp_free(self);
    Py_DECREF(type);
    Py_XDECREF(module);
}

// An object made from Python would lack the reactor, factory and waiter list that the methods rely
// on. reactor_create_server goes round this by allocating from the type directly.
PyObject *server_new_py(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "Server objects are made by create_server");
    return nullptr;
}

// _resume_accepting is in the table because pause_accepting looks it up by name to get a bound
// method for call_later. __exit__ takes variable arguments, as the with statement passes it three.
PyMethodDef server_methods[] = {
    {"close", server_close_method, METH_NOARGS,
     PyDoc_STR("close() -> None: stops listening; open connections stay.")},
    {"wait_closed", server_wait_closed, METH_NOARGS,
     PyDoc_STR("wait_closed() -> Future: done once closed and every connection is gone.")},
    {"is_serving", server_is_serving, METH_NOARGS, PyDoc_STR("is_serving() -> bool")},
    {"get_loop", server_get_loop, METH_NOARGS, PyDoc_STR("get_loop() -> loop")},
    {"_resume_accepting", server_resume_accepting, METH_NOARGS, nullptr},
    {"__enter__", server_enter, METH_NOARGS, nullptr},
    {"__exit__", server_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef server_getset[] = {
    {"sockets", server_get_sockets, nullptr,
     PyDoc_STR("The listening sockets (empty once closed)."), nullptr},
    {"active_count", server_get_active, nullptr,
     PyDoc_STR("Connections accepted and not yet lost."), nullptr},
    {"tls_counts", server_get_tls_counts, nullptr,
     PyDoc_STR("TLS events counted: handshakes, resumed, handshake_failures, no_close_notify, "
               "plain_http, tls_errors, ktls (handshakes whose records the kernel carries)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot server_slots[] = {
    {Py_tp_doc, const_cast<char *>("Listening sockets whose connections the reactor accepts.")},
    {Py_tp_new, reinterpret_cast<void *>(server_new_py)},
    {Py_tp_dealloc, reinterpret_cast<void *>(server_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(server_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(server_clear)},
    {Py_tp_methods, server_methods},
    {Py_tp_getset, server_getset},
    {0, nullptr},
};

// A socket.socket owning `fd`. New reference; on failure fd is closed.
PyObject *socket_for(const ReactorState *st, int fd) {
    // With only fileno given, the socket class finds out family, type and protocol from the
    // descriptor itself.
    PyObject *kwargs = Py_BuildValue("{s:i}", "fileno", fd);
    PyObject *empty = PyTuple_New(0);
    PyObject *sock = kwargs == nullptr || empty == nullptr
                         ? nullptr
                         : PyObject_Call(st->socket_type, empty, kwargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(empty);
    if (sock == nullptr) {
        ::close(fd);
    }
    return sock;
}

// Always returns -1 with an exception set: socket.gaierror carrying the code and its text, or
// whatever error kept that from being built.
int raise_gai(int rc) {
    PyObject *gaierror = nullptr;
    PyObject *socket_module = PyImport_ImportModule("socket");
    if (socket_module != nullptr) {
        gaierror = PyObject_GetAttrString(socket_module, "gaierror");
        Py_DECREF(socket_module);
    }
    if (gaierror == nullptr) {
        return -1;
    }
    PyObject *args = Py_BuildValue("(is)", rc, gai_strerror(rc));
    if (args != nullptr) {
        PyErr_SetObject(gaierror, args);
        Py_DECREF(args);
    }
    Py_DECREF(gaierror);
    return -1;
}

// host as str, bytes or None; port as int or None (0).
int parse_host_port(PyObject *host, PyObject *port, PyObject **host_bytes, int *port_out) {
    *host_bytes = nullptr;
    // None leaves the result null: reactor_create_server passes that on to the resolver as "no
    // host", while reactor_create_connection refuses a None host before it calls this.
    if (host != nullptr && host != Py_None) {
        if (PyUnicode_Check(host)) {
            *host_bytes = PyUnicode_AsEncodedString(host, "idna", nullptr);
        } else if (PyBytes_Check(host)) {
            *host_bytes = Py_NewRef(host);
        } else {
            PyErr_SetString(PyExc_TypeError, "host must be str, bytes or None");
            return -1;
        }
        // Reached with null when the IDNA encoding failed, as it does for a label that is too
        // long; the codec's exception stays set.
        if (*host_bytes == nullptr) {
            return -1;
        }
    }
    long value = 0;
    if (port != nullptr && port != Py_None) {
        value = PyLong_AsLong(port);
        // -1 is both the error mark and a possible value, so the exception decides. A port given
        // as -1 gets past this test and is refused by the range check below, as 70000 is.
        if (value == -1 && PyErr_Occurred()) {
            Py_CLEAR(*host_bytes);
            return -1;
        }
        if (value < 0 || value > 65535) {
            // The encoded host is released on each failure, so a caller that gets -1 has nothing
            // to free.
            Py_CLEAR(*host_bytes);
            PyErr_SetString(PyExc_OverflowError, "port must be 0-65535");
            return -1;
        }
    }
    *port_out = static_cast<int>(value);
    return 0;
}

// ---- connecting ----

void fail_connect(SocketTransport *t, int err) {
    // Ends a connect that has no address left. The waiter is taken out of the transport first, so
    // that waiter_done, which runs once the future is done, finds null and leaves the transport
    // alone.
    PyObject *waiter = t->waiter;
    t->waiter = nullptr;
    Py_CLEAR(t->factory);
    // PyErr_SetFromErrno picks the OSError subclass from errno, so ECONNREFUSED becomes
    // ConnectionRefusedError.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    // Taken out of the error state before the close, which may run code that clears or replaces
    // it.
    PyObject *exc = PyErr_GetRaisedException();
    transport_force_close(t, nullptr);
    if (waiter != nullptr) {
        PyObject *done = PyObject_CallMethodNoArgs(waiter, t->st->done);
        const int is_done = done == nullptr ? 1 : PyObject_IsTrue(done);
        Py_XDECREF(done);
        // A future that is done, or whose done() failed, gets no exception: setting one on a
        // finished future would raise.
        if (is_done == 0) {
            PyObject *ret = PyObject_CallMethodOneArg(waiter, t->st->set_exception, exc);
            Py_XDECREF(ret);
        }
        PyErr_Clear();
        Py_DECREF(waiter);
    }
    Py_XDECREF(exc);
}

// Moves a connecting transport to the next address. 0: connecting or
// connected; errno value of the last failure when none is left.
int connect_next(SocketTransport *t, int last_err) {
    // Addresses are tried one after the other, not in parallel. Say A fails at once with
    // ENETUNREACH and B is in progress: the call returns 0. If B is refused later, connector_ready
    // calls again with ECONNREFUSED, the list is empty, and that value comes back as the final
    // error.
    Reactor *r = t->reactor;
    while (t->targets != nullptr && !t->targets->empty()) {
        reactor::Address addr = t->targets->front();
        // Removed before the attempt, so that a later call goes on with the next address and none
        // is tried twice.
        t->targets->erase(t->targets->begin());
        bool in_progress = false;
        // An immediate connect and one in progress are treated alike: both are put in the epoll
        // set, and connector_ready finishes them.
        const int fd = reactor::start_connect(addr, &in_progress);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        if (r->core.add(fd, &t->source) < 0) {
            last_err = errno;
            ::close(fd);
            continue;
        }
        // Recorded only after the epoll set took the descriptor, so a failed attempt leaves no
        // stale number in the transport.
        t->source.fd = fd;
        t->peer = addr;
        return 0;
    }
    // Zero would mean "connecting", so an empty list with no earlier error still has to yield some
    // errno value.
    return last_err != 0 ? last_err : ECONNREFUSED;
}

// A done() that raises counts as gone, so a future that cannot be asked is not given a transport.
// Any exception pending on entry is cleared, so callers must have taken theirs out before.
bool waiter_gone(SocketTransport *t, PyObject *waiter) {
    PyObject *done = PyObject_CallMethodNoArgs(waiter, t->st->done);
    const int gone = done == nullptr ? 1 : PyObject_IsTrue(done);
    Py_XDECREF(done);
    PyErr_Clear();
    return gone != 0;
}

// Fails the connect with `exc` (borrowed) and closes the transport.
void fail_connect_with(SocketTransport *t, PyObject *waiter, PyObject *exc) {
    // The callers have already emptied t->waiter, so waiter_done does nothing when the exception
    // below completes the future. The waiter's reference is used up here.
    transport_force_close(t, nullptr);
    PyObject *ret = PyObject_CallMethodOneArg(waiter, t->st->set_exception, exc);
    Py_XDECREF(ret);
    PyErr_Clear();
    Py_DECREF(waiter);
}

void hand_over(SocketTransport *t, PyObject *waiter, PyObject *protocol);

// Runs when the socket is connected. Waiter and factory are moved into locals, which makes this
// function responsible for their references on each path out; the remaining addresses are no
// longer needed.
void finish_connect(SocketTransport *t) {
    PyObject *waiter = t->waiter;
    PyObject *factory = t->factory;
    t->waiter = nullptr;
    t->factory = nullptr;
    delete t->targets;
    t->targets = nullptr;
    if (waiter_gone(t, waiter)) {  // the caller stopped waiting (cancelled)
        transport_force_close(t, nullptr);
        Py_DECREF(waiter);
        Py_DECREF(factory);
        return;
    }
    t->state = kOpen;
    PyObject *protocol = PyObject_CallNoArgs(factory);
    Py_DECREF(factory);
    if (protocol == nullptr || transport_set_protocol(t, protocol) < 0) {
        // Covers both a failing factory and a failing transport_set_protocol; the protocol is null
        // in the first case, hence the XDECREF below.
        PyObject *exc = PyErr_GetRaisedException();
        fail_connect_with(t, waiter, exc);
        Py_XDECREF(exc);
        Py_XDECREF(protocol);
        return;
    }
    if (t->tls != nullptr) {
        // The handshake first: connector_tls_done hands the transport over.
        t->waiter = waiter;
        // The transport keeps the protocol, and connector_tls_done reads it from there. The waiter
        // goes back into the transport for the length of the handshake, so that a cancellation can
        // still reach it through waiter_done.
        Py_DECREF(protocol);
        tls_start_client(t);
        return;
    }
    hand_over(t, waiter, protocol);
    Py_DECREF(protocol);
}

// connection_made, then the connect's result (transport, protocol).
// `waiter` is taken over.
void hand_over(SocketTransport *t, PyObject *waiter, PyObject *protocol) {
    // Called before the future gets its result, so the protocol has its transport by the time the
    // awaiting code resumes.
    transport_connection_made(t);
    PyObject *pair = PyTuple_Pack(2, transport_object(t), protocol);
    PyObject *ret =
        pair == nullptr ? nullptr : PyObject_CallMethodOneArg(waiter, t->st->set_result, pair);
    if (ret == nullptr) {
        // Cancelled by connection_made or the factory: nobody takes the transport.
        PyErr_Clear();
        transport_force_close(t, nullptr);
    }
    Py_XDECREF(ret);
    Py_XDECREF(pair);
    Py_DECREF(waiter);
}

// The waiter's done callback: a connect nobody waits for any more (its
// future cancelled by a time-out or the caller's cancellation) closes its
// socket now rather than when the kernel gives up on it, which against an
// origin that drops SYNs is minutes later.
PyObject *waiter_done(PyObject *self, PyObject *) {
    SocketTransport *t = reinterpret_cast<SocketTransport *>(self);
    // finish_connect, fail_connect and connector_tls_done each empty this field before they
    // complete the future, so null means that there is nothing left to abort.
    if (t->waiter == nullptr) {
        Py_RETURN_NONE;  // connected or failed: the outcome was delivered
    }
    // Connecting, or in the TLS handshake that follows.
    Py_CLEAR(t->waiter);
    // During the TLS handshake factory and targets are already null, because finish_connect took
    // them; clearing and deleting null does nothing.
    Py_CLEAR(t->factory);
    delete t->targets;
    t->targets = nullptr;
    transport_close_socket(t);  // leaves the epoll set: no connect event follows
    transport_force_close(t, nullptr);
    Py_RETURN_NONE;
}

// Must have static storage: the function object made in watch_waiter keeps a pointer to this
// definition. METH_O fits the single argument, the future, that a done callback gets.
PyMethodDef waiter_done_def = {"_connect_waiter_done", waiter_done, METH_O, nullptr};

// Has the waiter tell the transport when it is done. 0 or -1.
int watch_waiter(SocketTransport *t) {
    // The callback's self is the transport, so the future holds a reference to it until it is
    // done. This forms a cycle, transport to waiter to callback to transport, which ends when the
    // waiter leaves the transport or the future drops its callbacks.
    PyObject *callback = PyCFunction_New(&waiter_done_def, transport_object(t));
    if (callback == nullptr) {
        return -1;
    }
    PyObject *ret = PyObject_CallMethodOneArg(t->waiter, t->st->add_done_callback, callback);
    Py_DECREF(callback);
    Py_XDECREF(ret);
    // After the release above the pointer is only compared with null, never followed.
    return ret == nullptr ? -1 : 0;
}

}  // namespace

PyType_Spec server_spec = {
    "pellix._native._reactor.Server",        sizeof(Server), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, server_slots,
};

// Handles the event that ends a non-blocking connect. The event alone does not tell success from
// failure; the socket's pending error does, with 0 for connected.
void connector_ready(SocketTransport *t) {
    const int err = reactor::socket_error(t->source.fd);
    if (err == 0) {
        finish_connect(t);
        return;
    }
    // The failed socket leaves the epoll set while its number still names it, then it is closed,
    // and the field is reset because the kernel may give the same number to the next socket.
    const int fd = t->source.fd;
    (void)t->reactor->core.remove(fd);
    ::close(fd);
    t->source.fd = -1;
    // The error is passed along so that, with no address left, the caller sees why the last
    // attempt failed.
    const int next = connect_next(t, err);
    if (next != 0) {
        fail_connect(t, next);
    }
}

// The end of a TLS client's handshake: the transport handed over, or the
// connect failed with `exc`. Nobody waits when the caller gave up first.
void connector_tls_done(SocketTransport *t, PyObject *exc) {
    PyObject *waiter = t->waiter;
    t->waiter = nullptr;
    // The null test comes first because waiter_gone calls a method on the waiter; XDECREF then
    // serves both cases.
    if (waiter == nullptr || waiter_gone(t, waiter)) {
        transport_force_close(t, nullptr);
        Py_XDECREF(waiter);
        return;
    }
    if (exc != nullptr) {
        fail_connect_with(t, waiter, exc);
        return;
    }
    // Held across hand_over, whose calls into Python could make the transport let go of its
    // protocol.
    PyObject *protocol = Py_NewRef(t->protocol);
    hand_over(t, waiter, protocol);
    Py_DECREF(protocol);
}

void server_accept(Server *s, Source *listener) { accept_from(s, listener); }

// Serves all the listeners, not just the queued one, because the server has a single deferred
// flag. If two listeners reach their limit in one batch, the second reactor_defer finds the flag
// set and queues nothing. The flag is cleared before this call, so accept_from can defer again.
void server_run_deferred(Server *s) {
    if (s->closed || s->sources == nullptr) {
        return;
    }
    for (Source &listener : *s->sources) {
        accept_from(s, &listener);
    }
}

// Counts the event; an error is also handed to tls_log, at most once a
// second (a flood of bad clients costs one line a second).
void server_tls_event(Server *s, int event, const char *reason) {
    // The event is used as an index into the counters and the name table, so values outside them
    // are ignored.
    if (event < 0 || event >= kTlsEventCount) {
        return;
    }
    s->tls_counts[event]++;
    // Successful events are counted but never logged.
    if (event == kTlsHandshake || event == kTlsResumed || event == kTlsKtls ||
        s->tls_log == nullptr) {
        return;
    }
    const double now = tls::monotonic_seconds();
    // Zero means nothing was logged yet. Errors at 10.0, 10.4 and 11.2 seconds give lines for the
    // first and the third; the second is just counted. All kinds of error share this one limit.
    if (s->tls_logged_at != 0.0 && now - s->tls_logged_at < 1.0) {
        return;
    }
    s->tls_logged_at = now;
    // An exception already pending in the caller is set aside during the log call and put back
    // afterwards; one raised by the log function is dropped.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *ret = PyObject_CallFunction(s->tls_log, "ss", kTlsEventNames[event],
                                          reason != nullptr ? reason : "");
    if (ret == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(ret);
    PyErr_SetRaisedException(exc);
}

// The counterpart of the increment in serve_connection, due once per counted transport. The caller
// must hold a reference to the server, as wake_waiters goes on using it after calling into Python.
void server_transport_gone(Server *s) {
    s->active--;
    wake_waiters(s);
}

// Stops listening and leaves accepted connections open. A second call returns at once, so close(),
// __exit__ and the reactor's shutdown may all call it.
void server_close(Server *s) {
    if (s->closed) {
        return;
    }
    // Set before anything below calls into Python, so that a nested close or accept finds the
    // server closed.
    s->closed = 1;
    // Leaving the reactor's server list may drop the last other reference, and wake_waiters still
    // needs the object.
    Py_INCREF(s);
    if (s->sources != nullptr && s->reactor != nullptr) {
        for (Source &listener : *s->sources) {
            // Done before the sockets are closed, while each number still names its listener. The
            // epoll set's own descriptor is -1 once the reactor has closed it.
            if (listener.fd >= 0 && s->reactor->core.fd() >= 0) {
                (void)s->reactor->core.remove(listener.fd);
            }
            listener.fd = -1;
        }
    }
    if (s->sockets != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s->sockets); ++i) {
            PyObject *ret =
                PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(s->sockets, i), s->st->close);
            if (ret == nullptr) {
                PyErr_Clear();
            }
            Py_XDECREF(ret);
        }
    }
    if (s->reactor != nullptr && s->reactor->servers != nullptr) {
        // The list holds a strong reference, which goes here. A server that failed during its
        // creation is not in the list yet; the lookup then raises, and the error is cleared below.
        const Py_ssize_t at = PySequence_Index(s->reactor->servers, server_object(s));
        if (at >= 0) {
            (void)PySequence_DelItem(s->reactor->servers, at);
        }
        PyErr_Clear();
    }
    // With no connection open the futures complete now, otherwise with the last
    // server_transport_gone.
    wake_waiters(s);
    Py_DECREF(s);
}

// Works from the outside in: arguments, listening sockets, reactor, server object, epoll
// registration. The sockets exist before the reactor is asked for, so a bad address does not
// create a reactor for the loop.
PyObject *reactor_create_server(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    const ReactorState *st = static_cast<const ReactorState *>(PyModule_GetState(module));
    // The order must match the format string further down: two required arguments, host and port
    // optional, and the five after the dollar sign by keyword only.
    static const char *keywords[] = {
        "loop", "protocol_factory", "host", "port", "backlog", "reuse_port", "sock",
        "tls",  "tls_log",          nullptr};
    PyObject *loop = nullptr, *factory = nullptr, *host = Py_None, *port = Py_None, *sock = Py_None;
    PyObject *tls = Py_None, *tls_log = Py_None;
    int backlog = 100;
    int reuse_port = 0;
    // Positional: loop, protocol_factory, host, port; the rest keyword-only.
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    // The arguments arrive as a plain array, while the parser wants a tuple and a dict. Keyword
    // values follow the positional ones: for create_server(loop, f, port=8080) nargs is 2 and the
    // port is args[2].
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    }
    PyObject *kwargs = nullptr;
    if (kwnames != nullptr) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs != nullptr && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Py_CLEAR(kwargs);
            }
        }
        if (kwargs == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    const int ok = PyArg_ParseTupleAndKeywords(
        tuple, kwargs, "OO|OO$ipOOO:create_server", const_cast<char **>(keywords), &loop, &factory,
        &host, &port, &backlog, &reuse_port, &sock, &tls, &tls_log);
    // The parsed pointers are borrowed, but the caller's argument array still holds the objects,
    // so they outlive this tuple and dict.
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    if (!ok) {
        return nullptr;
    }
    if (tls != Py_None && !is_tls_context(st, tls)) {
        PyErr_SetString(PyExc_TypeError, "tls must be a TlsContext or None");
        return nullptr;
    }
    if (tls_log != Py_None && !PyCallable_Check(tls_log)) {
        PyErr_SetString(PyExc_TypeError, "tls_log must be callable or None");
        return nullptr;
    }
    std::vector<int> fds;
    PyObject *sockets = nullptr;
    if (sock != Py_None) {
        if (host != Py_None || port != Py_None) {
            PyErr_SetString(PyExc_ValueError,
                            "host/port and sock can not be specified at the same time");
            return nullptr;
        }
        PyObject *fileno = PyObject_CallMethodNoArgs(sock, st->fileno);
        if (fileno == nullptr) {
            return nullptr;
        }
        const long fd = PyLong_AsLong(fileno);
        Py_DECREF(fileno);
        // A closed socket reports -1 without an exception, which gets its own message; if the
        // conversion failed, its exception stays.
        if (fd < 0) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "the socket is closed");
            }
            return nullptr;
        }
        // accept_from calls accept until EAGAIN, so a blocking listener would hold up the whole
        // loop once its queue is empty.
        PyObject *ret = PyObject_CallMethod(sock, "setblocking", "O", Py_False);
        if (ret == nullptr) {
            return nullptr;
        }
        Py_DECREF(ret);
        // As the loop's create_server does: a bound socket starts listening
        // here, and one listening already takes the backlog given.
        if (::listen(static_cast<int>(fd), backlog) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return nullptr;
        }
        sockets = PyTuple_Pack(1, sock);
        if (sockets == nullptr) {
            return nullptr;
        }
        // Only the number is kept here; the socket object in the tuple stays the owner, and
        // server_close closes it through that object.
        fds.push_back(static_cast<int>(fd));
    } else {
        PyObject *host_bytes = nullptr;
        int port_number = 0;
        if (parse_host_port(host, port, &host_bytes, &port_number) < 0) {
            return nullptr;
        }
        std::vector<reactor::Address> addrs;
        const int rc =
            reactor::resolve(host_bytes != nullptr ? PyBytes_AS_STRING(host_bytes) : nullptr,
                             port_number, true, addrs);
        Py_XDECREF(host_bytes);
        if (rc != 0) {
            raise_gai(rc);
            return nullptr;
        }
        // Each slot is null until its socket is made, so dropping the tuple on a later failure
        // closes the listeners opened so far.
        sockets = PyTuple_New(static_cast<Py_ssize_t>(addrs.size()));
        if (sockets == nullptr) {
            return nullptr;
        }
        // An ephemeral port asked for every address: the first one's port
        // for the rest, so that they all listen on one port.
        int chosen_port = port_number;
        for (size_t i = 0; i < addrs.size(); ++i) {
            reactor::Address addr = addrs[i];
            // With port 0 and two addresses, the first listener is bound to a port of the kernel's
            // choice, say 40001; getsockname reads it back and the second is bound to 40001 too. A
            // port given by the caller is non-zero from the start and is written into each
            // address.
            if (chosen_port != 0) {
                auto *in = reinterpret_cast<sockaddr_in *>(&addr.storage);
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr.storage);
                if (addr.storage.ss_family == AF_INET) {
                    in->sin_port = htons(static_cast<uint16_t>(chosen_port));
                } else {
                    in6->sin6_port = htons(static_cast<uint16_t>(chosen_port));
                }
            }
            const int fd = reactor::open_listener(addr, backlog, reuse_port != 0);
            if (fd < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                Py_DECREF(sockets);
                return nullptr;
            }
            if (chosen_port == 0) {
                reactor::Address bound{};
                // getsockname takes the room available from this field and overwrites it with the
                // length used.
                bound.len = sizeof bound.storage;
                if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound.storage), &bound.len) ==
                    0) {
                    chosen_port =
                        ntohs(bound.storage.ss_family == AF_INET
                                  ? reinterpret_cast<sockaddr_in *>(&bound.storage)->sin_port
                                  : reinterpret_cast<sockaddr_in6 *>(&bound.storage)->sin6_port);
                }
            }
            PyObject *object = socket_for(st, fd);
            if (object == nullptr) {
                Py_DECREF(sockets);
                return nullptr;
            }
            PyTuple_SET_ITEM(sockets, static_cast<Py_ssize_t>(i), object);
            fds.push_back(fd);
        }
    }
    Reactor *r = reactor_for(module, loop);
    if (r == nullptr) {
        Py_DECREF(sockets);
        return nullptr;
    }
    Server *s = as_server(PyType_GenericAlloc(r->st->server_type, 0));
    if (s == nullptr) {
        Py_DECREF(sockets);
        Py_DECREF(r);
        return nullptr;
    }
    s->st = st;
    s->module = Py_NewRef(module);
    // The reference from reactor_for passes to the server, as the one to the sockets does below,
    // so from here on dropping the server releases both.
    s->reactor = r;
    s->factory = Py_NewRef(factory);
    s->tls = tls != Py_None ? Py_NewRef(tls) : nullptr;
    s->tls_log = tls_log != Py_None ? Py_NewRef(tls_log) : nullptr;
    s->sockets = sockets;
    s->waiters = PyList_New(0);
    s->sources = new std::vector<Source>();
    if (s->waiters == nullptr) {
        Py_DECREF(s);
        return nullptr;
    }
    // The epoll set keeps the address of each element as its token, so the vector must not move
    // after registration. That is why the elements are all in place before the loop that registers
    // them, and why nothing may be added later.
    s->sources->reserve(fds.size());
    for (int fd : fds) {
        // The owner is stored without a reference; a counted one would make the server keep itself
        // alive.
        s->sources->push_back({kSourceListener, fd, server_object(s)});
    }
    for (Source &listener : *s->sources) {
        if (r->core.add_reader(listener.fd, &listener) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            server_close(s);
            Py_DECREF(s);
            return nullptr;
        }
    }
    // The reactor's own reference keeps the server accepting even when the caller drops the
    // returned object; server_close takes it out of the list.
    if (PyList_Append(r->servers, server_object(s)) < 0) {
        server_close(s);
        Py_DECREF(s);
        return nullptr;
    }
    return server_object(s);
}

namespace {

// create_connection's keyword-only settings: a TLS client's.
struct ConnectOptions {
    PyObject *ssl = Py_None;              // borrowed: a TlsClientContext or None
    PyObject *server_hostname = Py_None;  // borrowed: str or None
    double handshake_timeout = 60.0;      // asyncio's default
};

// Reads the keyword values by position in kwnames, which is null when no keyword was given. Type
// and combination checks come after the loop, so the order in which the keywords are written does
// not matter.
int parse_connect_options(const ReactorState *st, PyObject *const *values, PyObject *kwnames,
                          ConnectOptions *options) {
    const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Kept as an object until the end, so that a time-out given without ssl can be told from one
    // not given at all.
    PyObject *timeout = Py_None;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "ssl") == 0) {
            options->ssl = values[i];
        } else if (PyUnicode_CompareWithASCIIString(name, "server_hostname") == 0) {
            options->server_hostname = values[i];
        } else if (PyUnicode_CompareWithASCIIString(name, "ssl_handshake_timeout") == 0) {
            timeout = values[i];
        } else {
            PyErr_Format(PyExc_TypeError,
                         "create_connection() got an unexpected keyword argument '%U'", name);
            return -1;
        }
    }
    if (options->ssl != Py_None && !is_tls_client_context(st, options->ssl)) {
        PyErr_SetString(PyExc_TypeError, "ssl must be a TlsClientContext or None");
        return -1;
    }
    if (options->server_hostname != Py_None) {
        if (options->ssl == Py_None) {
            PyErr_SetString(PyExc_ValueError, "server_hostname is only meaningful with ssl");
            return -1;
        }
        if (!PyUnicode_Check(options->server_hostname) ||
            PyUnicode_GetLength(options->server_hostname) == 0) {
            // Verification is never turned off: an empty name is refused.
            PyErr_SetString(PyExc_ValueError, "server_hostname must be a non-empty str");
            return -1;
        }
    }
    if (timeout != Py_None) {
        if (options->ssl == Py_None) {
            PyErr_SetString(PyExc_ValueError, "ssl_handshake_timeout is only meaningful with ssl");
            return -1;
        }
        options->handshake_timeout = PyFloat_AsDouble(timeout);
        if (options->handshake_timeout == -1.0 && PyErr_Occurred()) {
            return -1;
        }
        // Written as a negation so that NaN is refused together with 0 and negative numbers: each
        // comparison with NaN is false.
        if (!(options->handshake_timeout > 0.0)) {
            PyErr_SetString(PyExc_ValueError, "ssl_handshake_timeout must be above 0");
            return -1;
        }
    }
    return 0;
}

// Makes `t` a TLS client as `options` say: the name verified is
// server_hostname or the host, IDNA-encoded as the ssl module encodes it,
// and the session is kept per host, port and name. 0, or -1 with an
// exception set.
int prepare_tls(SocketTransport *t, const ConnectOptions &options, PyObject *host_bytes, int port) {
    // host_bytes is encoded already, or was given as bytes; the extra reference lets both branches
    // be released the same way.
    PyObject *encoded = options.server_hostname != Py_None
                            ? PyUnicode_AsEncodedString(options.server_hostname, "idna", nullptr)
                            : Py_NewRef(host_bytes);
    if (encoded == nullptr) {
        return -1;
    }
    // Built with an explicit length, so that a NUL inside the name is kept and found by the check
    // below instead of silently cutting the name short.
    const std::string name(PyBytes_AS_STRING(encoded),
                           static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    if (name.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "server_hostname must not contain a NUL");
        return -1;
    }
    // For host example.com, port 443 and no server_hostname the key is "example.com 443
    // example.com"; with server_hostname a.test it ends in a.test, so a session is not shared
    // between connections that verify different names.
    std::string key(PyBytes_AS_STRING(host_bytes),
                    static_cast<size_t>(PyBytes_GET_SIZE(host_bytes)));
    key += ' ' + std::to_string(port) + ' ' + name;
    return tls_prepare_client(t, options.ssl, name, key, options.handshake_timeout);
}

}  // namespace

// Returns a future that gets the pair (transport, protocol) or the connect's error. Arguments,
// name resolution and TLS settings are dealt with before the first connect attempt, and their
// failures are raised from the call itself rather than put on the future.
PyObject *reactor_create_connection(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    const ReactorState *st = static_cast<const ReactorState *>(PyModule_GetState(module));
    ConnectOptions options;
    // Keyword values start right after the positional arguments in the same array.
    if (parse_connect_options(st, args + nargs, kwnames, &options) < 0) {
        return nullptr;
    }
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError,
                        "create_connection(loop, protocol_factory, host, port) takes 4 arguments");
        return nullptr;
    }
    PyObject *loop = args[0], *factory = args[1];
    PyObject *host_bytes = nullptr;
    int port_number = 0;
    // Refused here because the resolver call below reads the host's bytes without a null check.
    if (args[2] == Py_None) {
        PyErr_SetString(PyExc_ValueError, "host and port must be given");
        return nullptr;
    }
    if (parse_host_port(args[2], args[3], &host_bytes, &port_number) < 0) {
        return nullptr;
    }
    // Owned by this function until it is stored in the transport, so the failure paths up to there
    // delete it themselves.
    auto *targets = new std::vector<reactor::Address>();
    const int rc = reactor::resolve(PyBytes_AS_STRING(host_bytes), port_number, false, *targets);
    if (rc != 0) {
        Py_DECREF(host_bytes);
        delete targets;
        raise_gai(rc);
        return nullptr;
    }
    Reactor *r = reactor_for(module, loop);
    if (r == nullptr) {
        Py_DECREF(host_bytes);
        delete targets;
        return nullptr;
    }
    PyObject *future = PyObject_CallMethodNoArgs(loop, st->create_future);
    if (future == nullptr) {
        Py_DECREF(host_bytes);
        delete targets;
        Py_DECREF(r);
        return nullptr;
    }
    // A transport with no descriptor yet: connect_next gives it one.
    SocketTransport *t = transport_new_connecting(r);
    Py_DECREF(r);
    if (t == nullptr) {
        Py_DECREF(host_bytes);
        delete targets;
        Py_DECREF(future);
        return nullptr;
    }
    t->reports = &kReports;
    t->targets = targets;
    const int prepared =
        options.ssl == Py_None ? 0 : prepare_tls(t, options, host_bytes, port_number);
    Py_DECREF(host_bytes);
    if (prepared < 0) {
        PyObject *exc = PyErr_GetRaisedException();  // the close below may clear it
        transport_force_close(t, nullptr);
        Py_DECREF(t);
        Py_DECREF(future);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    // One reference for the transport, besides the one that is returned to the caller.
    t->waiter = Py_NewRef(future);
    t->factory = Py_NewRef(factory);
    if (watch_waiter(t) < 0) {
        PyObject *exc = PyErr_GetRaisedException();
        // The failure is raised to the caller, so the transport gives up waiter and factory before
        // it closes.
        Py_CLEAR(t->waiter);
        Py_CLEAR(t->factory);
        transport_force_close(t, nullptr);
        Py_DECREF(t);
        Py_DECREF(future);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    const int err = connect_next(t, 0);
    // All addresses may fail right away. The error then goes on the future, so the caller sees it
    // in the same place as a failure that comes later.
    if (err != 0) {
        fail_connect(t, err);
    }
    Py_DECREF(t);
    return future;
}
