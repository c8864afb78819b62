// UpstreamTable: construction with its defaults and checks, counters, close.
#include "table/table.h"

#include <cmath>
#include <cstring>

#include "core/clock.h"
#include "edge/body_budget.h"
#include "edge/client.h"
#include "edge/send_error.h"
#include "http/framing.h"
#include "table/access_log.h"
#include "table/binding.h"
#include "table/module_state.h"
#include "table/routes.h"
#include "table/sweep.h"
#include "table/upgrades.h"
#include "upstream/connection.h"

namespace {

UpstreamTable *as_table(PyObject *self) { return reinterpret_cast<UpstreamTable *>(self); }

// Policy names in SelectionPolicy order.
constexpr const char *kPolicyNames[] = {"ewma", "round-robin", "least-connections"};

int parse_policy(const char *name) {
    for (int i = 0; i < 3; i++) {
        if (std::strcmp(name, kPolicyNames[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// A time-out argument: None (off, stored as 0.0) or a positive, finite
// number of seconds. 0, or -1 with an exception set.
int parse_timeout(PyObject *value, double *seconds) {
    *seconds = 0.0;
    if (value == Py_None) {
        return 0;
    }
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    if (!(d > 0.0) || !std::isfinite(d)) {
        PyErr_SetString(PyExc_ValueError, "time-outs must be positive numbers of seconds, or None");
        return -1;
    }
    *seconds = d;
    return 0;
}

constexpr int kTimeouts = 6;

// The production settings after `loop`. Every time-out is checked, then the
// loop they need. 0, or -1 with an exception set.
int parse_production(UpstreamTable *t, PyObject *const timeouts[kTimeouts], PyObject *loop) {
    double *fields[kTimeouts] = {&t->header_timeout,   &t->body_timeout,          &t->idle_timeout,
                                 &t->response_timeout, &t->upstream_idle_timeout, &t->send_timeout};
    double smallest = 0.0;
    for (int i = 0; i < kTimeouts; i++) {
        if (parse_timeout(timeouts[i], fields[i]) < 0) {
            return -1;
        }
        if (*fields[i] > 0.0 && (smallest == 0.0 || *fields[i] < smallest)) {
            smallest = *fields[i];
        }
    }
    if (smallest > 0.0 && loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "time-outs need a loop");
        return -1;
    }
    // A deadline is noticed at most one period late: a quarter of the
    // shortest time-out, and never more than a second.
    t->sweep_period = smallest > 0.0 ? std::fmin(1.0, smallest / 4.0) : 0.0;
    return 0;
}

// The forwarding identity and the origin authorities are written into every
// forwarded head: a control byte (CR and LF above all) would let them add
// lines of their own. Which byte class `text` must not hold, for the message:
// nullptr when it holds none of them. Spaces are refused unless `space_ok`.
const char *forbidden_byte(PyObject *text, bool space_ok) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
    const Py_ssize_t n = PyBytes_GET_SIZE(text);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (p[i] < 0x20 || p[i] == 0x7f) {
            return "a control byte";
        }
        if (p[i] == ' ' && !space_ok) {
            return "a space";
        }
        if (p[i] > 0x7f) {
            return "a non-ASCII byte";
        }
    }
    return nullptr;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 section 3.1)
bool is_uri_scheme(PyObject *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
    const Py_ssize_t n = PyBytes_GET_SIZE(text);
    auto alpha = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (n == 0 || !alpha(p[0])) {
        return false;
    }
    for (Py_ssize_t i = 1; i < n; i++) {
        const unsigned char c = p[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// `via` may hold the space between protocol and name; `scheme` must be a URI
// scheme. 0, or -1 with ValueError naming the argument.
int check_identity(PyObject *via, PyObject *scheme) {
    if (const char *what = forbidden_byte(via, true)) {
        PyErr_Format(PyExc_ValueError, "via holds %s", what);
        return -1;
    }
    if (const char *what = forbidden_byte(scheme, false)) {
        PyErr_Format(PyExc_ValueError, "scheme holds %s", what);
        return -1;
    }
    if (!is_uri_scheme(scheme)) {
        PyErr_SetString(PyExc_ValueError,
                        "scheme must be a URI scheme: a letter, then letters, digits, +, - or .");
        return -1;
    }
    return 0;
}

// linger: None (off) or the most seconds a lingering close may last;
// linger_pause: None (the whole of linger) or the longest wait for the next
// read. 0, or -1 with an exception set.
int parse_linger(UpstreamTable *t, PyObject *const linger[2], PyObject *loop) {
    if (parse_timeout(linger[0], &t->linger) < 0 ||
        parse_timeout(linger[1], &t->linger_pause) < 0) {
        return -1;
    }
    if (t->linger == 0.0) {
        if (t->linger_pause > 0.0) {
            PyErr_SetString(PyExc_ValueError, "linger_pause needs linger");
            return -1;
        }
        return 0;
    }
    if (loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "linger needs a loop");
        return -1;
    }
    if (t->linger_pause == 0.0 || t->linger_pause > t->linger) {
        t->linger_pause = t->linger;
    }
    return 0;
}

// response_chunk_limit: absent (the default limit), None (no limit, stored as
// 0) or a positive integer. 0, or -1 with an exception set.
int parse_chunk_limit(PyObject *value, Py_ssize_t *limit) {
    if (value == nullptr) {
        return 0;
    }
    if (value == Py_None) {
        *limit = 0;
        return 0;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "response_chunk_limit must be an int or None");
        return -1;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "response_chunk_limit must be positive, or None");
        return -1;
    }
    *limit = n;
    return 0;
}

// tunnel_timeout: None (off) or the seconds a tunnel may stay silent, swept
// like the other time-outs. 0, or -1 with an exception set.
int parse_tunnel_timeout(UpstreamTable *t, PyObject *value, PyObject *loop) {
    if (parse_timeout(value, &t->tunnel_timeout) < 0) {
        return -1;
    }
    if (t->tunnel_timeout == 0.0) {
        return 0;
    }
    if (loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "time-outs need a loop");
        return -1;
    }
    const double period = std::fmin(1.0, t->tunnel_timeout / 4.0);
    t->sweep_period = t->sweep_period > 0.0 ? std::fmin(t->sweep_period, period) : period;
    return 0;
}

// max_tunnels: None (off: a tunnel keeps its pool slot, and only the pools
// bound the tunnels) or a positive count of tunnels open at once.
// 0, or -1 with an exception set.
int parse_max_tunnels(UpstreamTable *t, PyObject *value) {
    if (value == Py_None) {
        return 0;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "max_tunnels must be an int or None");
        return -1;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "max_tunnels must be positive, or None");
        return -1;
    }
    t->max_tunnels = n;
    return 0;
}

