// One reactor per event loop: an edge-triggered epoll set of its own whose
// one descriptor is registered with the loop's add_reader. Each wake-up runs
// a bounded batch of socket events natively, then the work deferred to it
// (reads left over by the fairness budget, reads of resumed transports,
// connection_lost calls), so the loop makes one interpreter-level callback
// per wake-up, not one per socket event.
//
// Life: the reactor lives as long as its loop needs it. It closes when the
// loop shuts its async generators down (asyncio.run, asyncio.Runner and
// uvloop's run all do, just before loop.close()): at its creation inside a
// running loop it starts an async generator of its own that the loop then
// knows, and whose aclose() closes the reactor. It also closes when
// close() is called on it, or when its descriptor cannot be registered with
// the loop. A loop closed without that shutdown step (loop.close() alone)
// leaves the reactor to the garbage collector, which closes its sockets
// without calling the protocols.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "reactor/glue.h"

namespace {

constexpr std::size_t kScratchSize = 256 * 1024;

Reactor *as_reactor(PyObject *o) { return reinterpret_cast<Reactor *>(o); }

// The async generator that the loop's shutdown closes: started here, so
// the loop's first-iteration hook records it; parked at its first yield.
PyObject *start_closer(Reactor *r) {
    PyObject *ref = PyObject_CallOneArg(r->st->weakref_type, reinterpret_cast<PyObject *>(r));
    if (ref == nullptr) {
        return nullptr;
    }
    PyObject *agen = PyObject_CallOneArg(r->st->closer_function, ref);
    Py_DECREF(ref);
    if (agen == nullptr) {
        return nullptr;
    }
    PyObject *step = PyObject_CallMethod(agen, "__anext__", nullptr);
    if (step == nullptr) {
        Py_DECREF(agen);
        return nullptr;
    }
    PyObject *result = nullptr;
    const PySendResult sent = PyIter_Send(step, Py_None, &result);
    Py_DECREF(step);
    Py_XDECREF(result);
    if (sent == PYGEN_ERROR) {
        Py_DECREF(agen);
        return nullptr;
    }
    return agen;
}

// Finishes the closer without the loop (its body then finds the reactor
// gone or closed), so that dropping it never asks a closed loop for help.
void finish_closer(PyObject *agen) {
    PyObject *step = PyObject_CallMethod(agen, "aclose", nullptr);
    if (step == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *result = nullptr;
    if (PyIter_Send(step, Py_None, &result) == PYGEN_ERROR) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    Py_DECREF(step);
}

void dispatch(Reactor *r, const reactor::ReadyEvent &ev) {
    Source *source = static_cast<Source *>(ev.token);
    PyObject *owner = Py_NewRef(source->owner);
    if (source->kind == kSourceTransport) {
        transport_dispatch(reinterpret_cast<SocketTransport *>(owner), ev.events);
    } else {
        server_accept(reinterpret_cast<Server *>(owner), source);
    }
    Py_DECREF(owner);
    (void)r;
}

void run_deferred_one(Reactor *r) {
    Source *source = static_cast<Source *>(r->core.take_deferred());
    PyObject *owner = source->owner;  // the queue's reference
    if (source->kind == kSourceTransport) {
        auto *t = reinterpret_cast<SocketTransport *>(owner);
        t->deferred = 0;
        transport_run_deferred(t);
    } else {
        auto *s = reinterpret_cast<Server *>(owner);
        s->deferred = 0;
        server_run_deferred(s);
    }
    Py_DECREF(owner);
}

void detach_from_loop(Reactor *r) {
    if (!r->attached) {
        return;
    }
    r->attached = 0;
    PyObject *fd = PyLong_FromLong(r->core.fd());
    if (fd == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject *ret = PyObject_CallMethodOneArg(r->loop, r->st->remove_reader, fd);
    Py_DECREF(fd);
    if (ret == nullptr) {
        PyErr_Clear();  // a closed loop has nothing to remove
    } else {
        Py_DECREF(ret);
    }
}

// Lets go of the work left for the next batch: each source's reference and flag.
void drop_deferred(Reactor *r) {
    while (r->core.has_deferred()) {
        Source *source = static_cast<Source *>(r->core.take_deferred());
        if (source->kind == kSourceTransport) {
            reinterpret_cast<SocketTransport *>(source->owner)->deferred = 0;
        } else {
            reinterpret_cast<Server *>(source->owner)->deferred = 0;
        }
        Py_DECREF(source->owner);
    }
}

// Closes every listener and transport (their connection_lost is called
// here, with None), leaves the loop and closes the epoll set.
void reactor_close_all(Reactor *r) {
    if (r->closed) {
        return;
    }
    r->closed = 1;
    if (r->servers != nullptr) {
        PyObject *servers = PySequence_List(r->servers);
        if (servers == nullptr) {
            PyErr_Clear();
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(servers); ++i) {
                server_close(reinterpret_cast<Server *>(PyList_GET_ITEM(servers, i)));
            }
            Py_DECREF(servers);
        }
    }
    while (r->transports != nullptr) {
        SocketTransport *t = r->transports;
        Py_INCREF(t);
        transport_force_close(t, nullptr);
        transport_deliver_lost(t);
        if (t->linked) {
            reactor_unlink(r, t);
        }
        Py_DECREF(t);
    }
    drop_deferred(r);
    splice_free_pipes(r);  // every relay ended with its transports
    detach_from_loop(r);
    r->core.close();
    if (r->st->registry != nullptr && r->loop != nullptr) {
        PyObject *ref = PyObject_GetItem(r->st->registry, r->loop);
        PyObject *known = nullptr;
        if (ref != nullptr && PyWeakref_GetRef(ref, &known) > 0 &&
            known == reinterpret_cast<PyObject *>(r)) {
            if (PyObject_DelItem(r->st->registry, r->loop) < 0) {
                PyErr_Clear();
            }
        }
        Py_XDECREF(known);
        Py_XDECREF(ref);
        PyErr_Clear();
    }
}

PyObject *reactor_run(PyObject *self, PyObject *) {
    Reactor *r = as_reactor(self);
    if (r->closed || r->running) {
        Py_RETURN_NONE;
    }
    Py_INCREF(self);
    r->running = 1;
    r->scheduled = 0;
    if (r->core.poll() < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        reactor_report(r, "reactor poll failed", nullptr, nullptr, nullptr);
    }
    // The batch is the core's; copy the few events out so that a callback
    // that makes the reactor poll again (none does today) cannot pull it away.
    const auto &batch = r->core.batch();
    reactor::ReadyEvent events[reactor::EventCore::kDefaultBudget];
    const std::size_t n = batch.size();
    for (std::size_t i = 0; i < n; ++i) {
        events[i] = batch[i];
    }
    for (std::size_t i = 0; i < n && !r->closed; ++i) {
        dispatch(r, events[i]);
    }
    std::size_t due = r->core.deferred_count();
    while (due-- > 0 && r->core.has_deferred() && !r->closed) {
        run_deferred_one(r);
    }
    r->running = 0;
    if (r->core.has_deferred()) {
        reactor_schedule(r);
    }
    Py_DECREF(self);
    Py_RETURN_NONE;
}

PyObject *reactor_close_method(PyObject *self, PyObject *) {
    Reactor *r = as_reactor(self);
    Py_INCREF(self);
    reactor_close_all(r);
    Py_CLEAR(r->closer);
    Py_DECREF(self);
    Py_RETURN_NONE;
}

PyObject *reactor_get_closed(PyObject *self, void *) {
    return PyBool_FromLong(as_reactor(self)->closed);
}

PyObject *reactor_get_loop(PyObject *self, void *) {
    Reactor *r = as_reactor(self);
    return Py_NewRef(r->loop != nullptr ? r->loop : Py_None);
}

PyObject *reactor_get_fileno(PyObject *self, void *) {
    return PyLong_FromLong(as_reactor(self)->core.fd());
}

PyObject *reactor_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "reactors are made by create_server and create_connection");
    (void)type;
    return nullptr;
}

