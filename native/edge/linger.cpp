#include "edge/linger.h"
#include "loop/timer.h"

#include <algorithm>

#include "edge/body_budget.h"
#include "loop/clock.h"

namespace {

// The loop's callback, bound to the client.
PyObject *linger_fire(PyObject *self, PyObject *unused);

// A builtin bound to the client rather than a method of its type: the
// protocol's methods stay the asyncio callbacks.
PyMethodDef linger_def = {"_linger", linger_fire, METH_NOARGS, nullptr};

// Seconds from `now` to the earlier of the two deadlines: quiet for the
// pause since the last read, or the whole time used up.
double until_deadline(const EdgeProtocol *c, double now) {
    const UpstreamTable *t = c->table;
    return std::min(c->linger.since + t->settings.lingering.total,
                    c->linger.read_at + t->settings.lingering.pause) -
           now;
}

// One timer per lingering client, armed for the next deadline; reads only
// stamp the time, so a client streaming megabytes costs no timer calls.
int arm(EdgeProtocol *c, double delay) {
    PyObject *callback = PyCFunction_New(&linger_def, reinterpret_cast<PyObject *>(c));
    if (callback == nullptr) {
        return -1;
    }
    PyObject *timer = PyObject_CallFunction(c->table->call_later, "dO", delay, callback);
    Py_DECREF(callback);
    if (timer == nullptr) {
        return -1;
    }
    Py_XSETREF(c->linger.timer, timer);
    return 0;
}

// The close that ends lingering: the exchange was noted with the answer, so
// what is left of client_finish's plain close (kClose) is done here, below it.
void linger_end(EdgeProtocol *c) {
    linger_cancel(c);
    c->state = kClientClosed;
    budget_release(c);
    link_close(&c->link);
}

PyObject *linger_fire(PyObject *self, PyObject *) {
    EdgeProtocol *c = as_edge(self);
    Py_CLEAR(c->linger.timer);  // it has fired
    if (!c->linger.active) {
        Py_RETURN_NONE;
    }
    const double wait = until_deadline(c, now_seconds(c->table->clock));
    if (wait <= 0.0) {
        linger_end(c);
        Py_RETURN_NONE;
    }
    if (arm(c, wait) < 0) {
        linger_end(c);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

int linger_begin(EdgeProtocol *client) {
    if (client->link.transport == nullptr || client->link.closed) {
        return 0;  // gone already: nothing to wait for
    }
    table_note_lingering_close(client->table);
    client->linger.active = 1;
    client->linger.since = client->linger.read_at = now_seconds(client->table->clock);
    // Nothing buffered is read any more; compaction may reuse `in` at once.
    client->in.pos = client->in.len;
    // Reading was paused while a request was out (an origin-side 502 or 504).
    if (link_set_reading(&client->link, 0) < 0) {
        linger_end(client);
        return -1;
    }
    // Half-closed where the transport can (not over TLS, whose close_notify
    // cannot be half of a close); a transport that cannot is read until the
    // client closes or a time limit passes, all the same.
    link_write_eof(&client->link);
    if (arm(client, until_deadline(client, client->linger.since)) < 0) {
        linger_end(client);
        return -1;
    }
    return 0;
}

bool linger_wanted(EdgeProtocol *client, int was) {
    const LingerSettings &l = client->table->settings.lingering;
    if (l.total <= 0.0) {
        return false;
    }
    if (!l.unread_only) {
        return true;
    }
    // In flight, the request was read whole (requests reach an origin only
    // when complete): only bytes sent behind it can turn the close into a reset.
    return was != kClientInFlight || client->in.len > client->in.pos ||
           link_input_pending(&client->link);
}

void linger_received(EdgeProtocol *client) {
    client->in.len = client->in.pos;
    client->linger.read_at = now_seconds(client->table->clock);
}

void linger_cancel(EdgeProtocol *client) {
    client->linger.active = 0;
    timer_cancel(&client->linger.timer);
}
