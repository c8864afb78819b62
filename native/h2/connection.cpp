// H2Protocol: one HTTP/2 client connection (see connection.h): the asyncio
// callbacks, the session's events, and the way frames reach the transport.
#include "h2/connection.h"

#include <algorithm>
#include <new>

#include "edge/callbacks.h"
#include "edge/proxy_intake.h"
#include "h2/stream.h"
#include "h2_core/request_text.h"
#include "h2_core/session.h"
#include "loop/clock.h"
#include "net/cidr.h"
#include "net/proxy_header.h"
#include "table/module_state.h"

namespace {

// Seconds a connection whose session is over keeps reading (and dropping)
// what its peer still sends, so that the close does not reset the
// connection before the peer has read the GOAWAY.
constexpr double kLingerSeconds = 2.0;

// Bytes of collected frames whose room is kept from one flush to the next.
constexpr std::size_t kKeptOutput = 65536;

// The stream object of `id`, borrowed; NULL when there is none.
PyObject *stream_of(H2Protocol *c, std::int32_t id) {
    PyObject *key = PyLong_FromLong(id);
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *stream = PyDict_GetItemWithError(c->streams, key);
    Py_DECREF(key);
    if (stream == nullptr) {
        PyErr_Clear();
    }
    return stream;
}

// Takes the stream of `id` out of the connection's dict; a new reference
// or NULL.
PyObject *stream_pop(H2Protocol *c, std::int32_t id) {
    PyObject *key = PyLong_FromLong(id);
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *stream = nullptr;
    if (PyDict_Pop(c->streams, key, &stream) < 0) {
        PyErr_Clear();
    }
    Py_DECREF(key);
    return stream;
}

// The request head of a stream refused before it reaches an EdgeProtocol
// (HTTP/1.1 has no form for it): 400 without a body.
void refuse_head(H2Protocol *c, std::int32_t id, bool end_stream) {
    c->session->respond(id, 400, {}, true);
    if (!end_stream) {
        c->session->reset_after_response(id);  // the rest of the body is not wanted
    }
}

bool is_head_method(const h2::Field *fields, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) {
        if (fields[i].name == ":method") {
            return fields[i].value == "HEAD";
        }
    }
    return false;
}

// ---- the session's events -------------------------------------------------

int on_request(void *ctx, std::int32_t id, const h2::Field *fields, std::size_t n,
               bool end_stream) {
    H2Protocol *c = static_cast<H2Protocol *>(ctx);
    std::string head;
    bool chunked = false;
    const h2::RequestFault fault = h2::request_text(fields, n, end_stream, &head, &chunked);
    if (fault == h2::RequestFault::kMemory) {
        return -1;
    }
    if (fault != h2::RequestFault::kNone) {
        refuse_head(c, id, end_stream);
        return 0;
    }
    PyObject *stream = h2_stream_open(c, id, head, chunked, is_head_method(fields, n), end_stream);
    if (stream == nullptr) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(c));
        return -1;
    }
    PyObject *key = PyLong_FromLong(id);
    const int rc = key == nullptr ? -1 : PyDict_SetItem(c->streams, key, stream);
    Py_XDECREF(key);
    if (rc < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(c));
        h2_stream_gone(stream);
        Py_DECREF(stream);
        return -1;
    }
    Py_DECREF(stream);
    return 0;
}

int on_data(void *ctx, std::int32_t id, const char *bytes, std::size_t n, bool end_stream) {
    H2Protocol *c = static_cast<H2Protocol *>(ctx);
    PyObject *stream = stream_of(c, id);
    if (stream == nullptr) {
        c->session->consume(id, n);
        return 0;
    }
    Py_INCREF(stream);
    const int rc = h2_stream_data(stream, bytes, n, end_stream);
    if (rc < 0) {
        PyErr_WriteUnraisable(stream);
    }
    Py_DECREF(stream);
    return rc;
}

