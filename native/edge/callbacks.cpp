// EdgeProtocol callbacks: connection arrival and loss, both receive paths,
// the in-flight backlog rule and the client's write flow control.
#include "edge/callbacks.h"

#include <cmath>
#include <cstring>

#include "edge/body_budget.h"
#include "edge/body_spool.h"
#include "edge/linger.h"
#include "edge/log_texts.h"
#include "edge/proxy_intake.h"
#include "edge/request_reader.h"
#include "edge/send_error.h"
#include "loop/clock.h"
#include "loop/receive_offer.h"
#include "table/module_state.h"

namespace {

// The most unconsumed input a client may hold while its request is in flight.
constexpr Py_ssize_t kBacklogLimit = 32768;

Py_ssize_t unconsumed(const EdgeProtocol *p) { return p->in.len - p->in.pos; }

// Stops reading from a client that keeps sending while its request is out:
// no response, out of the waiting queue, transport closed.
void close_for_backlog(EdgeProtocol *p) {
    client_leave_queue(p);
    client_finish(p, {.close = ClientClose::kClose});
}

// The host part of transport.get_extra_info("peername"), when it is a str of
// at most 63 bytes in UTF-8; anything else leaves the address empty.
void store_peer_address(EdgeProtocol *p, PyObject *transport) {
    p->client_addr_len = 0;
    // The reactor's transport writes the text here: no tuple, no str.
    const long written = link_peer_host(&p->link, p->client_addr, kClientAddrCapacity - 1);
    if (written >= 0) {
        p->client_addr_len = written;
        return;
    }
    PyObject *peer = PyObject_CallMethod(transport, "get_extra_info", "s", "peername");
    if (peer == nullptr) {
        PyErr_Clear();
        return;
    }
    if (PyTuple_Check(peer) && PyTuple_GET_SIZE(peer) >= 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(peer, 0))) {
        Py_ssize_t size = 0;
        const char *host = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(peer, 0), &size);
        if (host == nullptr) {
            PyErr_Clear();
        } else if (size < kClientAddrCapacity) {
            std::memcpy(p->client_addr, host, static_cast<size_t>(size));
            p->client_addr_len = size;
        }
    }
    Py_DECREF(peer);
}

bool times(const EdgeProtocol *p) { return p->table != nullptr && table_times(p->table); }

// The client's time: its table's clock (the monotonic one once it has none).
double client_now(const EdgeProtocol *p) {
    return now_seconds(p->table != nullptr ? p->table->clock : nullptr);
}

// The receive paths stamp the client for its time-outs: the last receive,
// and the first byte of a head (kClientHead with nothing buffered before it),
// which also opens the exchange record.
void mark_received(EdgeProtocol *p, bool was_empty) {
    const bool begins = p->state == kClientHead && was_empty && !p->x.open;
    if (!begins && !times(p)) {
        return;
    }
    const double now = now_seconds(p->table->clock);  // the receive path has a table
    if (begins) {
        client_exchange_begin(p, now);
    }
    if (!times(p)) {
        return;
    }
    p->received_at = now;
    if (p->state == kClientHead && was_empty) {
        p->head_since = now;
    }
}

// Pauses (paused = 1) or resumes (paused = 0) reading on the bound origin
// connection. The call runs interpreter code that may unbind the pair, so
// the connection is held meanwhile.
int set_origin_reading(EdgeProtocol *p, int paused) {
    const OriginPeer origin = p->origin;
    if (!origin.bound()) {
        return 0;
    }
    Py_INCREF(origin.obj);
    const int rc = origin.set_reading(paused);
    Py_DECREF(origin.obj);
    return rc;
}

}  // namespace

// ---- construction and garbage-collector support --------------------------

