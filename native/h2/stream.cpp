// H2Stream: one HTTP/2 stream as the transport of its EdgeProtocol (see
// stream.h): the transport methods the EdgeProtocol calls, and the verbs
// of the connection.
#include "h2/stream.h"

#include <new>

#include "edge/callbacks.h"
#include "h2_core/request_text.h"
#include "h2_core/response_text.h"
#include "h2_core/session.h"
#include "table/module_state.h"

namespace {

// nghttp2's error codes (RFC 9113 section 7).
constexpr std::uint32_t kInternalError = 2;

H2Stream *as_stream(PyObject *obj) { return reinterpret_cast<H2Stream *>(obj); }

h2::Session *session_of(const H2Stream *s) {
    return s->conn != nullptr ? h2_session(s->conn) : nullptr;
}

// ---- the response, from the EdgeProtocol's bytes to frames ---------------

int sink_head(void *ctx, unsigned status, const std::vector<h2::Field> &fields, bool end_stream) {
    const H2Stream *s = static_cast<H2Stream *>(ctx);
    h2::Session *session = session_of(s);
    return session == nullptr ? -1 : session->respond(s->id, status, fields, end_stream);
}

int sink_data(void *ctx, const char *bytes, std::size_t n) {
    const H2Stream *s = static_cast<H2Stream *>(ctx);
    h2::Session *session = session_of(s);
    return session == nullptr ? -1 : session->send(s->id, bytes, n);
}

int sink_end(void *ctx, const std::vector<h2::Field> &trailers) {
    const H2Stream *s = static_cast<H2Stream *>(ctx);
    h2::Session *session = session_of(s);
    return session == nullptr ? -1 : session->finish(s->id, trailers);
}

h2::ResponseSink sink_of(H2Stream *s) { return {s, sink_head, sink_data, sink_end}; }

// The EdgeProtocol loses its transport soon (connection_lost through the
// loop, as asyncio's transports do it); once only.
void schedule_lost(H2Stream *s) {
    if (s->lost_due || s->edge == nullptr) {
        return;
    }
    s->lost_due = 1;
    PyObject *method = PyObject_GetAttrString(s->edge, "connection_lost");
    if (method == nullptr || h2_call_soon(s->conn, method, Py_None) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(s));
    }
    Py_XDECREF(method);
}

void flush_soon(H2Stream *s) {
    if (h2_schedule_flush(s->conn) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(s));
    }
}

// Request bytes for the EdgeProtocol (`data` of them DATA payload): held
// during a read (they go once it is done) and while its reading is paused,
// else given now. 0, or -1 with an exception set.
int deliver(H2Stream *s, const char *bytes, std::size_t n, std::size_t data) {
    h2::Session *session = session_of(s);
    if (s->reading_paused || !s->held->empty() || h2_reading(s->conn)) {
        try {
            s->held->append(bytes, n);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return -1;
        }
        s->held_data += static_cast<Py_ssize_t>(data);
        if (h2_reading(s->conn) && !s->due) {
            s->due = 1;
            return h2_note_due(s->conn, reinterpret_cast<PyObject *>(s));
        }
        return 0;
    }
    if (session != nullptr) {
        session->consume(s->id, data);
    }
    if (n == 0 || s->closed) {
        return 0;
    }
    PyObject *chunk = PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(n));
    if (chunk == nullptr) {
        return -1;
    }
    PyObject *ret = edge_data_received(s->edge, chunk);
    Py_DECREF(chunk);
    if (ret == nullptr) {
        return -1;
    }
    Py_DECREF(ret);
    return 0;
}

// ---- transport methods ------------------------------------------------------