void on_closed(void *ctx, std::int32_t id, std::uint32_t) {
    H2Protocol *c = static_cast<H2Protocol *>(ctx);
    if (c->session->idle()) {
        c->idle_since = now_seconds(c->table->clock);
    }
    PyObject *stream = stream_pop(c, id);
    if (stream != nullptr) {
        h2_stream_gone(stream);
        Py_DECREF(stream);
    }
}

void on_pause(void *ctx, std::int32_t id, bool pause) {
    PyObject *stream = stream_of(static_cast<H2Protocol *>(ctx), id);
    if (stream != nullptr) {
        Py_INCREF(stream);
        h2_stream_writing(stream, pause);
        Py_DECREF(stream);
    }
}

// ---- frames out -------------------------------------------------------------

// Every stream loses its EdgeProtocol's transport (the connection went).
void drop_streams(H2Protocol *c) {
    if (c->streams == nullptr) {
        return;
    }
    PyObject *streams = PyDict_Values(c->streams);
    PyDict_Clear(c->streams);
    if (streams == nullptr) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(c));
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(streams); i++) {
        h2_stream_gone(PyList_GET_ITEM(streams, i));
    }
    Py_DECREF(streams);
}

// The session is over and its last frames written. A close now would reset
// the connection if the peer's frames still arrive (a WINDOW_UPDATE, a
// request sent before it read the GOAWAY), and a reset may destroy the
// GOAWAY before the peer reads it. So the sending side is shut (FIN after
// the GOAWAY) and reads are dropped until the peer closes or
// kLingerSeconds pass; a transport that cannot half-close (TLS) is closed.
// 0, or -1 with an exception set.
int end_connection(H2Protocol *c) {
    if (c->lingering || c->link.closed) {
        return 0;
    }
    if (c->table == nullptr || !link_write_eof(&c->link)) {
        link_close(&c->link);
        return 0;
    }
    c->lingering = 1;
    PyObject *method = PyObject_GetAttrString(reinterpret_cast<PyObject *>(c), "_linger_end");
    if (method == nullptr) {
        link_close(&c->link);
        return -1;
    }
    PyObject *handle = PyObject_CallFunction(c->table->call_later, "dO", kLingerSeconds, method);
    Py_DECREF(method);
    if (handle == nullptr) {
        link_close(&c->link);
        return -1;
    }
    Py_DECREF(handle);
    return 0;
}

// Writes what the session has ready (unless the transport is write-blocked:
// the frames then wait in the session, and the streams' bytes with them);
// closes the transport once the session is over. 0, or -1 with an
// exception set.
int flush(H2Protocol *c) {
    if (c->session == nullptr || c->receiving) {
        return 0;
    }
    if (!c->writing_paused || c->session->fault() != h2::Fault::kNone) {
        c->session->collect(c->out);
    }
    if (!c->out->empty()) {
        const int rc =
            link_write(&c->link, c->out->data(), static_cast<Py_ssize_t>(c->out->size()));
        c->out->clear();
        if (c->out->capacity() > kKeptOutput) {
            std::string().swap(*c->out);  // a large burst does not stay allocated
        }
        if (rc < 0) {
            return -1;
        }
    }
    if (c->session->fault() != h2::Fault::kNone ||
        (!c->session->wants_read() && !c->session->wants_write())) {
        return end_connection(c);
    }
    return 0;
}

// The session takes received bytes; its events run inside.
int receive(H2Protocol *c, const char *bytes, Py_ssize_t n) {
    if (c->session == nullptr || n <= 0 || c->lingering) {
        return 0;
    }
    Py_INCREF(c);  // the events run interpreter code
    c->receiving = 1;
    c->session->receive(bytes, static_cast<std::size_t>(n), now_seconds(c->table->clock));
    // The streams' request bytes go to their EdgeProtocols now, with nghttp2
    // no longer running: one piece per stream and read, however many frames.
    int rc = 0;
    PyObject *due = c->due;
    c->due = PyList_New(0);
    if (c->due == nullptr) {
        c->due = due;
        rc = -1;
    } else {
        c->receiving = 0;  // what the EdgeProtocols answer now is written at once
        // One stream's failure is its own: the others still get their bytes.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(due); i++) {
            if (h2_stream_read_done(PyList_GET_ITEM(due, i)) < 0) {
                PyErr_WriteUnraisable(PyList_GET_ITEM(due, i));
            }
        }
        Py_DECREF(due);
    }
    c->receiving = 0;
    if (flush(c) < 0) {
        rc = -1;
    }
    Py_DECREF(c);
    return rc;
}

