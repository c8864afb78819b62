// The response state loop of an origin connection and the end of an exchange.
#pragma once
#include "core/step.h"
#include "upstream/connection.h"

// Consumes `in` by state: head, body relay, completion. 0 when nothing more
// can be done (including a failed exchange, already handled), -1 with an
// exception set.
int upstream_pump(UpstreamConnection *conn);

// Records the exchange, releases (or closes) the connection and lets the
// client go on with its next request. 0, or -1 with an exception set.
int finish_response(UpstreamConnection *conn);

// Closes the connection's transport, or aborts it while request bytes are
// still unsent.
void close_origin_link(UpstreamConnection *conn);

// Ends the bound client's exchange after the origin side failed: while the
// response head is awaited it gets the error response `status` with `error`;
// once the head is out it can only see the response cut off (client_fail).
// Nothing without a client; errors are reported as unraisable.
void fail_client(UpstreamConnection *conn, unsigned status, ProxyError error);

// kUpstreamTunnel: the origin's bytes at hand go to the client (upstream/tunnel.cpp).
// kWait, or kError.
Step tunnel_from_origin(UpstreamConnection *conn);
