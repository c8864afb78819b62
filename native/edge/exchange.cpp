// The exchange record of a client: opened when a request head begins, noted
// with the table once when it ends, whichever way.
#include <algorithm>
#include <cstring>

#include "edge/body_spool.h"
#include "edge/client.h"

void client_exchange_begin(EdgeProtocol *client, double now) {
    client->x_open = 1;
    client->x_began = now;
    client->x_status = 0;
    client->x_sent = 0;
    client->x_received = 0;
    client->x_origin = -1;
    client->x_method_len = 0;
    client->x_target_len = 0;
    client->route_index = -1;
}

namespace {

// Request body bytes taken so far: a length body's length less what is still
// to come; a chunked body's accepted chunk sizes less what is still to come
// of the current chunk.
Py_ssize_t received_so_far(const EdgeProtocol *client) {
    if (client->state != kClientBody) {
        return client->x_received;
    }
    const BodyDecoder &d = client->decoder;
    if (d.framing == BodyFraming::kLength) {
        return std::max<Py_ssize_t>(client->x_received - d.remaining, 0);
    }
    return d.data_total - (d.phase == BodyPhase::kChunkData ? d.remaining : 0);
}

}  // namespace

void client_exchange_end(EdgeProtocol *client, Ending ending, ProxyError error, bool answered,
                         double now) {
    if (!client->x_open || client->table == nullptr) {
        spool_close(client);  // whichever way it ended, the body's file goes
        return;
    }
    client->x_open = 0;
    const ExchangeNote note = {
        client->x_began,
        now,
        client->x_sent,
        received_so_far(client),
        client->x_origin,
        client->x_status,
        ending,
        answered,
        client->http10 != 0,
        error,
        client->client_addr,
        client->client_addr_len,
        client->x_request,
        client->x_method_len,
        client->x_target_len,
        client->route_index,
    };
    table_note_exchange(client->table, note);
    spool_close(client);
}

void client_tunnel_end(EdgeProtocol *client, Py_ssize_t bytes_up, bool timed_out, double now) {
    // The tunnel's bytes to the client went through client_send and are in
    // x_sent already (after the 101 head); its bytes from the client are the
    // request's.
    client->x_received = bytes_up;
    client_exchange_end(client, timed_out ? Ending::kTimedOut : Ending::kComplete,
                        ProxyError::kNone, false, now);
}