int reactor_traverse(PyObject *self, visitproc visit, void *arg) {
    Reactor *r = as_reactor(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->module);
    Py_VISIT(r->loop);
    Py_VISIT(r->run);
    Py_VISIT(r->closer);
    Py_VISIT(r->servers);
    for (SocketTransport *t = r->transports; t != nullptr; t = t->next) {
        Py_VISIT(transport_object(t));
    }
    return 0;
}

// Drops every reference without calling anything: the sockets close with
// their transports.
int reactor_clear(PyObject *self) {
    Reactor *r = as_reactor(self);
    r->closed = 1;
    while (r->transports != nullptr) {
        SocketTransport *t = r->transports;
        r->transports = t->next;
        t->prev = t->next = nullptr;
        t->linked = 0;
        Py_DECREF(t);
    }
    drop_deferred(r);
    if (r->closer != nullptr) {
        PyObject *closer = r->closer;
        r->closer = nullptr;
        finish_closer(closer);
        Py_DECREF(closer);
    }
    Py_CLEAR(r->run);
    Py_CLEAR(r->servers);
    Py_CLEAR(r->loop);
    return 0;
}

void reactor_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    reactor_clear(self);
    Reactor *r = as_reactor(self);
    r->core.~EventCore();
    std::free(r->scratch);
    splice_free_pipes(r);
    PyObject *module = r->module;
    type->tp_free(self);
    Py_DECREF(type);
    Py_XDECREF(module);
}

