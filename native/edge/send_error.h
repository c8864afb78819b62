// The one way a client is answered with an error: a bodiless HTTP/1.1
// response, then close.
#pragma once
#include "edge/protocol.h"
#include "http1/proxy_error.h"

// Composes the response into client->out, sets kClientClosed, writes and closes
// (with the table's `linger` set: closes lingering, edge/linger.h).
// `error` may be kNone (no proxy-status line). 0, or -1 with an exception set.
int send_error(EdgeProtocol *client, unsigned status, ProxyError error);
