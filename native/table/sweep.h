// The table's time-outs: one periodic sweep over its live connections.
//
// While some time-out is set and the table has connections, one call_later
// timer is armed; each run compares the time stamps the receive paths keep
// with one clock reading and closes what has waited too long. No timer
// exists per request or per connection.
#pragma once
#include "module/records.h"

// Arms the next sweep unless one is armed, no time-out is set or the table
// is closed. 0, or -1 with an exception set.
int sweep_arm(UpstreamTable *table);

// Cancels a pending sweep and drops its handle; errors of cancel() are cleared.
void sweep_cancel(UpstreamTable *table);