PyObject *stream_write(PyObject *self, PyObject *data) {
    H2Stream *s = as_stream(self);
    if (s->closed || s->gone || session_of(s) == nullptr) {
        Py_RETURN_NONE;  // a transport that is closing drops what it is given
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    if (s->reader->feed(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len),
                        sink_of(s)) < 0) {
        session_of(s)->reset(s->id, kInternalError);
    }
    PyBuffer_Release(&view);
    // The last response of a connection with no other stream open goes out
    // at once (its client waits for nothing more); other writes wait for the
    // loop's turn, so that those of many streams share one send.
    if (s->reader->done() && s->conn->streams != nullptr &&
        PyDict_GET_SIZE(s->conn->streams) <= 1) {
        if (h2_flush_now(s->conn) < 0) {
            return nullptr;
        }
    } else {
        flush_soon(s);
    }
    Py_RETURN_NONE;
}

PyObject *stream_close(PyObject *self, PyObject *) {
    H2Stream *s = as_stream(self);
    if (s->closed) {
        Py_RETURN_NONE;
    }
    s->closed = 1;
    h2::Session *session = session_of(s);
    if (!s->gone && session != nullptr) {
        if (s->reader->close(sink_of(s)) < 0) {
            // Cut off, or closed before any answer: nothing more can be said.
            session->reset(s->id, kInternalError);
        } else if (!s->request_ended) {
            // Answered before the request ended (an error answer to a body):
            // the rest of it is not wanted (RFC 9113 section 8.1).
            session->reset_after_response(s->id);
        }
        flush_soon(s);
    }
    schedule_lost(s);
    Py_RETURN_NONE;
}

PyObject *stream_abort(PyObject *self, PyObject *) {
    H2Stream *s = as_stream(self);
    if (!s->closed) {
        s->closed = 1;
        h2::Session *session = session_of(s);
        if (!s->gone && session != nullptr) {
            session->reset(s->id, kInternalError);
            flush_soon(s);
        }
        schedule_lost(s);
    }
    Py_RETURN_NONE;
}

PyObject *stream_is_closing(PyObject *self, PyObject *) {
    const H2Stream *s = as_stream(self);
    return PyBool_FromLong(s->closed || s->gone);
}

PyObject *stream_write_buffer_size(PyObject *self, PyObject *) {
    const H2Stream *s = as_stream(self);
    h2::Session *session = session_of(s);
    return PyLong_FromSize_t(session != nullptr ? session->held(s->id) : 0);
}

PyObject *stream_pause_reading(PyObject *self, PyObject *) {
    as_stream(self)->reading_paused = 1;
    Py_RETURN_NONE;
}

// Gives the EdgeProtocol what is held, unless its reading is paused or a
// read is under way (it is given at the end of the read). 0, or -1 with an
// exception set.
int release_held(H2Stream *s) {
    if (s->held->empty() || s->reading_paused || h2_reading(s->conn)) {
        return 0;
    }
    std::string held;
    held.swap(*s->held);
    const std::size_t data = static_cast<std::size_t>(s->held_data);
    s->held_data = 0;
    Py_INCREF(s);
    const int rc = deliver(s, held.data(), held.size(), data);
    Py_DECREF(s);
    return rc;
}

