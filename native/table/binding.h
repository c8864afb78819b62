// Binding clients to origin connections: LIFO idle lists, FIFO waiting
// queues with a time-out.
#pragma once
#include "module/records.h"

// A client in state 6 with its complete request in `out` and upstream_index
// set: bind it to an idle connection of its entry and write the request, or
// queue it. 1 bound or queued, 0 refused (503 sent), -1 exception set.
int dispatch_request(EdgeProtocol *client);

// Unbinds a connection after its exchange; with reuse (and an open table)
// hands it to the first waiting client or parks it on the idle list.
// Never fails: errors on the way are reported as unraisable.
void release_upstream(UpstreamConnection *conn, int reuse);

// Takes a waiting client out of its entry's queue (no-op if not queued).
void leave_queue(EdgeProtocol *client);

// Cancels and drops a pending queue timer; errors of cancel() are cleared.
void cancel_queue_timer(EdgeProtocol *client);

// EdgeProtocol._on_queue_timeout(): the loop's time-out callback.
PyObject *edge_on_queue_timeout(PyObject *self, PyObject *unused);
