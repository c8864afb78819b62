// A connection from a load balancer that speaks the PROXY protocol: its
// header is read before the first request head (net/proxy_header.h).
#pragma once
#include "core/step.h"
#include "edge/protocol.h"

// The longest wait for a PROXY header when the table has no header_timeout.
inline constexpr double kProxyHeaderTimeout = 5.0;

// kClientProxy: reads the header at the start of `in`. kGo read (the
// client is in kClientHead, its address the header's source unless the
// header names none), kWait incomplete, kStop refused: closed without an
// answer and counted (a malformed or oversized header, or a peer that is
// not among the table's trusted_proxies when that list is set).
Step read_proxy_header(EdgeProtocol *client);

// The PROXY header's time-out: the table's header_timeout, else the fixed
// bound above.
inline double proxy_header_timeout(const UpstreamTable *table) {
    return table->settings.timeouts.header > 0.0 ? table->settings.timeouts.header
                                                 : kProxyHeaderTimeout;
}

// The time-out ran out: closed without an answer, counted.
void proxy_header_expired(EdgeProtocol *client);