PyObject *stream_resume_reading(PyObject *self, PyObject *) {
    H2Stream *s = as_stream(self);
    s->reading_paused = 0;
    if (release_held(s) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *stream_get_extra_info(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "get_extra_info(name, default=None)");
        return nullptr;
    }
    const H2Stream *s = as_stream(self);
    if (PyUnicode_CompareWithASCIIString(args[0], "peername") == 0 && s->conn != nullptr &&
        s->conn->peername != nullptr) {
        return Py_NewRef(s->conn->peername);
    }
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject *stream_can_write_eof(PyObject *, PyObject *) { Py_RETURN_FALSE; }

// ---- construction and garbage-collector support -------------------------

int stream_traverse(PyObject *self, visitproc visit, void *arg) {
    H2Stream *s = as_stream(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->conn);
    Py_VISIT(s->edge);
    return 0;
}

int stream_clear(PyObject *self) {
    H2Stream *s = as_stream(self);
    Py_CLEAR(s->edge);
    Py_CLEAR(s->conn);
    return 0;
}

void stream_dealloc(PyObject *self) {
    H2Stream *s = as_stream(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    stream_clear(self);
    delete s->reader;
    delete s->held;
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef stream_methods[] = {
    {"write", stream_write, METH_O, nullptr},
    {"close", stream_close, METH_NOARGS, nullptr},
    {"abort", stream_abort, METH_NOARGS, nullptr},
    {"is_closing", stream_is_closing, METH_NOARGS, nullptr},
    {"get_write_buffer_size", stream_write_buffer_size, METH_NOARGS, nullptr},
    {"pause_reading", stream_pause_reading, METH_NOARGS, nullptr},
    {"resume_reading", stream_resume_reading, METH_NOARGS, nullptr},
    {"get_extra_info",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_get_extra_info)),
     METH_FASTCALL, nullptr},
    {"can_write_eof", stream_can_write_eof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char *>("One HTTP/2 stream, the transport of the request it carries.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(stream_clear)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

}  // namespace

PyObject *h2_stream_open(H2Protocol *conn, std::int32_t id, const std::string &head, bool chunked,
                         bool head_request, bool end_stream) {
    const EdgeModuleState *state = edge_module_state(Py_TYPE(conn));
    if (state == nullptr) {
        return nullptr;
    }
    PyTypeObject *type = state->h2_stream_type;
    H2Stream *s = as_stream(type->tp_alloc(type, 0));
    if (s == nullptr) {
        return nullptr;
    }
    PyObject *self = reinterpret_cast<PyObject *>(s);
    s->conn = as_h2(Py_NewRef(reinterpret_cast<PyObject *>(conn)));
    s->id = id;
    s->chunked = chunked;
    s->request_ended = end_stream;
    s->reader = new (std::nothrow) h2::ResponseReader(head_request);
    s->held = new (std::nothrow) std::string;
    if (s->reader == nullptr || s->held == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    s->edge = PyObject_CallOneArg(reinterpret_cast<PyObject *>(state->protocol_type),
                                  reinterpret_cast<PyObject *>(conn->table));
    if (s->edge == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    edge_mark_h2_stream(s->edge);
    PyObject *ret = edge_connection_made(s->edge, self);
    if (ret == nullptr || deliver(s, head.data(), head.size(), 0) < 0) {
        // The EdgeProtocol may be in the table's set already: it leaves it
        // as a lost connection does, the exception kept for the caller.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *lost = edge_connection_lost(s->edge, Py_None);
        Py_XDECREF(lost);
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        Py_XDECREF(ret);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(ret);
    return self;
}

int h2_stream_data(PyObject *stream, const char *bytes, std::size_t n, bool end) {
    H2Stream *s = as_stream(stream);
    s->request_ended = s->request_ended || end;
    if (!s->chunked) {
        return deliver(s, bytes, n, n);
    }
    std::string framed;
    try {
        if (n > 0) {
            h2::chunk(bytes, n, &framed);
        }
        if (end) {
            h2::chunk(nullptr, 0, &framed);
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
    return deliver(s, framed.data(), framed.size(), n);
}

int h2_stream_read_done(PyObject *stream) {
    H2Stream *s = as_stream(stream);
    s->due = 0;
    if (s->gone) {
        // Over before its EdgeProtocol saw a byte of it: nothing is sent on
        // its behalf; the window its DATA took opens again.
        if (h2::Session *session = session_of(s)) {
            session->consume(s->id, static_cast<std::size_t>(s->held_data));
        }
        s->held->clear();
        s->held_data = 0;
        return 0;
    }
    return release_held(s);
}

void h2_stream_gone(PyObject *stream) {
    H2Stream *s = as_stream(stream);
    if (s->gone) {
        return;
    }
    s->gone = 1;
    schedule_lost(s);
}

void h2_stream_writing(PyObject *stream, bool pause) {
    H2Stream *s = as_stream(stream);
    if (s->edge == nullptr || s->closed) {
        return;
    }
    PyObject *ret =
        pause ? edge_pause_writing(s->edge, nullptr) : edge_resume_writing(s->edge, nullptr);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(stream);
    }
    Py_XDECREF(ret);
}

PyType_Spec h2_stream_spec = {
    "pellix._native._edge.H2Stream",
    sizeof(H2Stream),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};