// tunnel_close_grace: None (off) or the seconds a tunnel lasts after its
// client's end of stream; swept like the time-outs. 0, or -1 with an
// exception set.
int parse_close_grace(UpstreamTable *t, PyObject *value, PyObject *loop) {
    if (parse_timeout(value, &t->tunnel_close_grace) < 0) {
        return -1;
    }
    if (t->tunnel_close_grace == 0.0) {
        return 0;
    }
    if (loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "tunnel_close_grace needs a loop");
        return -1;
    }
    const double period = std::fmin(1.0, t->tunnel_close_grace / 4.0);
    t->sweep_period = t->sweep_period > 0.0 ? std::fmin(t->sweep_period, period) : period;
    return 0;
}

// body_memory: None (no budget) or a positive number of bytes. Clients
// waiting for memory are timed by the sweep and resumed through the loop, so
// a budget needs the loop; without other time-outs the sweep runs for it.
// 0, or -1 with an exception set.
int parse_body_memory(UpstreamTable *t, PyObject *value, PyObject *loop) {
    if (value == Py_None) {
        return 0;
    }
    const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError,
                        "body_memory must be a positive number of bytes, or None");
        return -1;
    }
    if (loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "body_memory needs a loop");
        return -1;
    }
    t->body_memory = n;
    if (t->sweep_period == 0.0) {
        t->sweep_period = std::fmin(1.0, kMemoryWaitBound / 4.0);
    }
    return 0;
}

