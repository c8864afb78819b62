// The response state loop of an origin connection; the end of its exchange
// is origin_finish's (upstream/connection.h, upstream/finish.cpp).
#pragma once
#include "core/step.h"
#include "upstream/connection.h"

// Consumes `in` by state: head, body relay, completion. 0 when nothing more
// can be done (including a failed exchange, already handled), -1 with an
// exception set.
int upstream_pump(UpstreamConnection *conn);