// ---- the PROXY header of a proxy-protocol listener ----------------------------

enum class Intake { kWait, kDone, kRefused };

// With trusted_proxies set, only those peers may name a client.
bool sender_trusted(const H2Protocol *c) {
    const AddressSettings &a = c->table->settings.addresses;
    if (a.trusted == nullptr) {
        return true;
    }
    Py_ssize_t len = 0;
    const char *host = nullptr;
    if (c->peername != nullptr && PyTuple_Check(c->peername) &&
        PyTuple_GET_SIZE(c->peername) >= 1 && PyUnicode_Check(PyTuple_GET_ITEM(c->peername, 0))) {
        host = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(c->peername, 0), &len);
    }
    if (host == nullptr) {
        PyErr_Clear();
        return false;
    }
    IpAddress peer;
    return parse_peer_address(host, len, &peer) &&
           cidr_list_contains(a.trusted, a.trusted_count, peer);
}

// Closed without an answer and counted, as an HTTP/1.1 client with a bad
// PROXY header is (edge/proxy_intake.cpp).
Intake refuse_proxy(H2Protocol *c) {
    table_note_proxy_protocol_refused(c->table);
    c->proxy_pending = 0;
    link_close(&c->link);
    return Intake::kRefused;
}

// Reads the PROXY header at the start of `in`; once it is complete, the
// client it names is the peer each stream's EdgeProtocol sees.
Intake take_proxy_header(H2Protocol *c) {
    if (!sender_trusted(c)) {
        return refuse_proxy(c);
    }
    ProxyHeader h;
    switch (parse_proxy_header(c->in.data + c->in.pos, c->in.len - c->in.pos, &h)) {
    case ProxyParse::kNeedMore: return Intake::kWait;
    case ProxyParse::kInvalid: return refuse_proxy(c);
    case ProxyParse::kDone: break;
    }
    c->in.pos += h.consumed;
    c->proxy_pending = 0;
    if (h.has_client) {
        PyObject *peer = Py_BuildValue("(s#i)", h.client, h.client_len, 0);
        if (peer == nullptr) {
            PyErr_Clear();  // the socket peer stays the client
        } else {
            Py_XSETREF(c->peername, peer);
        }
    }
    return Intake::kDone;
}

// Bytes in `in` from its read cursor go to the session; on a proxy-protocol
// listener its PROXY header first. 0, or -1 with an exception set.
int receive_in(H2Protocol *c) {
    if (c->proxy_pending && take_proxy_header(c) != Intake::kDone) {
        return 0;
    }
    const Py_ssize_t from = c->in.pos;
    c->in.pos = c->in.len;  // the session takes every byte
    return receive(c, c->in.data + from, c->in.len - from);
}

// Whether the TLS connection behind `transport` chose "h2" by ALPN: the
// reactor's transport names it in its extra info, asyncio's has it from
// its SSL object.
bool alpn_chose_h2(PyObject *transport) {
    PyObject *chosen = PyObject_CallMethod(transport, "get_extra_info", "s", "alpn_protocol");
    if (chosen == nullptr) {
        PyErr_Clear();
    } else if (chosen == Py_None) {
        Py_CLEAR(chosen);
        PyObject *ssl = PyObject_CallMethod(transport, "get_extra_info", "s", "ssl_object");
        if (ssl == nullptr) {
            PyErr_Clear();
        } else if (ssl != Py_None) {
            chosen = PyObject_CallMethod(ssl, "selected_alpn_protocol", nullptr);
            if (chosen == nullptr) {
                PyErr_Clear();
            }
        }
        Py_XDECREF(ssl);
    }
    const bool h2 = chosen != nullptr && PyUnicode_Check(chosen) &&
                    PyUnicode_CompareWithASCIIString(chosen, "h2") == 0;
    Py_XDECREF(chosen);
    return h2;
}

