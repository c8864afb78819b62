/*
 * Fills the client's single id slot when a head is read or, failing that, when the proxy answers
 * by itself; length 0 marks it empty.
 */
#include "edge/request_ids.h"

#include <cstring>

#include "http1/request_id_field.h"
#include "table/table.h"

namespace {

PyObject *id_name(const EdgeProtocol *client) {
    return client->table != nullptr ? client->table->settings.request_ids.name : nullptr;
}

// Borrows the object's storage: the span is valid only while `bytes` lives.
ByteSpan span_of(PyObject *bytes) { return {PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)}; }

}  // namespace

void choose_request_id_on(EdgeProtocol *client, const char *data, const RequestHead &head) {
    PyObject *name = id_name(client);
    const ByteSpan own = client_request_id(data, head, span_of(name));
    if (own.data != nullptr) {
        std::memcpy(client->x.texts->request_id, own.data, static_cast<size_t>(own.len));
        client->x.texts->request_id_len = own.len;
    } else {
        make_request_id(client->x.texts->request_id);
        client->x.texts->request_id_len = kRequestIdMade;
    }
}

AddedField answer_request_id(EdgeProtocol *client) {
    // An id already chosen is kept, so the answer repeats it.
    if (id_name(client) != nullptr && client->x.texts->request_id_len == 0) {
        make_request_id(client->x.texts->request_id);
        client->x.texts->request_id_len = kRequestIdMade;
    }
    // Without a configured name these null spans are returned unchanged.
    AddedField line = {{nullptr, 0}, {nullptr, 0}};
    current_request_id(client, &line);
    return line;
}
