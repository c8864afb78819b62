// The table's time-outs: one periodic sweep over its live connections.
//
// While some time-out is set and the table has connections, one call_later
// timer is armed; each run takes one clock reading and asks every connection's
// owner to compare it with the time stamps its receive paths keep and to end
// what has waited too long. No timer exists per request or per connection.
#pragma once
#include "table/table.h"

// Arms the next sweep unless one is armed, no time-out is set or the table
// is closed. 0, or -1 with an exception set.
int sweep_arm(UpstreamTable *table);

// Cancels a pending sweep and drops its handle; errors of cancel() are cleared.
void sweep_cancel(UpstreamTable *table);

// UpstreamTable.drain(grace=1.0): from the first call on, every response the
// table relays tells its client the connection closes, and closes it after;
// a keep-alive client idle for `grace` seconds (and not before the first
// call) is closed by the sweep. Each call sweeps once and returns the number
// of client connections still open.
PyObject *table_drain(PyObject *self, PyObject *args, PyObject *kwds);