// The session's bounds from the table's settings (table/h2_settings.cpp).
h2::Limits limits_of(const H2Settings &s) {
    h2::Limits limits;
    limits.max_concurrent_streams = static_cast<std::uint32_t>(s.max_streams);
    limits.max_header_list = static_cast<std::uint32_t>(s.max_header_list);
    limits.stream_window = static_cast<std::int32_t>(s.window);
    // The connection's window takes a stream's window from a few streams at
    // once, and never less than nghttp2's own (RFC 9113 section 6.9.2).
    limits.connection_window = static_cast<std::int32_t>(
        std::min<Py_ssize_t>(0x7fffffff, std::max<Py_ssize_t>(1 << 20, 16 * s.window)));
    limits.control_per_second = static_cast<std::uint32_t>(s.control_rate);
    limits.header_table_size = static_cast<std::uint32_t>(s.header_table);
    return limits;
}

// A TLS client that did not choose h2 is served over HTTP/1.1: an
// EdgeProtocol takes the transport. 0, or -1 with an exception set.
int hand_to_http1(H2Protocol *c, PyObject *transport) {
    const EdgeModuleState *state = edge_module_state(Py_TYPE(c));
    if (state == nullptr) {
        return -1;
    }
    PyObject *edge = PyObject_CallOneArg(reinterpret_cast<PyObject *>(state->protocol_type),
                                         reinterpret_cast<PyObject *>(c->table));
    if (edge == nullptr) {
        return -1;
    }
    PyObject *ret = PyObject_CallMethod(transport, "set_protocol", "O", edge);
    if (ret != nullptr) {
        Py_DECREF(ret);
        ret = edge_connection_made(edge, transport);
    }
    Py_DECREF(edge);
    if (ret == nullptr) {
        return -1;
    }
    Py_DECREF(ret);
    return 0;
}

// ---- construction and garbage-collector support -------------------------

