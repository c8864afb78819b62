#include "edge/send_error.h"

#include "edge/error_response.h"
#include "edge/linger.h"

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
    if (client->table->linger > 0.0) {
        return linger_begin(client);
    }
    link_close(&client->link);
    return 0;
}
