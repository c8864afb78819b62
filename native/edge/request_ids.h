// Request ids on a client's exchanges (table setting request_id_header):
// chosen once per request, sent to the origin, returned on the response.
#pragma once
#include "edge/client.h"
#include "http/request_id.h"
#include "http1/request_head.h"

// The request in `data` gets its id: the client's own when acceptable,
// else a new one. No-op when the table has no request_id_header.
void choose_request_id(EdgeProtocol *client, const char *data, const RequestHead &head);

// The exchange's id line; name.data null when the table has none or no id
// was chosen yet.
AddedField current_request_id(const EdgeProtocol *client);

// The id line of a proxy-made answer: the exchange's, or a new one when the
// answer comes before the head was read.
AddedField answer_request_id(EdgeProtocol *client);