PyObject *h2_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"table", "alpn", "proxy_protocol", nullptr};
    PyObject *table = nullptr;
    int alpn = 0;
    int proxy_protocol = 0;
    const EdgeModuleState *state = edge_module_state(type);
    if (state == nullptr ||
        !PyArg_ParseTupleAndKeywords(args, kwds, "O!|$pp", const_cast<char **>(kwlist),
                                     state->table_type, &table, &alpn, &proxy_protocol)) {
        return nullptr;
    }
    // The PROXY header's time-out needs the table's sweep.
    if (proxy_protocol && !table_times(reinterpret_cast<UpstreamTable *>(table))) {
        PyErr_SetString(PyExc_ValueError, "proxy_protocol needs a table with a time-out set");
        return nullptr;
    }
    // Streams end their EdgeProtocols through the loop (call_later).
    if (reinterpret_cast<UpstreamTable *>(table)->call_later == nullptr) {
        PyErr_SetString(PyExc_ValueError, "H2Protocol needs a table with a loop");
        return nullptr;
    }
    H2Protocol *self = as_h2(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->table = reinterpret_cast<UpstreamTable *>(Py_NewRef(table));
    // call_soon of the loop behind the table's call_later: the streams'
    // deferred work needs no timer.
    PyObject *loop =
        PyObject_GetAttrString(reinterpret_cast<UpstreamTable *>(table)->call_later, "__self__");
    if (loop != nullptr) {
        self->call_soon = PyObject_GetAttrString(loop, "call_soon");
        Py_DECREF(loop);
    }
    if (self->call_soon == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "H2Protocol needs a table whose loop has call_soon");
        Py_DECREF(self);
        return nullptr;
    }
    self->alpn = alpn;
    self->proxy_pending = proxy_protocol;
    self->out = new (std::nothrow) std::string;
    self->streams = PyDict_New();
    self->due = PyList_New(0);
    if (self->out == nullptr || self->streams == nullptr || self->due == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

int h2_traverse(PyObject *self, visitproc visit, void *arg) {
    H2Protocol *c = as_h2(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->table);
    Py_VISIT(c->streams);
    Py_VISIT(c->due);
    Py_VISIT(c->peername);
    Py_VISIT(c->call_soon);
    return link_traverse(&c->link, visit, arg);
}

int h2_clear(PyObject *self) {
    H2Protocol *c = as_h2(self);
    Py_CLEAR(c->streams);
    Py_CLEAR(c->due);
    Py_CLEAR(c->peername);
    Py_CLEAR(c->call_soon);
    Py_CLEAR(c->table);
    link_detach(&c->link);
    return 0;
}

void h2_dealloc(PyObject *self) {
    H2Protocol *c = as_h2(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    h2_clear(self);
    delete c->session;
    delete c->out;
    buffer_free(&c->in);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- callbacks ------------------------------------------------------------

PyObject *h2_connection_made(PyObject *self, PyObject *transport) {
    H2Protocol *c = as_h2(self);
    if (c->alpn && !alpn_chose_h2(transport)) {
        if (hand_to_http1(c, transport) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    link_attach(&c->link, transport);
    PyObject *peer = PyObject_CallMethod(transport, "get_extra_info", "s", "peername");
    if (peer == nullptr) {
        PyErr_Clear();
    }
    Py_XSETREF(c->peername, peer);
    const h2::Events events = {c, on_request, on_data, on_closed, on_pause};
    c->session = new (std::nothrow) h2::Session(limits_of(c->table->settings.h2), events);
    if (c->session == nullptr || !c->session->ok()) {
        delete c->session;
        c->session = nullptr;
        link_close(&c->link);
        return PyErr_NoMemory();
    }
    c->idle_since = c->opened_at = now_seconds(c->table->clock);
    table_note_h2_connection(c->table);
    // In the table's set: close() and the sweep (time-outs, drains) find it.
    if (PySet_Add(c->table->connections, self) < 0 || c->table->hooks->arm_sweep(c->table) < 0 ||
        flush(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *h2_connection_lost(PyObject *self, PyObject *) {
    H2Protocol *c = as_h2(self);
    c->link.closed = 1;
    Py_INCREF(c);
    drop_streams(c);
    if (c->session != nullptr && c->table != nullptr) {
        const h2::Counts &k = c->session->counts();
        table_note_h2_end(
            c->table, static_cast<Py_ssize_t>(k.streams), static_cast<Py_ssize_t>(k.resets_in),
            c->session->fault() == h2::Fault::kFlood, c->session->fault() == h2::Fault::kProtocol);
    }
    delete c->session;
    c->session = nullptr;
    if (c->table != nullptr && c->table->connections != nullptr &&
        PySet_Discard(c->table->connections, self) < 0) {
        PyErr_Clear();
    }
    link_detach(&c->link);
    Py_DECREF(c);
    Py_RETURN_NONE;
}

PyObject *h2_get_buffer(PyObject *self, PyObject *hint) {
    return offer_get_buffer(as_h2(self), hint);
}

int h2_bf_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    return offer_getbuffer(as_h2(self), view, flags);
}

void h2_bf_releasebuffer(PyObject *self, Py_buffer *view) {
    offer_releasebuffer(as_h2(self), view);
}

PyObject *h2_buffer_updated(PyObject *self, PyObject *count_obj) {
    H2Protocol *c = as_h2(self);
    const Py_ssize_t count = offer_accept(c, count_obj);
    if (count < 0) {
        return nullptr;
    }
    if (count > 0 && receive_in(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *h2_data_received(PyObject *self, PyObject *data) {
    H2Protocol *c = as_h2(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    int rc = 0;
    if (c->proxy_pending) {
        // The header may arrive in pieces: they wait in `in`.
        rc = offer_check_unexported(c);
        if (rc == 0) {
            offer_compact(c);
            rc = buffer_append(&c->in, static_cast<const char *>(view.buf), view.len);
        }
        if (rc == 0) {
            rc = receive_in(c);
        }
    } else {
        rc = receive(c, static_cast<const char *>(view.buf), view.len);
    }
    PyBuffer_Release(&view);
    if (rc < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *h2_eof_received(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *h2_pause_writing(PyObject *self, PyObject *) {
    as_h2(self)->writing_paused = 1;
    Py_RETURN_NONE;
}

PyObject *h2_resume_writing(PyObject *self, PyObject *) {
    H2Protocol *c = as_h2(self);
    c->writing_paused = 0;
    if (flush(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *h2_flush_method(PyObject *self, PyObject *) {
    H2Protocol *c = as_h2(self);
    c->flush_due = 0;
    if (flush(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Response bytes the session holds for the streams (their peer's windows
// have not taken them yet).
unsigned long long held_bytes(H2Protocol *c) {
    unsigned long long held = 0;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (c->session != nullptr && PyDict_Next(c->streams, &pos, &key, &value)) {
        held += c->session->held(static_cast<std::int32_t>(PyLong_AsLong(key)));
    }
    return held;
}

PyObject *h2_linger_end(PyObject *self, PyObject *) {
    link_close(&as_h2(self)->link);
    Py_RETURN_NONE;
}

PyObject *h2_stats(PyObject *self, PyObject *) {
    H2Protocol *c = as_h2(self);
    const h2::Counts none{};
    const h2::Counts &k = c->session != nullptr ? c->session->counts() : none;
    return Py_BuildValue("{sKsKsKsKsnsK}", "streams", static_cast<unsigned long long>(k.streams),
                         "resets_in", static_cast<unsigned long long>(k.resets_in), "control_in",
                         static_cast<unsigned long long>(k.control_in), "refused_heads",
                         static_cast<unsigned long long>(k.refused_heads), "open",
                         c->streams != nullptr ? PyDict_GET_SIZE(c->streams) : 0, "held",
                         held_bytes(c));
}

PyMethodDef h2_methods[] = {
    {"connection_made", h2_connection_made, METH_O, nullptr},
    {"connection_lost", h2_connection_lost, METH_O, nullptr},
    {"data_received", h2_data_received, METH_O, nullptr},
    {"get_buffer", h2_get_buffer, METH_O, nullptr},
    {"buffer_updated", h2_buffer_updated, METH_O, nullptr},
    {"eof_received", h2_eof_received, METH_NOARGS, nullptr},
    {"pause_writing", h2_pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", h2_resume_writing, METH_NOARGS, nullptr},
    {"_flush", h2_flush_method, METH_NOARGS, nullptr},
    {"_linger_end", h2_linger_end, METH_NOARGS, nullptr},
    {"stats", h2_stats, METH_NOARGS,
     PyDoc_STR("stats() -> dict[str, int]: this connection's streams and frame counts.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot h2_slots[] = {
    {Py_tp_doc, const_cast<char *>("H2Protocol(table, *, alpn=False, proxy_protocol=False)\n--\n\n"
                                   "One HTTP/2 client connection; with alpn, a TLS one that is\n"
                                   "served over HTTP/1.1 unless ALPN chose h2.")},
    {Py_tp_new, reinterpret_cast<void *>(h2_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(h2_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(h2_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(h2_clear)},
    {Py_tp_methods, h2_methods},
    {Py_bf_getbuffer, reinterpret_cast<void *>(h2_bf_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void *>(h2_bf_releasebuffer)},
    {0, nullptr},
};

}  // namespace

int h2_schedule_flush(H2Protocol *conn) {
    // (call_soon is null only once a collection has cleared the connection.)
    if (conn->receiving || conn->flush_due || conn->session == nullptr ||
        conn->call_soon == nullptr) {
        return 0;
    }
    PyObject *method = PyObject_GetAttrString(reinterpret_cast<PyObject *>(conn), "_flush");
    if (method == nullptr) {
        return -1;
    }
    PyObject *handle = PyObject_CallOneArg(conn->call_soon, method);
    Py_DECREF(method);
    if (handle == nullptr) {
        return -1;
    }
    Py_DECREF(handle);
    conn->flush_due = 1;
    return 0;
}

int h2_flush_now(H2Protocol *conn) { return flush(conn); }

int h2_note_due(H2Protocol *conn, PyObject *stream) {
    return conn->due != nullptr ? PyList_Append(conn->due, stream) : 0;
}

int h2_call_soon(H2Protocol *conn, PyObject *callable, PyObject *arg) {
    if (conn->call_soon == nullptr) {
        return 0;  // cleared by a collection: nothing is left to call
    }
    PyObject *handle = PyObject_CallFunctionObjArgs(conn->call_soon, callable, arg, nullptr);
    if (handle == nullptr) {
        return -1;
    }
    Py_DECREF(handle);
    return 0;
}

h2::Session *h2_session(H2Protocol *conn) { return conn->session; }

bool h2_idle(const H2Protocol *conn) {
    return conn->session != nullptr && conn->session->idle() && !conn->proxy_pending;
}

namespace {

// A request head begun longer than the header time-out ago and still not
// complete (a HEADERS or CONTINUATION frame trickled in).
bool head_overdue(const H2Protocol *conn, double now) {
    const double header = conn->table->settings.timeouts.header;
    const double oldest = conn->session->oldest_head();
    return header > 0.0 && oldest >= 0.0 && now - oldest >= header;
}

// Seconds a drain waits for its PING to come back before it sends the final
// GOAWAY anyway (a client that does not answer PING still gets it).
constexpr double kDrainRoundTrip = 1.0;

}  // namespace

bool h2_expiring(const H2Protocol *conn, double now) {
    const UpstreamTable *t = conn->table;
    if (conn->session == nullptr || t == nullptr || conn->link.closed) {
        return false;
    }
    if (conn->proxy_pending) {
        return now - conn->opened_at >= proxy_header_timeout(t);
    }
    if (head_overdue(conn, now) || conn->session->drain_overdue(now, kDrainRoundTrip)) {
        return true;
    }
    const double idle = t->settings.timeouts.idle;
    return !conn->drained && (t->drain.active || (idle > 0.0 && conn->session->idle() &&
                                                  now - conn->idle_since >= idle));
}

void h2_expire(H2Protocol *conn, double now) {
    if (!h2_expiring(conn, now)) {
        return;
    }
    if (conn->proxy_pending) {
        refuse_proxy(conn);  // no complete PROXY header in time
        return;
    }
    if (head_overdue(conn, now)) {
        // As a slow HTTP/1.1 head gets 408 and the close: the connection
        // ends, its other streams with it.
        conn->session->terminate(0);
        if (flush(conn) < 0) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(conn));
        }
        return;
    }
    if (conn->session->drain_overdue(now, kDrainRoundTrip)) {
        conn->session->final_drain();
        if (flush(conn) < 0) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(conn));
        }
        return;
    }
    // RFC 9113 section 6.8: streams under way finish, no new one begins; the
    // connection closes once none is left (flush).
    conn->drained = 1;
    conn->session->drain(now);
    if (flush(conn) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(conn));
    }
}

void h2_table_closing(H2Protocol *conn) {
    if (conn->session != nullptr) {
        conn->session->terminate(0);  // NO_ERROR: the proxy goes away
        if (flush(conn) < 0) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(conn));
        }
    }
    link_close(&conn->link);
}

PyType_Spec h2_protocol_spec = {
    "pellix._native._edge.H2Protocol",       sizeof(H2Protocol), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, h2_slots,
};
