// The tunnel's side of the response loop (upstream/tunnel.cpp).
#pragma once
#include "core/step.h"
#include "upstream/connection.h"

// kUpstreamTunnel: the origin's bytes at hand go to the client.
// kWait, or kError.
Step tunnel_from_origin(UpstreamConnection *conn);
