// The response state loop of an origin connection; the end of its exchange
// (origin_finish, upstream/connection.h) lives beside it.
#pragma once
#include "core/step.h"
#include "upstream/connection.h"

// Consumes `in` by state: head, body relay, completion. 0 when nothing more
// can be done (including a failed exchange, already handled), -1 with an
// exception set.
int upstream_pump(UpstreamConnection *conn);

// kUpstreamTunnel: the origin's bytes at hand go to the client (upstream/tunnel.cpp).
// kWait, or kError.
Step tunnel_from_origin(UpstreamConnection *conn);
