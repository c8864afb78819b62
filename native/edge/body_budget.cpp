// The memory budget for request bodies: claims, the memory queue, and the
// resumption of clients admitted from it.
#include "edge/body_budget.h"
#include "edge/body_spool.h"

#include "loop/clock.h"

namespace {

// Output storage a client keeps between requests; more is given back once
// its bytes went out.
constexpr Py_ssize_t kKeptOutput = 65536;

void memory_queue_push(UpstreamTable *t, EdgeProtocol *client) {
    client->claim.next = nullptr;
    if (t->body_state.memory_last != nullptr) {
        t->body_state.memory_last->claim.next = client;
    } else {
        t->body_state.memory_first = client;
    }
    t->body_state.memory_last = client;
    client->claim.waiting = 1;
}

void memory_queue_remove(UpstreamTable *t, EdgeProtocol *client) {
    EdgeProtocol *prev = nullptr;
    for (EdgeProtocol *c = t->body_state.memory_first; c != nullptr; prev = c, c = c->claim.next) {
        if (c != client) {
            continue;
        }
        (prev != nullptr ? prev->claim.next : t->body_state.memory_first) = c->claim.next;
        if (t->body_state.memory_last == c) {
            t->body_state.memory_last = prev;
        }
        break;
    }
    client->claim.next = nullptr;
    client->claim.waiting = 0;
}

Py_ssize_t claim_size(const UpstreamTable *t, Py_ssize_t bytes) {
    // A body larger than the whole budget gets all of it, not a wait for ever.
    return bytes < t->settings.bodies.memory ? bytes : t->settings.bodies.memory;
}

bool fits(const UpstreamTable *t, Py_ssize_t claim) {
    return claim <= t->settings.bodies.memory - t->body_state.memory_used;
}

void hold(UpstreamTable *t, EdgeProtocol *client, Py_ssize_t claim) {
    client->claim.reserved = claim;
    t->body_state.memory_used += claim;
}

// Runs the request loop of a client admitted from the queue over the bytes
// it had already received: a builtin bound to the client, called soon by the
// loop (never from inside another client's callbacks).
// An admitted client reads again; bytes it already holds are read soon.
void resume(EdgeProtocol *client) {
    UpstreamTable *t = client->table;
    if (table_times(t)) {
        client->received_at = now_seconds(t->clock);  // the body time-out runs from here
    }
    PyObject *self = reinterpret_cast<PyObject *>(client);
    if (link_set_reading(&client->link, 0) < 0) {
        PyErr_WriteUnraisable(self);
    }
    if (client->in.len == client->in.pos || t->call_later == nullptr) {
        return;
    }
    PyObject *method = PyCFunction_New(client->claim.on_admit, self);
    PyObject *timer =
        method != nullptr ? PyObject_CallFunction(t->call_later, "dO", 0.0, method) : nullptr;
    Py_XDECREF(method);
    if (timer == nullptr) {
        PyErr_WriteUnraisable(self);
        return;
    }
    Py_DECREF(timer);
}

void admit(UpstreamTable *t, EdgeProtocol *client, Py_ssize_t claim) {
    memory_queue_remove(t, client);
    client->claim.reserved = 0;
    hold(t, client, claim);
    Py_INCREF(client);  // resuming runs interpreter code
    resume(client);
    Py_DECREF(client);
}

// Admits waiting clients. Whole claims keep their order: the front waits
// until it fits, or a large claim could wait for ever behind small ones.
// Spooled claims are at most `body_buffer`, so there every claim that fits
// goes, and a small body never waits behind a large one.
void wake(UpstreamTable *t) {
    if (!spool_on(t)) {
        while (EdgeProtocol *first = t->body_state.memory_first) {
            const Py_ssize_t claim = first->claim.reserved;  // the claim it waits with
            if (!fits(t, claim)) {
                return;
            }
            admit(t, first, claim);
        }
        return;
    }
    for (EdgeProtocol *c = t->body_state.memory_first;
         c != nullptr && t->body_state.memory_used < t->settings.bodies.memory;) {
        EdgeProtocol *next = c->claim.next;
        if (fits(t, c->claim.reserved)) {
            admit(t, c, c->claim.reserved);
            next = t->body_state.memory_first;  // resuming may have changed the queue: look again
        }
        c = next;
    }
}

}  // namespace

Step budget_claim(EdgeProtocol *client, Py_ssize_t bytes, PyMethodDef *on_admit) {
    UpstreamTable *t = client->table;
    if (!budget_on(t)) {
        return Step::kGo;
    }
    const Py_ssize_t claim = claim_size(t, bytes);
    if ((t->body_state.memory_first == nullptr || spool_on(t)) && fits(t, claim)) {
        hold(t, client, claim);
        return Step::kGo;
    }
    // While waiting, claim.reserved is the claim it waits for (not held).
    client->claim.reserved = claim;
    client->claim.on_admit = on_admit;
    memory_queue_push(t, client);
    client->claim.since = now_seconds(t->clock);
    table_note_body_memory_wait(t);
    if (link_set_reading(&client->link, 1) < 0) {
        budget_release(client);
        return Step::kError;
    }
    return Step::kWait;
}

void budget_shrink(EdgeProtocol *client, Py_ssize_t bytes) {
    UpstreamTable *t = client->table;
    if (t == nullptr || client->claim.waiting || bytes >= client->claim.reserved) {
        return;
    }
    t->body_state.memory_used -= client->claim.reserved - bytes;
    client->claim.reserved = bytes;
    wake(t);
}

void budget_release(EdgeProtocol *client) {
    UpstreamTable *t = client->table;
    if (t == nullptr) {
        return;
    }
    if (client->claim.waiting) {
        memory_queue_remove(t, client);
        client->claim.reserved = 0;
        wake(t);  // those behind it may fit now
        return;
    }
    if (client->claim.reserved == 0) {
        return;
    }
    t->body_state.memory_used -= client->claim.reserved;
    client->claim.reserved = 0;
    wake(t);
}

void budget_shed(ByteBuffer *buf) {
    if (buf->cap > kKeptOutput) {
        buffer_free(buf);
    } else {
        buffer_reset(buf);
    }
}

void client_answer_begun(EdgeProtocol *client) {
    budget_shed(&client->out);
    budget_release(client);
}

void client_request_sent(EdgeProtocol *client, bool keep_for_retry) {
    if (!keep_for_retry) {
        client_answer_begun(client);
    }
}
