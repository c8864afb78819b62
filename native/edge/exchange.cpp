// The exchange record of a client: opened when a request head begins, noted
// with the table once when it ends, whichever way, and the connection then
// kept or closed as the ending asks (client_finish).
#include <algorithm>
#include <cstring>

#include "edge/body_budget.h"
#include "edge/body_spool.h"
#include "edge/linger.h"
#include "edge/protocol.h"

void client_exchange_begin(EdgeProtocol *client, double now) {
    client->x.open = 1;
    client->x.began = now;
    client->x.status = 0;
    client->x.sent = 0;
    client->x.received = 0;
    client->x.origin = -1;
    client->x.method_len = 0;
    client->x.target_len = 0;
    client->request.route_index = -1;
    client->request.is_head = 0;  // until this exchange's head says so (an answer reads it)
    client->x.client_len = 0;
    if (client->x.texts != nullptr) [[unlikely]] {
        client->x.texts->request_id_len = 0;
    }
}

namespace {

// Request body bytes taken so far: a length body's length less what is still
// to come; a chunked body's accepted chunk sizes less what is still to come
// of the current chunk.
Py_ssize_t received_so_far(const EdgeProtocol *client) {
    if (client->state != kClientBody) {
        return client->x.received;
    }
    const BodyDecoder &d = client->request.decoder;
    if (d.framing == BodyFraming::kLength) {
        return std::max<Py_ssize_t>(client->x.received - d.remaining, 0);
    }
    return d.data_total - (d.phase == BodyPhase::kChunkData ? d.remaining : 0);
}

// The exchange is noted with the table once; no-op when none is open.
void note_exchange(EdgeProtocol *client, Ending ending, ProxyError error, bool answered,
                   double now) {
    if (!client->x.open || client->table == nullptr) {
        return;
    }
    client->x.open = 0;
    const ExchangeNote note = {
        client->x.began,
        now,
        client->x.sent,
        received_so_far(client),
        client->x.origin,
        client->x.status,
        ending,
        answered,
        client->request.http10 != 0,
        client->h2_stream != 0,
        error,
        client->x.client_len > 0 ? client->x.client : client->client_addr,
        client->x.client_len > 0 ? client->x.client_len : client->client_addr_len,
        client->x.request,
        client->x.method_len,
        client->x.target_len,
        client->request.route_index,
        client->x.texts != nullptr ? &client->x.texts->log : nullptr,
        client->x.texts != nullptr ? client->x.texts->request_id : nullptr,
        client->x.texts != nullptr ? client->x.texts->request_id_len : 0,
    };
    table_note_exchange(client->table, note);
}

// transport.abort() of a link already closing, best effort.
void abort_closing(TransportLink *link) {
    if (link->transport == nullptr) {
        return;
    }
    PyObject *ret = PyObject_CallMethod(link->transport, "abort", nullptr);
    if (ret == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ret);
    }
}

// The bound origin connection goes with its client: closed and replaced by
// its pool, no failure for the origin.
void drop_origin(EdgeProtocol *client) {
    const OriginPeer origin = client->origin;
    if (origin.bound()) {
        Py_INCREF(origin.obj);
        origin.client_lost();  // unbinds the pair
        Py_DECREF(origin.obj);
    }
}

// connection_lost: nothing more is read, waited for or held. The bound
// origin connection is dropped: what is left of the response has nobody to
// go to, and one whose reading was held back for this client would
// otherwise wait for ever. The host's pool replaces it (on_lost).
void forget(EdgeProtocol *client) {
    linger_cancel(client);
    client_leave_queue(client);
    budget_release(client);
    client->upstream_index = -1;
    if (client->origin.bound()) {
        if (client->table != nullptr) {
            table_note_client_lost_while_bound(client->table);
        }
        drop_origin(client);
    }
}

// How the connection goes on after the note: everything but kOpen, kept out
// of client_finish so that a response done on a persisting connection pays
// for the note alone.
int close_after_note(EdgeProtocol *client, const ClientFinish &how) {
    switch (how.close) {
    case ClientClose::kQuiet: link_close(&client->link); return 0;
    case ClientClose::kLost:
        client->state = kClientClosed;
        forget(client);
        return 0;
    default: break;
    }
    const int was = client->state;
    client->state = kClientClosed;
    if (how.answer != nullptr && link_write(&client->link, how.answer->data, how.answer->len) < 0) {
        return -1;
    }
    budget_release(client);
    switch (how.close) {
    case ClientClose::kAnswered:
        // An HTTP/2 stream needs no lingering: its close is an RST_STREAM
        // that follows the answer (h2/stream.cpp), not a TCP reset.
        if (!client->h2_stream && linger_wanted(client, was)) {
            return linger_begin(client);
        }
        link_close(&client->link);
        return 0;
    case ClientClose::kReset:
        // A clean end of stream could pass for the end of the body (always so
        // for a body that ends with the close), so the connection is reset.
        if (!client->link.closed && client->link.transport != nullptr) {
            table_note_response_aborted(client->table);
        }
        link_abort(&client->link);
        return 0;
    case ClientClose::kCutOff:
        // The origin connection is dropped; the transport is aborted, since
        // a close would wait for the unsent bytes.
        client_leave_queue(client);
        drop_origin(client);
        if (!client->link.closed) {
            link_abort(&client->link);
        } else {
            abort_closing(&client->link);
        }
        return 0;
    default: link_close(&client->link); return 0;
    }
}

}  // namespace

int client_finish(EdgeProtocol *client, const ClientFinish &how, double now) {
    if (how.ending) {
        note_exchange(client, *how.ending, how.error, how.answer != nullptr, now);
        if (client->claim.spool_fd >= 0) {
            spool_close(client);  // whichever way it ended, the body's file goes
        }
    }
    if (how.close == ClientClose::kOpen) {
        return 0;
    }
    return close_after_note(client, how);
}
