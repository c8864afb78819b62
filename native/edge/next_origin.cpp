// Another origin for a request its own failed before anything of an answer
// reached the client (next_origin_tries): the same bytes, with the other
// origin's authority in the head, bound or queued there.
#include <cstring>

#include "edge/protocol.h"
#include "edge/send_error.h"
#include "http1/upstream_head.h"
#include "loop/clock.h"
#include "select/selection.h"

namespace {

// Entries whose room for a choice comes off the stack.
constexpr Py_ssize_t kOnStack = 32;

// Another healthy entry of the request's route (of the whole table without
// routes), one it has not failed at, or -1. -2 with MemoryError set.
Py_ssize_t choose_other(EdgeProtocol *client, Py_ssize_t failed) {
    UpstreamTable *t = client->table;
    Route *route =
        client->request.route_index >= 0 ? &t->routes[client->request.route_index] : nullptr;
    const Py_ssize_t n = route != nullptr ? route->entry_count : t->sel.count;
    Py_ssize_t on_stack[2 * kOnStack];
    Py_ssize_t *room = on_stack;
    if (n > kOnStack) {
        room = PyMem_New(Py_ssize_t, 2 * static_cast<size_t>(n));
        if (room == nullptr) {
            PyErr_NoMemory();
            return -2;
        }
    }
    // The whole table is the subset of every entry.
    const Py_ssize_t *subset = route != nullptr ? route->entries : room + n;
    if (route == nullptr) {
        for (Py_ssize_t i = 0; i < n; i++) {
            room[n + i] = i;
        }
    }
    Py_ssize_t excluded[kMaxNextOriginTries + 1];
    const int moves = client->request.moves;
    std::memcpy(excluded, client->request.left, static_cast<size_t>(moves) * sizeof excluded[0]);
    excluded[moves] = failed;
    t->sel.key = client->request.key;  // the hash policy's, of this request
    Py_ssize_t *cursor = route != nullptr ? &route->rr_cursor : &t->sel.rr_cursor;
    const Py_ssize_t index = select_other_upstream(
        &t->sel, subset, n, cursor, now_seconds(t->clock), excluded, moves + 1, room);
    if (room != on_stack) {
        PyMem_Free(room);
    }
    return index;
}

// The host hears of the move (on_next_origin(failed, index)); its errors are
// reported as unraisable: the request went on either way.
void tell_host(UpstreamTable *t, Py_ssize_t failed, Py_ssize_t index) {
    PyObject *callback = t->settings.callbacks.on_next_origin;
    if (callback == nullptr || callback == Py_None) {
        return;
    }
    Py_INCREF(callback);  // the call may replace the table's reference
    PyObject *ret = PyObject_CallFunction(callback, "nn", failed, index);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(callback);
    } else {
        Py_DECREF(ret);
    }
    Py_DECREF(callback);
}

}  // namespace

Step client_next_origin(EdgeProtocol *client, unsigned status, ProxyError error) {
    UpstreamTable *t = client->table;
    const Py_ssize_t failed = client->upstream_index;
    const Py_ssize_t index = choose_other(client, failed);
    if (index == -2) {
        return Step::kError;
    }
    if (index < 0) {
        client->upstream_index = -1;
        return stop_or_error(send_error(client, status, error));
    }
    if (client->request.authority_at >= 0) {
        PyObject *from = table_entry(t, failed)->authority;
        PyObject *to = table_entry(t, index)->authority;
        if (rehost_upstream_head(&client->out, client->request.authority_at, PyBytes_GET_SIZE(from),
                                 PyBytes_AS_STRING(to), PyBytes_GET_SIZE(to)) < 0) {
            return Step::kError;
        }
    }
    client->request.left[client->request.moves++] = failed;
    client->upstream_index = index;
    client->x.origin = index;  // the origin that answers, in the access log
    table_note_next_origin(t);
    Py_INCREF(client);  // the binding and the host's callback run interpreter code
    Py_INCREF(t);
    const Step step = t->hooks->bind_or_queue(client);
    if (step != Step::kError) {
        tell_host(t, failed, index);
    }
    Py_DECREF(t);
    Py_DECREF(client);
    return step;
}
