// Request ids on a client's exchanges (table setting request_id_header):
// chosen once per request, sent to the origin, returned on the response.
#pragma once
#include "edge/protocol.h"
#include "http/request_id.h"
#include "http1/request_head.h"

// The request in `data` gets its id: the client's own when acceptable,
// else a new one (the table has a request_id_header).
void choose_request_id_on(EdgeProtocol *client, const char *data, const RequestHead &head);

// The same, a no-op without a request_id_header: inline, so that the
// default path pays a test only.
inline void choose_request_id(EdgeProtocol *client, const char *data, const RequestHead &head) {
    if (client->table->settings.request_ids.name != nullptr) [[unlikely]] {
        choose_request_id_on(client, data, head);
    }
}

// The exchange's id line, written into `line`; null when the table has no
// request_id_header or no id was chosen yet.
inline const AddedField *current_request_id(const EdgeProtocol *client, AddedField *line) {
    PyObject *name = client->table != nullptr ? client->table->settings.request_ids.name : nullptr;
    // With a request_id_header the client has its texts (edge_new).
    if (name == nullptr || client->x.texts->request_id_len == 0) [[likely]] {
        return nullptr;
    }
    *line = {{PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name)},
             {client->x.texts->request_id, client->x.texts->request_id_len}};
    return line;
}

// The id line of a proxy-made answer: the exchange's, or a new one when the
// answer comes before the head was read.
AddedField answer_request_id(EdgeProtocol *client);