PyMethodDef reactor_methods[] = {
    {"_run", reactor_run, METH_NOARGS,
     PyDoc_STR("_run() -> None: runs one batch of ready events (the loop calls it).")},
    {"close", reactor_close_method, METH_NOARGS,
     PyDoc_STR("close() -> None: closes every server and transport of the reactor "
               "(connection_lost(None) for each) and leaves the loop.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reactor_getset[] = {
    {"closed", reactor_get_closed, nullptr, PyDoc_STR("True once the reactor was closed."),
     nullptr},
    {"loop", reactor_get_loop, nullptr, PyDoc_STR("The event loop the reactor runs in."), nullptr},
    {"fileno", reactor_get_fileno, nullptr, PyDoc_STR("The epoll descriptor (-1 once closed)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reactor_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("The sockets of one event loop, driven through one descriptor.")},
    {Py_tp_new, reinterpret_cast<void *>(reactor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(reactor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(reactor_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(reactor_clear)},
    {Py_tp_methods, reactor_methods},
    {Py_tp_getset, reactor_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec reactor_spec = {
    "pellix._native._reactor.Reactor",
    sizeof(Reactor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF,
    reactor_slots,
};

Reactor *reactor_for(PyObject *module, PyObject *loop) {
    const ReactorState *st = static_cast<const ReactorState *>(PyModule_GetState(module));
    // The registry maps the loop to a weak reference: the reactor refers to
    // its loop, so a strong value would keep both alive for ever.
    PyObject *ref = PyObject_GetItem(st->registry, loop);
    if (ref != nullptr) {
        PyObject *known = nullptr;
        const int alive = PyWeakref_GetRef(ref, &known);
        Py_DECREF(ref);
        if (alive < 0) {
            return nullptr;
        }
        if (alive > 0) {
            if (!as_reactor(known)->closed) {
                return as_reactor(known);
            }
            Py_DECREF(known);
        }
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        return nullptr;
    }
    PyObject *closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (closed == nullptr) {
        return nullptr;
    }
    const int is_closed = PyObject_IsTrue(closed);
    Py_DECREF(closed);
    if (is_closed != 0) {
        if (is_closed > 0) {
            PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
        }
        return nullptr;
    }
    // Zero-filled and tracked by the collector; the core is built in place.
    Reactor *r = as_reactor(PyType_GenericAlloc(st->reactor_type, 0));
    if (r == nullptr) {
        return nullptr;
    }
    r->st = st;
    r->module = Py_NewRef(module);
    new (&r->core) reactor::EventCore();
    r->loop = Py_NewRef(loop);
    PyObject *self = reinterpret_cast<PyObject *>(r);
    PyObject *fd = nullptr;
    PyObject *ret = nullptr;
    PyObject *running = nullptr;
    r->scratch = static_cast<char *>(std::malloc(kScratchSize));
    r->servers = PyList_New(0);
    if (r->scratch == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    if (r->servers == nullptr) {
        goto error;
    }
    if (r->core.open() < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        goto error;
    }
    r->run = PyObject_GetAttrString(self, "_run");
    fd = PyLong_FromLong(r->core.fd());
    if (r->run == nullptr || fd == nullptr) {
        goto error;
    }
    ret = PyObject_CallMethodObjArgs(loop, r->st->add_reader, fd, r->run, nullptr);
    Py_CLEAR(fd);
    if (ret == nullptr) {
        goto error;
    }
    Py_CLEAR(ret);
    r->attached = 1;
    running = PyObject_CallNoArgs(r->st->get_running_loop);
    if (running == nullptr) {
        goto error;
    }
    if (running == loop) {
        r->closer = start_closer(r);
        if (r->closer == nullptr) {
            Py_DECREF(running);
            goto error;
        }
    }
    Py_DECREF(running);
    ref = PyWeakref_NewRef(self, nullptr);
    if (ref == nullptr || PyObject_SetItem(r->st->registry, loop, ref) < 0) {
        Py_XDECREF(ref);
        goto error;
    }
    Py_DECREF(ref);
    return r;

error:
    Py_XDECREF(fd);
    {
        PyObject *exc = PyErr_GetRaisedException();
        reactor_close_all(r);
        PyErr_SetRaisedException(exc);
    }
    Py_DECREF(self);
    return nullptr;
}

void reactor_schedule(Reactor *r) {
    if (r->scheduled || r->running || r->closed) {
        return;
    }
    PyObject *handle = PyObject_CallMethodOneArg(r->loop, r->st->call_soon, r->run);
    if (handle == nullptr) {
        // The loop refuses callbacks: it is closed, and so is the reactor.
        PyErr_Clear();
        reactor_close_all(r);
        return;
    }
    Py_DECREF(handle);
    r->scheduled = 1;
}

void reactor_defer(Reactor *r, Source *source, int *flag, PyObject *owner) {
    if (*flag || r->closed) {
        return;
    }
    *flag = 1;
    Py_INCREF(owner);
    r->core.defer(source);
    reactor_schedule(r);
}

void reactor_report(Reactor *r, const char *message, PyObject *exc, PyObject *transport,
                    PyObject *protocol) {
    PyObject *pending = PyErr_GetRaisedException();
    if (exc == nullptr) {
        exc = pending;
    }
    PyObject *context = PyDict_New();
    PyObject *text = PyUnicode_FromString(message);
    int rc = context == nullptr || text == nullptr ? -1 : 0;
    if (rc == 0) {
        rc = PyDict_SetItemString(context, "message", text);
    }
    if (rc == 0 && exc != nullptr) {
        rc = PyDict_SetItemString(context, "exception", exc);
    }
    if (rc == 0 && transport != nullptr) {
        rc = PyDict_SetItemString(context, "transport", transport);
    }
    if (rc == 0 && protocol != nullptr) {
        rc = PyDict_SetItemString(context, "protocol", protocol);
    }
    PyObject *ret = nullptr;
    if (rc == 0 && r->loop != nullptr) {
        ret = PyObject_CallMethodOneArg(r->loop, r->st->call_exception_handler, context);
    }
    if (ret == nullptr) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(r));
    }
    Py_XDECREF(ret);
    Py_XDECREF(text);
    Py_XDECREF(context);
    Py_XDECREF(pending);
}

void reactor_link(Reactor *r, SocketTransport *t) {
    Py_INCREF(t);
    t->prev = nullptr;
    t->next = r->transports;
    if (r->transports != nullptr) {
        r->transports->prev = t;
    }
    r->transports = t;
    t->linked = 1;
}

void reactor_unlink(Reactor *r, SocketTransport *t) {
    if (!t->linked) {
        return;
    }
    if (t->prev != nullptr) {
        t->prev->next = t->next;
    } else {
        r->transports = t->next;
    }
    if (t->next != nullptr) {
        t->next->prev = t->prev;
    }
    t->prev = t->next = nullptr;
    t->linked = 0;
    Py_DECREF(t);
}