// body_buffer: None (off) or a positive number of bytes; body_temp_dir: a
// path (str or bytes) or None for the system's temporary directory
// (tempfile.gettempdir()); on_spool_error: None or a callable. The
// directory is not checked here: it may come and go, and a body that finds
// it unusable gets 503. 0, or -1 with an exception set.
int parse_body_spool(UpstreamTable *t, PyObject *buffer, PyObject *dir, PyObject *on_error) {
    if (on_error != Py_None && !PyCallable_Check(on_error)) {
        PyErr_SetString(PyExc_TypeError, "on_spool_error must be callable or None");
        return -1;
    }
    t->on_spool_error = Py_NewRef(on_error);
    if (buffer == Py_None) {
        return 0;
    }
    const Py_ssize_t n = PyNumber_AsSsize_t(buffer, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError,
                        "body_buffer must be a positive number of bytes, or None");
        return -1;
    }
    PyObject *path = nullptr;
    if (dir == Py_None) {
        PyObject *tempfile = PyImport_ImportModule("tempfile");
        if (tempfile == nullptr) {
            return -1;
        }
        dir = PyObject_CallMethod(tempfile, "gettempdir", nullptr);
        Py_DECREF(tempfile);
        if (dir == nullptr) {
            return -1;
        }
        const int ok = PyUnicode_FSConverter(dir, &path);
        Py_DECREF(dir);
        if (!ok) {
            return -1;
        }
    } else if (!PyUnicode_FSConverter(dir, &path)) {
        return -1;
    }
    if (!PyBytes_Check(path) || PyBytes_GET_SIZE(path) == 0) {
        Py_DECREF(path);
        PyErr_SetString(PyExc_ValueError, "body_temp_dir must be a non-empty path");
        return -1;
    }
    t->body_buffer = n;
    t->body_temp_dir = path;
    return 0;
}