PyObject *edge_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"table", "proxy_protocol", nullptr};
    PyObject *table = nullptr;
    int proxy_protocol = 0;
    const EdgeModuleState *types = edge_module_state(type);
    if (types == nullptr ||
        !PyArg_ParseTupleAndKeywords(args, kwds, "O!|$p", const_cast<char **>(kwlist),
                                     types->table_type, &table, &proxy_protocol)) {
        return nullptr;
    }
    // The PROXY header's time-out needs the table's sweep.
    if (proxy_protocol && !table_times(reinterpret_cast<UpstreamTable *>(table))) {
        PyErr_SetString(PyExc_ValueError, "proxy_protocol needs a table with a time-out set");
        return nullptr;
    }
    EdgeProtocol *self = as_edge(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->table = reinterpret_cast<UpstreamTable *>(Py_NewRef(table));
    self->state = proxy_protocol ? kClientProxy : kClientHead;
    self->upstream_index = -1;
    self->request.route_index = -1;
    self->request.keep_alive = 1;
    self->claim.spool_fd = -1;
    const UpstreamTable *t = self->table;
    if (t->records.wants != 0 || t->settings.request_ids.name != nullptr) [[unlikely]] {
        self->x.texts = static_cast<ExchangeTexts *>(PyMem_Calloc(1, sizeof(ExchangeTexts)));
        if (self->x.texts == nullptr) {
            Py_DECREF(self);
            return PyErr_NoMemory();
        }
    }
    return reinterpret_cast<PyObject *>(self);
}

int edge_traverse(PyObject *self, visitproc visit, void *arg) {
    EdgeProtocol *p = as_edge(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->table);
    Py_VISIT(p->origin.obj);
    Py_VISIT(p->queue.timer);
    Py_VISIT(p->linger.timer);
    return link_traverse(&p->link, visit, arg);
}

int edge_clear(PyObject *self) {
    EdgeProtocol *p = as_edge(self);
    if (p->table != nullptr) {
        PyObject *pending = PyErr_GetRaisedException();
        budget_release(p);  // wakes others: interpreter code
        PyErr_SetRaisedException(pending);
    }
    // The table's hooks outlive it (they are static), so the queue timer is
    // still cancelled through them once the table is let go.
    const ExchangeHooks *hooks = p->table != nullptr ? p->table->hooks : nullptr;
    Py_CLEAR(p->table);
    client_unbind(p);
    // cancel() is interpreter code; an exception already on its way (a
    // dealloc during unwinding) must survive it.
    PyObject *pending = PyErr_GetRaisedException();
    if (hooks != nullptr) {
        hooks->disarm_queue_timer(p);
    }
    linger_cancel(p);
    PyErr_SetRaisedException(pending);
    link_detach(&p->link);
    return 0;
}

