// The table's memory budget for request bodies (table setting `body_memory`,
// off by default).
//
// A request body is collected whole before it is forwarded, so without a
// bound many slow uploads hold many bodies. With the budget set, a body is
// given memory before it is read: a Content-Length body its declared length,
// a chunked body `max_body` (its size is unknown until its end; once it is
// complete, its hold shrinks to what it turned out to be). Holding the whole
// claim from the start means two bodies can never each hold half of what
// both need and wait for each other for ever. A body whose claim does not fit
// waits in the table's memory queue with the client's reading paused: its
// bytes stay in the kernel. Memory frees when a body has been written to its
// origin (or its answer has begun, for a request kept for a retry) and when a
// client goes away; the clients waiting are then admitted in their order.
// With spooling on (edge/body_spool.h) a claim is at most `body_buffer`, and
// every client whose claim fits is admitted, wherever it waits.
// One that waits longer than the body time-out (or kMemoryWaitBound without
// one) gets 503.
#pragma once
#include "core/step.h"
#include "edge/protocol.h"

inline bool budget_on(const UpstreamTable *table) { return table->settings.bodies.memory > 0; }

// A body of up to `bytes` begins: it gets its memory, or the client waits
// for it (reading paused, in the queue). Once a waiting client is admitted,
// the loop calls `on_admit` bound to it if bytes came meanwhile, so the
// budget need not know who reads them. kGo admitted or no budget, kWait
// waiting, kError.
Step budget_claim(EdgeProtocol *client, Py_ssize_t bytes, PyMethodDef *on_admit);

// A complete body turned out to need `bytes`: the rest of its claim frees.
void budget_shrink(EdgeProtocol *client, Py_ssize_t bytes);

// The client holds no body memory any more (the body went out, or the client
// goes); out of the memory queue too. Others waiting may be admitted.
void budget_release(EdgeProtocol *client);

// How long a client waiting for memory may wait, in seconds.
inline double budget_wait_bound(const UpstreamTable *table) {
    return table->settings.timeouts.body > 0.0 ? table->settings.timeouts.body : kMemoryWaitBound;
}

// Whether the sweep should turn this waiting client away.
inline bool budget_wait_expired(const UpstreamTable *table, const EdgeProtocol *client,
                                double now) {
    return client->claim.waiting && now - client->claim.since >= budget_wait_bound(table);
}

// An output buffer whose bytes went out: storage above a small size is given
// back (a body of megabytes is not kept by a client that sends small ones).
void budget_shed(ByteBuffer *buf);