// The arguments of the per-entry methods, (index, value): two of them, the
// first an entry's index. 0 with *index set, or -1 with an exception set.
int entry_method_args(const UpstreamTable *t, const char *method, PyObject *const *args,
                      Py_ssize_t nargs, Py_ssize_t *index) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (%zd given)", method, nargs);
        return -1;
    }
    *index = PyLong_AsSsize_t(args[0]);
    if (*index == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (*index < 0 || *index >= t->sel.count) {
        PyErr_SetString(PyExc_IndexError, "upstream index out of range");
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {
        "entries", "via", "scheme", "policy", "eject_failures", "eject_seconds", "eject_cap",
        "max_body", "on_lost", "max_waiting", "queue_timeout", "loop",
        // keyword-only, all off by default:
        "header_timeout", "body_timeout", "idle_timeout", "response_timeout",
        "upstream_idle_timeout", "retry_idempotent", "expect_continue", "linger", "linger_pause",
        "response_chunk_limit", "send_timeout", "on_wait", "routes", "upgrade", "tunnel_timeout",
        "body_memory", "access_log", "max_tunnels", "tunnel_close_grace", "upgrade_protocols",
        "body_buffer", "body_temp_dir", "on_spool_error", nullptr};
    PyObject *entries = nullptr;
    PyObject *via = nullptr;
    PyObject *scheme = nullptr;
    const char *policy_name = "ewma";
    int eject_failures = 3;
    double eject_seconds = 5.0;
    double eject_cap = 60.0;
    Py_ssize_t max_body = 8388608;
    PyObject *on_lost = Py_None;
    Py_ssize_t max_waiting = 1024;
    double queue_timeout = 30.0;
    PyObject *loop = Py_None;
    PyObject *timeouts[kTimeouts] = {Py_None, Py_None, Py_None, Py_None, Py_None, Py_None};
    int retry_idempotent = 0;
    int expect_continue = 0;
    PyObject *linger[2] = {Py_None, Py_None};
    PyObject *chunk_limit = nullptr;
    PyObject *on_wait = Py_None;
    PyObject *routes = Py_None;
    int upgrade = 0;
    PyObject *tunnel_timeout = Py_None;
    PyObject *body_memory = Py_None;
    PyObject *access_log = Py_None;
    PyObject *max_tunnels = Py_None;
    PyObject *close_grace = Py_None;
    PyObject *upgrade_protocols = Py_None;
    PyObject *body_buffer = Py_None;
    PyObject *body_temp_dir = Py_None;
    PyObject *on_spool_error = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwds, "OSS|siddnOndO$OOOOOppOOOOOOpOOOOOOOOO", const_cast<char **>(kwlist),
            &entries, &via, &scheme, &policy_name, &eject_failures, &eject_seconds, &eject_cap,
            &max_body, &on_lost, &max_waiting, &queue_timeout, &loop, &timeouts[0], &timeouts[1],
            &timeouts[2], &timeouts[3], &timeouts[4], &retry_idempotent, &expect_continue,
            &linger[0], &linger[1], &chunk_limit, &timeouts[5], &on_wait, &routes, &upgrade,
            &tunnel_timeout, &body_memory, &access_log, &max_tunnels, &close_grace,
            &upgrade_protocols, &body_buffer, &body_temp_dir, &on_spool_error)) {
        return nullptr;
    }
    Py_ssize_t response_chunk_limit = kMaxChunks;
    if (parse_chunk_limit(chunk_limit, &response_chunk_limit) < 0) {
        return nullptr;
    }
    if (max_waiting < 1 || queue_timeout <= 0.0) {
        PyErr_SetString(PyExc_ValueError, "max_waiting and queue_timeout must be positive");
        return nullptr;
    }
    const int policy = parse_policy(policy_name);
    if (policy < 0) {
        PyErr_Format(PyExc_ValueError, "unknown policy: %s", policy_name);
        return nullptr;
    }
    if (check_identity(via, scheme) < 0) {
        return nullptr;
    }
    PyObject *seq = PySequence_Fast(entries, "entries must be a sequence");
    if (seq == nullptr) {
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "an upstream table needs at least one upstream");
        Py_DECREF(seq);
        return nullptr;
    }
    const EdgeModuleState *types = edge_module_state(type);
    UpstreamTable *self = types == nullptr ? nullptr : as_table(type->tp_alloc(type, 0));
    if (self == nullptr) {
        Py_DECREF(seq);
        return nullptr;
    }
    self->connection_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(types->connection_type));
    self->sel.entries = static_cast<UpstreamEntry *>(
        PyMem_Calloc(static_cast<size_t>(count), sizeof(UpstreamEntry)));
    if (self->sel.entries == nullptr) {
        PyErr_NoMemory();
        goto error;
    }
    self->sel.count = count;
    self->sel.policy = policy;
    self->sel.eject_failures = eject_failures;
    self->sel.eject_seconds = eject_seconds;
    self->sel.eject_cap = eject_cap;
    self->max_body = max_body;
    self->max_waiting = max_waiting;
    self->queue_timeout = queue_timeout;
    if (parse_production(self, timeouts, loop) < 0) {
        goto error;
    }
    self->upgrade = upgrade;
    if (parse_tunnel_timeout(self, tunnel_timeout, loop) < 0 ||
        parse_max_tunnels(self, max_tunnels) < 0 ||
        parse_close_grace(self, close_grace, loop) < 0 ||
        table_parse_upgrades(self, upgrade_protocols) < 0) {
        goto error;
    }
    self->retry_idempotent = retry_idempotent;
    self->expect_continue = expect_continue;
    if (parse_linger(self, linger, loop) < 0) {
        goto error;
    }
    self->response_chunk_limit = response_chunk_limit;
    if (parse_body_memory(self, body_memory, loop) < 0 ||
        parse_body_spool(self, body_buffer, body_temp_dir, on_spool_error) < 0) {
        goto error;
    }
    if (exchange_setup(self, access_log) < 0) {
        goto error;
    }
    if (loop != Py_None) {
        self->call_later = PyObject_GetAttrString(loop, "call_later");
        if (self->call_later == nullptr) {
            goto error;
        }
    }
    self->sel.rr_cursor = 0;
    self->via = Py_NewRef(via);
    self->scheme = Py_NewRef(scheme);
    self->on_lost = Py_NewRef(on_lost);
    self->on_wait = Py_NewRef(on_wait);
    self->connections = PySet_New(nullptr);
    if (self->connections == nullptr) {
        goto error;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *authority = PySequence_Fast_GET_ITEM(seq, i);
        if (!PyBytes_Check(authority)) {
            PyErr_SetString(PyExc_TypeError, "each entry must be the upstream authority, as bytes");
            goto error;
        }
        if (const char *what = forbidden_byte(authority, false)) {
            PyErr_Format(PyExc_ValueError, "entry %zd holds %s", i, what);
            goto error;
        }
        self->sel.entries[i].authority = Py_NewRef(authority);
        self->sel.entries[i].ewma = 0.05;
    }
    if (table_parse_routes(self, routes) < 0) {
        goto error;
    }
    Py_DECREF(seq);
    return reinterpret_cast<PyObject *>(self);

error:
    Py_DECREF(seq);
    Py_DECREF(self);
    return nullptr;
}

int table_traverse(PyObject *self, visitproc visit, void *arg) {
    UpstreamTable *t = as_table(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->connections);
    Py_VISIT(t->on_lost);
    Py_VISIT(t->on_wait);
    Py_VISIT(t->on_spool_error);
    Py_VISIT(t->call_later);
    Py_VISIT(t->sweep_timer);
    Py_VISIT(t->connection_type);
    return 0;
}