void edge_dealloc(PyObject *self) {
    EdgeProtocol *p = as_edge(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    edge_clear(self);
    spool_close(p);
    buffer_free(&p->in);
    buffer_free(&p->out);
    buffer_free(&p->body);
    PyMem_Free(p->x.texts);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- callbacks ------------------------------------------------------------

void edge_mark_h2_stream(PyObject *self) { as_edge(self)->h2_stream = 1; }

PyObject *edge_connection_made(PyObject *self, PyObject *transport) {
    EdgeProtocol *p = as_edge(self);
    link_attach(&p->link, transport);
    store_peer_address(p, transport);
    if (p->table == nullptr) {
        Py_RETURN_NONE;
    }
    if (times(p)) {
        p->head_since = p->received_at = now_seconds(p->table->clock);  // idle from now on
    }
    keep_tls_version(p, transport);
    if (PySet_Add(p->table->connections, self) < 0 || p->table->hooks->arm_sweep(p->table) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *edge_connection_lost(PyObject *self, PyObject *) {
    EdgeProtocol *p = as_edge(self);
    p->link.closed = 1;
    if (p->state == kClientTunnel && p->origin.bound()) {
        // The tunnel ends with either side: the origin connection is closed
        // (never reused), the pair let go and the tunnel's record noted.
        const OriginPeer origin = p->origin;
        Py_INCREF(origin.obj);
        origin.tunnel_end();
        Py_DECREF(origin.obj);
    }
    // The origin did nothing wrong, so no failure is recorded for it.
    client_finish(p, {Ending::kClientGone, ProxyError::kNone, ClientClose::kLost}, client_now(p));
    if (p->table != nullptr && p->table->connections != nullptr &&
        PySet_Discard(p->table->connections, self) < 0) {
        PyErr_Clear();
    }
    link_detach(&p->link);
    Py_RETURN_NONE;
}

PyObject *edge_get_buffer(PyObject *self, PyObject *hint) {
    return offer_get_buffer(as_edge(self), hint);
}

int edge_bf_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    return offer_getbuffer(as_edge(self), view, flags);
}

void edge_bf_releasebuffer(PyObject *self, Py_buffer *view) {
    offer_releasebuffer(as_edge(self), view);
}

PyObject *edge_buffer_updated(PyObject *self, PyObject *count_obj) {
    EdgeProtocol *p = as_edge(self);
    const bool was_empty = unconsumed(p) == 0;
    const Py_ssize_t count = offer_accept(p, count_obj);
    if (count < 0) {
        return nullptr;
    }
    if (count != 0 && p->state != kClientClosed) {
        mark_received(p, was_empty);
        if (edge_pump(p) < 0) {
            return nullptr;
        }
        check_backlog(p);
    } else if (p->linger.active) {
        linger_received(p);
    }
    offer_give_back(p);  // a request read whole with nothing behind it: no storage held
    Py_RETURN_NONE;
}

PyObject *edge_data_received(PyObject *self, PyObject *data) {
    EdgeProtocol *p = as_edge(self);
    if (p->state == kClientClosed) {
        if (p->linger.active) {
            linger_received(p);
            offer_give_back(p);
        }
        Py_RETURN_NONE;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    // Refused before storing: the bytes would only be dropped with the client.
    if (p->state == kClientInFlight && unconsumed(p) + view.len > kBacklogLimit) {
        PyBuffer_Release(&view);
        close_for_backlog(p);
        Py_RETURN_NONE;
    }
    if (offer_check_unexported(p) < 0) {
        goto error;
    }
    mark_received(p, unconsumed(p) == 0);
    offer_compact(p);
    if (buffer_reserve_block(&p->in, view.len) < 0 ||
        buffer_append(&p->in, static_cast<const char *>(view.buf), view.len) < 0) {
        goto error;
    }
    PyBuffer_Release(&view);
    if (edge_pump(p) < 0) {
        return nullptr;
    }
    check_backlog(p);
    offer_give_back(p);
    Py_RETURN_NONE;

error:
    PyBuffer_Release(&view);
    return nullptr;
}

void check_backlog(EdgeProtocol *client) {
    if (client->state == kClientInFlight && unconsumed(client) > kBacklogLimit) {
        close_for_backlog(client);
    }
}

PyObject *edge_pause_writing(PyObject *self, PyObject *) {
    EdgeProtocol *p = as_edge(self);
    p->writing_paused = 1;
    if (p->table != nullptr && p->table->settings.timeouts.send > 0.0) {
        p->write_blocked_at = now_seconds(p->table->clock);  // the send time-out runs from here
        p->write_pending_seen = -1;
    }
    if (set_origin_reading(p, 1) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *edge_eof_received(PyObject *self, PyObject *) {
    EdgeProtocol *p = as_edge(self);
    if (p->state != kClientTunnel || !p->origin.bound()) {
        Py_RETURN_FALSE;
    }
    const OriginPeer origin = p->origin;
    Py_INCREF(origin.obj);
    origin.tunnel_eof();
    Py_DECREF(origin.obj);
    Py_RETURN_TRUE;  // the sending side stays open for the origin's bytes
}

PyObject *edge_on_queue_timeout(PyObject *self, PyObject *) {
    EdgeProtocol *client = as_edge(self);
    if (client->table == nullptr || !client->table->hooks->queue_wait_over(client)) {
        Py_RETURN_NONE;
    }
    if (client_turn_away(client, 503, ProxyError::kConnectionTimeout) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *edge_resume_writing(PyObject *self, PyObject *) {
    EdgeProtocol *p = as_edge(self);
    p->writing_paused = 0;
    if (set_origin_reading(p, 0) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- verbs ------------------------------------------------------------------

void client_fail(EdgeProtocol *client, bool head_sent, unsigned status, ProxyError error,
                 PyObject *report) {
    Py_INCREF(client);  // the error response runs Python code
    if (!head_sent) {
        if (send_error(client, status, error) < 0) {
            PyErr_WriteUnraisable(report);
        }
    } else {
        const Ending ending = status == 504 ? Ending::kTimedOut : Ending::kOriginFailed;
        client_finish(client, {ending, error, ClientClose::kReset}, client_now(client));
    }
    Py_DECREF(client);
}

namespace {

// The client's time-outs, as the sweep finds them.
enum class Expiry {
    kNone,
    kHead,    // a request head not complete in time: 408
    kBody,    // a request body stalled: 408
    kIdle,    // no request for too long: closed silently
    kSend,    // the client took nothing of its response for too long: cut off
    kMemory,  // a request body waited too long for memory: 503
    kProxy,   // no complete PROXY header in time: closed, counted
};

bool past(double since, double now, double timeout) {
    return timeout > 0.0 && now - since >= timeout;
}

Expiry expiry(const EdgeProtocol *c, double now) {
    const UpstreamTable *t = c->table;
    // In any state, a closing one included: its transport may hold the end of
    // a response that the client never takes.
    if (c->writing_paused && past(c->write_blocked_at, now, t->settings.timeouts.send)) {
        return Expiry::kSend;
    }
    switch (c->state) {
    case kClientHead:
        // Bytes waiting in kClientHead are a head in progress; none is an idle client.
        if (c->in.len > c->in.pos) {
            return past(c->head_since, now, t->settings.timeouts.header) ? Expiry::kHead
                                                                         : Expiry::kNone;
        }
        // Draining: idle since the drain began at the earliest (the stamp may
        // predate it, or be stale if nothing was timed before).
        if (t->drain.active && now - std::fmax(c->head_since, t->drain.since) >= t->drain.grace) {
            return Expiry::kIdle;
        }
        return past(c->head_since, now, t->settings.timeouts.idle) ? Expiry::kIdle : Expiry::kNone;
    case kClientBody:
        // Waiting for body memory is the proxy's doing, not a stalled client.
        if (c->claim.waiting) {
            return budget_wait_expired(t, c, now) ? Expiry::kMemory : Expiry::kNone;
        }
        return past(c->received_at, now, t->settings.timeouts.body) ? Expiry::kBody : Expiry::kNone;
    case kClientProxy:
        return past(c->head_since, now, proxy_header_timeout(t)) ? Expiry::kProxy : Expiry::kNone;
    default: return Expiry::kNone;  // in flight (the origin side times it) or closed
    }
}

// The sweep's answer to a client that waited too long for body memory: 503.
// 0, or -1 with an exception set.
int turn_away_for_memory(EdgeProtocol *client) {
    budget_release(client);
    // The proxy ran short of its own memory, not of anything of the next hop's.
    return send_error(client, 503, ProxyError::kProxyInternalError);
}

// A write-blocked client under the send time-out whose transport can be asked
// for its unsent bytes (a closing link is not asked: its last progress stands).
bool watches_writes(const EdgeProtocol *c) {
    return c->table->settings.timeouts.send > 0.0 && c->writing_paused && !c->link.closed;
}

// Progress when the transport holds fewer unsent bytes than at the last
// look; the first look only takes the size. Runs interpreter code
// (get_write_buffer_size).
void note_write_progress(EdgeProtocol *client, double now) {
    const Py_ssize_t pending = link_write_pending(&client->link);
    if (client->write_pending_seen >= 0 && pending < client->write_pending_seen) {
        client->write_blocked_at = now;
    }
    client->write_pending_seen = pending;
}

}  // namespace

bool client_expiring(const EdgeProtocol *client, double now) {
    return client->table != nullptr &&
           (expiry(client, now) != Expiry::kNone || watches_writes(client));
}

void client_expire(EdgeProtocol *client, double now) {
    if (client->table == nullptr) {
        return;
    }
    if (watches_writes(client)) {
        note_write_progress(client, now);
    }
    PyObject *self = reinterpret_cast<PyObject *>(client);
    switch (expiry(client, now)) {
    case Expiry::kNone: return;
    case Expiry::kSend:
        // Closed before its exchange is noted: the request counts as its head declared it.
        client->state = kClientClosed;
        client_finish(client, {Ending::kTimedOut, ProxyError::kNone, ClientClose::kCutOff}, now);
        return;
    case Expiry::kHead:
    case Expiry::kBody:
        if (send_error(client, 408, ProxyError::kNone) < 0) {
            PyErr_WriteUnraisable(self);
        }
        return;
    case Expiry::kMemory:
        if (turn_away_for_memory(client) < 0) {
            PyErr_WriteUnraisable(self);
        }
        return;
    case Expiry::kIdle: client_finish(client, {.close = ClientClose::kClose}); return;
    case Expiry::kProxy: proxy_header_expired(client); return;
    }
}
