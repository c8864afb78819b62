// UpstreamTable: construction (the settings in table/settings.cpp), counters.
#include "table/table.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "http/framing.h"
#include "http/syntax.h"
#include "loop/clock.h"
#include "loop/timer.h"
#include "table/access_log.h"
#include "table/balancing.h"
#include "table/module_state.h"
#include "table/routes.h"
#include "table/table_args.h"
#include "table/upgrades.h"

namespace {

// Policy names in SelectionPolicy order.
constexpr const char *kPolicyNames[] = {"ewma", "round-robin", "least-connections", "spread",
                                        "hash"};

// The index returned is the SelectionPolicy value itself, so the names array and that enum must
// keep the same order. The match is exact and case-sensitive: "least-connections" gives 2, while
// "EWMA" gives -1.
int parse_policy(const char *name) {
    for (int i = 0; i < static_cast<int>(std::size(kPolicyNames)); i++) {
        if (std::strcmp(name, kPolicyNames[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// policy and the ejection settings, for the selector.
int parse_selection(Selector *sel, const TableArgs &a) {
    // The name is checked before anything is written to the selector. The entries and their count
    // stay untouched here: set_entries fills them once the table exists.
    const int policy = parse_policy(a.policy);
    if (policy < 0) {
        PyErr_Format(PyExc_ValueError, "unknown policy: %s", a.policy);
        return -1;
    }
    sel->policy = policy;
    sel->eject_failures = a.eject_failures;
    sel->eject_seconds = a.eject_seconds;
    sel->eject_cap = a.eject_cap;
    sel->rr_cursor = 0;
    return 0;
}

// The entries: a sequence of authorities, each bytes that may be written
// into a head. 0, or -1 with an exception set.
int set_entries(UpstreamTable *t, PyObject *seq) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    // The array is zeroed, so an entry not yet reached has a null authority and table_dealloc can
    // walk an array that was filled only in part. table_new has already refused an empty sequence,
    // so count is at least 1.
    t->sel.entries = static_cast<UpstreamEntry *>(
        PyMem_Calloc(static_cast<size_t>(count), sizeof(UpstreamEntry)));
    if (t->sel.entries == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Set only once the array exists, because the loops over the entries, the one in table_dealloc
    // included, trust count to match it.
    t->sel.count = count;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *authority = PySequence_Fast_GET_ITEM(seq, i);
        if (!PyBytes_Check(authority)) {
            PyErr_SetString(PyExc_TypeError, "each entry must be the upstream authority, as bytes");
            return -1;
        }
        // A null answer means the authority may be used; otherwise `what` is the text naming the
        // offending content, for the error message.
        if (const char *what = settings_forbidden_byte(authority, false)) {
            PyErr_Format(PyExc_ValueError, "entry %zd holds %s", i, what);
            return -1;
        }
        // The entry takes its own reference, since table_new releases the sequence as soon as
        // setup ends. On a later failure the references taken so far are dropped by table_dealloc.
        t->sel.entries[i].authority = Py_NewRef(authority);
        // Every entry starts from the same non-zero average; its other fields keep the zeros of
        // the allocation.
        t->sel.entries[i].ewma = 0.05;
    }
    return 0;
}

// An added response field of the request id's name would give an answer
// two of them: the proxy writes that one itself. 0, or -1 with ValueError.
int refuse_request_id_added(const UpstreamTable *t) {
    // Reads the request id settings, the table-wide added fields and those of each route, so it
    // can run only after all three are parsed. Without a request id name there is nothing to clash
    // with.
    PyObject *name = t->settings.request_ids.name;
    if (name == nullptr) {
        return 0;
    }
    // The view borrows the bytes of the name, which the settings keep alive throughout this check.
    const std::string_view id{PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name))};
    // HTTP field names do not differ by case, so the comparison is folded: an added "x-request-id"
    // clashes with a request id field named "X-Request-ID".
    const auto names_id = [&](const RouteField *fields, ssize count) {
        for (ssize i = 0; i < count; i++) {
            if (equals_folded(fields[i].name, fields[i].name_len, id)) {
                return true;
            }
        }
        return false;
    };
    bool clash = names_id(t->settings.answers.added, t->settings.answers.added_count);
    // The table-wide fields were tested first; the walk over the routes is skipped if they clash,
    // and stops at the first route that does.
    for (Py_ssize_t r = 0; r < t->route_count && !clash; r++) {
        clash = names_id(t->routes[r].add_response, t->routes[r].add_response_count);
    }
    if (clash) {
        PyErr_Format(PyExc_ValueError,
                     "add_response_headers: %R is the request_id_header, which the proxy "
                     "writes itself",
                     name);
        return -1;
    }
    return 0;
}

// The settings after the entries' sequence, the loop and what the table
// keeps of its own. 0, or -1 with an exception set.
int table_setup(UpstreamTable *t, const TableArgs &a, PyObject *seq) {
    // Every step stores its result directly in the table and returns at the first failure without
    // undoing anything. The caller then drops the table, and table_dealloc releases whatever was
    // stored.
    TableSettings *s = &t->settings;
    if (settings_parse_timeouts(s, a) < 0 || settings_parse_tunnels(s, a) < 0) {
        return -1;
    }
    if (settings_parse_exchange(s, a) < 0 || settings_parse_lingering(s, a) < 0 ||
        settings_parse_bodies(s, a) < 0) {
        return -1;
    }
    settings_parse_callbacks(s, a);
    if (settings_parse_answers(s, a) < 0 || settings_parse_addresses(s, a) < 0 ||
        settings_parse_request_ids(s, a) < 0 || settings_parse_h2(s, a) < 0) {
        return -1;
    }
    // The period is worked out from the settings already stored, so this follows the parsers.
    // table_times reads it: a period of 0 means no time stamps are taken.
    settings_set_sweep_period(s);
    if (exchange_setup(&t->records, a.get(kAccessLog), a.get(kAccessLogFields),
                       a.get(kAccessLogWorker)) < 0) {
        return -1;
    }
    // With loop=None call_later stays null. Otherwise the bound method is looked up once and held,
    // and a loop lacking it fails the construction with the lookup's own exception.
    if (a.loop != Py_None &&
        (t->call_later = PyObject_GetAttrString(a.loop, "call_later")) == nullptr) {
        return -1;
    }
    // The entries come before the balancing arguments, whose weights and hash key apply to entries
    // that must exist by then.
    t->connections = PySet_New(nullptr);
    if (t->connections == nullptr || set_entries(t, seq) < 0 ||
        table_parse_balancing(t, a.get(kWeights), a.get(kHashKey)) < 0) {
        return -1;
    }
    // The routes must be in place before the request id check, which looks through their added
    // fields.
    return table_parse_routes(t, a.get(kRoutes)) < 0 || refuse_request_id_added(t) < 0 ? -1 : 0;
}

}  // namespace

// Builds a table in two stages. Limits, selection, forwarding and the entries' sequence are
// checked into local values first, so these errors cost no allocated object; then the table is
// allocated, takes those values over, and table_setup does the rest. Before the hand-over a
// failure must free the local settings by hand; after it, dropping the table frees everything.
PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    TableArgs a;
    if (table_args_gather(&a, args, kwds) < 0) {
        return nullptr;
    }
    PyObject *clock = a.get(kClock);
    if (clock != Py_None && !PyCallable_Check(clock)) {
        PyErr_SetString(PyExc_TypeError, "clock must be a callable returning seconds, or None");
        return nullptr;
    }
    // The checks before the table is made, in the order they are reported.
    TableSettings early{};
    // Both are zeroed locals, so settings_free can be called on `early` however far the parsers
    // came before failing.
    Selector sel{};
    if (settings_parse_limits(&early, a) < 0 || parse_selection(&sel, a) < 0 ||
        settings_parse_forwarding(&early, a) < 0) {
        settings_free(&early);
        return nullptr;
    }
    PyObject *seq = PySequence_Fast(a.entries, "entries must be a sequence");
    // PySequence_Fast has set its own TypeError when it returns null; only the empty sequence
    // needs an error raised here.
    if (seq == nullptr || PySequence_Fast_GET_SIZE(seq) == 0) {
        if (seq != nullptr) {
            PyErr_SetString(PyExc_ValueError, "an upstream table needs at least one upstream");
            Py_DECREF(seq);
        }
        settings_free(&early);
        return nullptr;
    }
    const EdgeModuleState *types = edge_module_state(type);
    // tp_alloc returns zeroed memory, which lets table_dealloc run on a table whose setup stopped
    // halfway: pointers not yet set are null.
    UpstreamTable *self = types == nullptr ? nullptr : as_table(type->tp_alloc(type, 0));
    if (self == nullptr) {
        Py_DECREF(seq);
        settings_free(&early);
        return nullptr;
    }
    self->connection_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(types->connection_type));
    self->h2_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(types->h2_protocol_type));
    self->hooks = types->hooks;
    // This must precede table_setup: set_entries stores the array and count in self->sel, and
    // copying the local selector afterwards would overwrite them.
    self->sel = sel;
    // A plain struct copy that hands over what `early` owns. From here settings_free must not be
    // called on `early`, or the same memory would be released twice.
    self->settings = early;
    // None is turned into null, the form that now_seconds and the traversal receive when no clock
    // was given.
    self->clock = clock == Py_None ? nullptr : Py_NewRef(clock);
    const int ok = table_setup(self, a, seq);
    Py_DECREF(seq);
    if (ok < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

// Reports the references the collector needs to find cycles, such as one running through the live
// connections. The instance of a heap type owns a reference to its type, so that is visited too.
int table_traverse(PyObject *self, visitproc visit, void *arg) {
    UpstreamTable *t = as_table(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->connections);
    // Py_VISIT returns by itself on a non-zero result; this helper's result has to be passed on
    // explicitly.
    if (const int r = settings_traverse(&t->settings, visit, arg)) {
        return r;
    }
    Py_VISIT(t->call_later);
    Py_VISIT(t->clock);
    Py_VISIT(t->sweep.timer);
    Py_VISIT(t->connection_type);
    Py_VISIT(t->h2_type);
    return 0;
}

// Breaks cycles for the collector and is also the first half of table_dealloc, so it must bear
// being called twice. It leaves the two connection types in place, as they are needed to tell the
// objects of the table apart until the end.
int table_clear(PyObject *self) {
    UpstreamTable *t = as_table(self);
    Py_CLEAR(t->connections);
    settings_clear(&t->settings);
    Py_CLEAR(t->call_later);
    Py_CLEAR(t->clock);
    // cancel() is interpreter code; an exception on its way must survive it.
    PyObject *pending = PyErr_GetRaisedException();
    timer_cancel(&t->sweep.timer);
    PyErr_SetRaisedException(pending);
    return 0;
}

void table_dealloc(PyObject *self) {
    UpstreamTable *t = as_table(self);
    PyTypeObject *type = Py_TYPE(self);
    // Untracking comes first: the releases below can run interpreter code, and a collection
    // started there must not traverse a half-dismantled table.
    PyObject_GC_UnTrack(self);
    table_clear(self);
    Py_CLEAR(t->connection_type);
    Py_CLEAR(t->h2_type);
    settings_free(&t->settings);
    // The array is null when construction failed before set_entries allocated it.
    if (t->sel.entries != nullptr) {
        for (Py_ssize_t i = 0; i < t->sel.count; i++) {
            Py_CLEAR(t->sel.entries[i].authority);
        }
        PyMem_Free(t->sel.entries);
        t->sel.entries = nullptr;
    }
    table_free_routes(t);
    exchange_free(&t->records);
    type->tp_free(self);
    // The type is released last, since tp_free is read from it one line above and this may be its
    // final reference.
    Py_DECREF(type);
}

// Sums the entries' own counters instead of taking the size of the connections set, because that
// set holds clients as well.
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
    // One clock reading serves all entries, so they are judged at the same instant.
    const double now = now_seconds(t->clock);
    Py_ssize_t healthy = 0, inflight = 0, requests = 0, connections = 0, waiting = 0;
    for (Py_ssize_t i = 0; i < t->sel.count; i++) {
        const UpstreamEntry &e = t->sel.entries[i];
        // The comparison adds 1 or 0. At now = 100.0 an entry ejected until 105.0 adds 0, and one
        // whose time is 100.0 or earlier adds 1.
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
    const TableCounters &e = t->events;
    // Each s:n takes a name and a Py_ssize_t, so a new counter needs a unit in the format as well
    // as its pair of arguments. body_memory_held and waiting_memory_held are amounts held at this
    // moment, read from outside the event counters.
    return Py_BuildValue(
        "{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n}",
        "clients_lost_while_bound", e.clients_lost_while_bound, "responses_aborted",
        e.responses_aborted, "lingering_closes", e.lingering_closes, "tunnels_opened",
        e.tunnels_opened, "tunnels_closed", e.tunnels_closed, "body_memory_waits",
        e.body_memory_waits, "body_memory_held", t->body_state.memory_used, "tunnels_refused",
        e.tunnels_refused, "bodies_spooled", e.bodies_spooled, "body_spool_failures",
        e.body_spool_failures, "proxy_protocol_refused", e.proxy_protocol_refused, "next_origin",
        e.next_origin, "waiting_memory_held", t->waiting_held, "bodies_spliced", e.bodies_spliced,
        "tunnels_spliced", e.tunnels_spliced, "uploads_spliced", e.uploads_spliced,
        "h2_connections", e.h2_connections, "h2_streams", e.h2_streams, "h2_resets_received",
        e.h2_resets_received, "h2_floods", e.h2_floods, "h2_protocol_errors", e.h2_protocol_errors);
}

namespace {

// Lends pointers to the table's selector and routes without copying them, so the result is made
// anew for each call and must not outlive the table.
RecordNames names_of(const UpstreamTable *t) { return {&t->sel, t->routes, t->route_count}; }

}  // namespace

PyObject *table_take_access_log(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    UpstreamTable *t = as_table(self);
    // The arguments are passed on unchecked; exchange_take_log receives them exactly as the
    // interpreter gave them.
    return exchange_take_log(&t->records, names_of(t), t->clock, args, nargs);
}

PyObject *table_metrics(PyObject *self, PyObject *) {
    const UpstreamTable *t = as_table(self);
    return exchange_metrics(&t->records, names_of(t), t->clock);
}