int table_clear(PyObject *self) {
    UpstreamTable *t = as_table(self);
    Py_CLEAR(t->connections);
    Py_CLEAR(t->on_lost);
    Py_CLEAR(t->on_wait);
    Py_CLEAR(t->on_spool_error);
    Py_CLEAR(t->call_later);
    // cancel() is interpreter code; an exception on its way must survive it.
    PyObject *pending = PyErr_GetRaisedException();
    sweep_cancel(t);
    PyErr_SetRaisedException(pending);
    return 0;
}

void table_dealloc(PyObject *self) {
    UpstreamTable *t = as_table(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    table_clear(self);
    Py_CLEAR(t->connection_type);
    Py_CLEAR(t->via);
    Py_CLEAR(t->scheme);
    Py_CLEAR(t->body_temp_dir);
    if (t->sel.entries != nullptr) {
        for (Py_ssize_t i = 0; i < t->sel.count; i++) {
            Py_CLEAR(t->sel.entries[i].authority);
        }
        PyMem_Free(t->sel.entries);
        t->sel.entries = nullptr;
    }
    table_free_routes(t);
    table_free_upgrades(t);
    exchange_free(t);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *table_connections(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < t->sel.count; i++) {
        total += t->sel.entries[i].connections;
    }
    return PyLong_FromSsize_t(total);
}

PyObject *table_stats(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    const double now = now_seconds();
    Py_ssize_t healthy = 0, inflight = 0, requests = 0, connections = 0, waiting = 0;
    for (Py_ssize_t i = 0; i < t->sel.count; i++) {
        const UpstreamEntry &e = t->sel.entries[i];
        healthy += now >= e.ejected_until;
        inflight += e.inflight;
        requests += e.requests;
        connections += e.connections;
        waiting += e.waiting;
    }
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n}", "upstreams", t->sel.count, "healthy", healthy,
                         "inflight", inflight, "requests", requests, "connections", connections,
                         "waiting", waiting);
}

PyObject *table_counters(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    return Py_BuildValue(
        "{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n}", "clients_lost_while_bound",
        t->clients_lost_while_bound, "responses_aborted", t->responses_aborted, "lingering_closes",
        t->lingering_closes, "tunnels_opened", t->tunnels_opened, "tunnels_closed",
        t->tunnels_closed, "body_memory_waits", t->body_memory_waits, "body_memory_held",
        t->body_memory_used, "tunnels_refused", t->tunnels_refused, "bodies_spooled",
        t->bodies_spooled, "body_spool_failures", t->body_spool_failures);
}

PyObject *table_close(PyObject *self, PyObject *) {
    UpstreamTable *t = as_table(self);
    t->closed = 1;
    sweep_cancel(t);
    if (t->connections == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject *snapshot = PySequence_List(t->connections);
    if (snapshot == nullptr) {
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(snapshot);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(snapshot, i);
        if (Py_TYPE(item) == t->connection_type) {
            origin_finish(reinterpret_cast<UpstreamConnection *>(item), OriginEnd::kTableClosing);
        } else {
            client_finish(reinterpret_cast<EdgeProtocol *>(item), {.close = ClientClose::kQuiet});
        }
    }
    Py_DECREF(snapshot);
    Py_RETURN_NONE;
}

PyObject *table_set_connecting(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    UpstreamTable *t = as_table(self);
    Py_ssize_t index = 0;
    if (entry_method_args(t, "set_connecting", args, nargs, &index) < 0) {
        return nullptr;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[1]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must not be negative");
        return nullptr;
    }
    UpstreamEntry *e = table_entry(t, index);
    e->connecting = count;
    // Nothing established and nothing coming: the origin is down, and the
    // clients that queued while it was being reconnected are answered now
    // rather than at their queue time-out.
    if (count == 0 && e->connections == 0) {
        table_turn_away_waiting(t, index);
    }
    Py_RETURN_NONE;
}

PyObject *table_hold(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    UpstreamTable *t = as_table(self);
    Py_ssize_t index = 0;
    if (entry_method_args(t, "hold", args, nargs, &index) < 0) {
        return nullptr;
    }
    const int held = PyObject_IsTrue(args[1]);
    if (held < 0) {
        return nullptr;
    }
    UpstreamEntry *e = table_entry(t, index);
    e->held = held;
    if (!held) {
        Py_RETURN_NONE;
    }
    // Idle connections go now; busy ones when their exchange ends
    // (origin_finish); new ones as they are made (table_park).
    while (UpstreamConnection *u = e->idle) {
        Py_INCREF(u);
        origin_finish(u, OriginEnd::kRetired);
        Py_DECREF(u);
    }
    table_turn_away_waiting(t, index);
    Py_RETURN_NONE;
}
