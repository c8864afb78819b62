// The one way a client is answered with an error: a bodiless HTTP/1.1
// response, then close.
#pragma once
#include "edge/client.h"

// Error tokens carried in the proxy-status field.
inline constexpr const char kIncrementalRefused[] = "incremental_refused";
inline constexpr const char kDestinationUnavailable[] = "destination_unavailable";
inline constexpr const char kConnectionLimitReached[] = "connection_limit_reached";
inline constexpr const char kConnectionTimeout[] = "connection_timeout";
inline constexpr const char kHttpProtocolError[] = "http_protocol_error";
inline constexpr const char kConnectionTerminated[] = "connection_terminated";
// RFC 9209 section 2.3.11: the origin sent nothing for too long.
inline constexpr const char kConnectionReadTimeout[] = "connection_read_timeout";
// RFC 9209 section 2.3.3: no route of the table takes the request.
inline constexpr const char kDestinationNotFound[] = "destination_not_found";
// A request body too large for memory could not be written to its file
// (disk full, temp directory unwritable): the proxy's own storage failed.
inline constexpr const char kBodySpoolUnavailable[] = "body_spool_unavailable";

// Composes the response into client->out, sets state 7, writes and closes
// (with the table's `linger` set: closes lingering, edge/linger.h).
// `token` may be null (no proxy-status line). 0, or -1 with an exception set.
int send_error(EdgeProtocol *client, unsigned status, const char *token);
