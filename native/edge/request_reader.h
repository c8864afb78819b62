// The request state loop of a client connection (glue over the parsers).
#pragma once
#include "edge/client.h"

// Consumes `in` by state: heads, length and chunked bodies, dispatch.
// 0 when nothing more can be done with the bytes at hand, -1 with an
// exception set.
int edge_pump(EdgeProtocol *client);

// State 0: parse, validate, route and rewrite one request head.
// 1 head consumed (state 1, 2 or 6), 0 wait or refused (state 7), -1 error.
int edge_parse_head(EdgeProtocol *client);

// A chunked request whose trailer section ended: select, rewrite with a
// content-length, append the de-chunked body, dispatch.
int edge_finish_chunked(EdgeProtocol *client);
