// The request state loop of a client connection (glue over the parsers).
#pragma once
#include "core/step.h"
#include "edge/protocol.h"

// Consumes `in` by state: heads, length and chunked bodies, dispatch.
// 0 when nothing more can be done with the bytes at hand, -1 with an
// exception set.
int edge_pump(EdgeProtocol *client);

// kClientHead: parse, validate, route and rewrite one request head.
// kGo head consumed (kClientBody or kClientInFlight), kWait incomplete, kStop
// refused (kClientClosed), kError.
Step edge_parse_head(EdgeProtocol *client);

// A chunked request whose trailer section ended: select, rewrite with a
// content-length, append the de-chunked body, dispatch. kGo handed over,
// kStop refused, kError.
Step edge_finish_chunked(EdgeProtocol *client);
