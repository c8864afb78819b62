#include "edge/send_error.h"

#include "edge/error_response.h"

int send_error(EdgeProtocol *client, unsigned status, const char *token) {
    if (client->lingering) {
        return 0;  // answered already; its transport only reads until it closes
    }
    PyObject *via = client->table->via;
    if (compose_error(&client->out, status, PyBytes_AS_STRING(via), PyBytes_GET_SIZE(via),
                      token) < 0) {
        return -1;
    }
    client->state = kClientClosed;
    if (link_write(&client->link, client->out.data, client->out.len) < 0) {
        return -1;
    }
    return client_close(client, ClientClose::kAnswered);
}
