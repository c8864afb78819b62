#include "edge/send_error.h"

#include "edge/request_ids.h"
#include "http1/error_response.h"
#include "loop/clock.h"

namespace {

// How an exchange the proxy answers itself ended, by the answer.
Ending answer_ending(unsigned status, ProxyError error) {
    if (status == 408 || status == 504 ||
        (status == 503 && error == ProxyError::kConnectionTimeout)) {
        return Ending::kTimedOut;
    }
    return status == 502 ? Ending::kOriginFailed : Ending::kComplete;
}

}  // namespace

int send_error(EdgeProtocol *client, unsigned status, ProxyError error) {
    if (client->lingering) {
        return 0;  // answered already; its transport only reads until it closes
    }
    PyObject *via = client->table->settings.forwarding.via;
    if (compose_error(&client->out, status, PyBytes_AS_STRING(via), PyBytes_GET_SIZE(via), error,
                      answer_request_id(client)) < 0) {
        return -1;
    }
    const double now = now_seconds(client->table->clock);
    if (!client->x_open) {
        client_exchange_begin(client, now);  // an answer before any request byte
    }
    client->x_status = status;
    client->x_sent += client->out.len;
    return client_finish(
        client, {answer_ending(status, error), error, ClientClose::kAnswered, &client->out}, now);
}
