// Binding clients to origin connections: LIFO idle lists, FIFO waiting
// queues with a time-out.
#pragma once
#include "core/step.h"
#include "table/table.h"

struct EdgeProtocol;
struct UpstreamConnection;

// A client in kClientInFlight with its complete request in `out`, upstream_index
// set and its reading paused: bind it to an idle connection of its entry
// and write the request, or queue it. kGo bound or queued, kStop refused
// (503 sent), kError.
Step dispatch_request(EdgeProtocol *client);

// Unbinds a connection after its exchange; with reuse (and an open table)
// hands it to the first waiting client or parks it on the idle list.
// Never fails: errors on the way are reported as unraisable.
void release_upstream(UpstreamConnection *conn, int reuse);

// Takes a waiting client out of its entry's queue (no-op if not queued).
void leave_queue(EdgeProtocol *client);

// Cancels and drops a pending queue timer; errors of cancel() are cleared.
void cancel_queue_timer(EdgeProtocol *client);

// The queue timer of a client has fired: its handle goes. True when the
// client is still waiting (then it is to be turned away).
bool queue_timer_fired(EdgeProtocol *client);

// connection_made of an origin connection: counted in its entry (one of the
// connects the host reported has arrived).
void table_origin_counted(UpstreamConnection *conn);

// An established connection joins the idle list, or at once serves the
// first waiting client of its entry.
void table_park(UpstreamConnection *conn);

// Takes the connection off its entry's idle list, wherever it is on it.
void table_unpark(UpstreamConnection *conn);

// connection_lost of an origin connection: off the idle list, no longer
// counted as established.
void table_origin_gone(UpstreamConnection *conn);

// A tunnel leaves its pool (max_tunnels): it no longer counts as an
// established connection of its entry nor as one in flight, and the host is
// told (on_lost) so that the pool replaces it. Its own end is then not
// counted again (connection_lost reads `pool.left`).
void table_tunnel_leaves_pool(UpstreamConnection *conn);

// Answers every client waiting for entry `index` with 502
// destination_unavailable (the origin is down or held), or sends it to
// another origin when it may go there (next_origin_tries). Errors on the
// way are reported as unraisable.
void table_turn_away_waiting(UpstreamTable *table, Py_ssize_t index);

// Tells the host (the table's on_lost) that a connection of entry `index`
// was lost, unless the table is closed. Errors are reported as unraisable.
void table_report_lost(UpstreamTable *table, Py_ssize_t index);
