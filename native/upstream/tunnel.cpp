// The tunnel after a 101: the client and origin connections stay bound and
// relay bytes as they arrive, both ways, without parsing. Each side's
// receive buffer is the only buffer of the proxy's own; a transport that
// cannot take more stops the other side's reading (pause_writing), so a
// reader that stalls holds the writer back instead of filling memory.
#include "upstream/tunnel.h"

#include "loop/clock.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"

namespace {

UpstreamConnection *tunnel_connection(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

void mark_tunnel_active(UpstreamConnection *conn) {
    if (table_times(conn->table)) {
        conn->tunnel.active_at = now_seconds(conn->table->clock);
    }
}

}  // namespace

int tunnel_open(UpstreamConnection *conn) {
    const double now = now_seconds(conn->table->clock);
    UpstreamTable *table = conn->table;
    // The origin answered as asked: a completed exchange for its entry.
    record_success(table_entry(table, conn->index), now - conn->started_at);
    conn->responses++;
    conn->tunnel.since = now;
    conn->tunnel.active_at = now;
    conn->tunnel.bytes_up = 0;
    conn->tunnel.bytes_down = 0;
    conn->tunnel.eof_up = 0;
    conn->tunnel.eof_down = 0;
    table_note_tunnel_opened(table);
    if (table->settings.tunnels.max_open > 0) {
        // Counted against max_tunnels from here on, not against the pool.
        table->hooks->tunnel_leaves_pool(conn);
    }
    const ClientPeer client = conn->client;
    if (!client.bound() || client.closed()) {
        origin_finish(conn, OriginEnd::kTunnelEnd);  // the client left before its 101
        return 0;
    }
    Py_INCREF(client.obj);
    int rc = client.tunnel_begin(!conn->writing_paused);
    Py_DECREF(client.obj);
    if (rc == 0 && table->settings.exchange.splice) {
        // What the client sent before the 101 went out above; what came
        // behind the 101 goes out before the relays' first turn.
        rc = splice_tunnel_begin(conn);
    }
    return rc;
}

int origin_tunnel_send(UpstreamConnection *conn, const char *bytes, Py_ssize_t n) {
    if (n <= 0) {
        return 0;
    }
    conn->tunnel.bytes_up += n;
    mark_tunnel_active(conn);
    return link_write(&conn->link, bytes, n) < 0 ? -1 : 0;
}

Step tunnel_from_origin(UpstreamConnection *conn) {
    const Py_ssize_t n = conn->in.len - conn->in.pos;
    if (n <= 0) {
        return Step::kWait;
    }
    const ClientPeer &client = conn->client;
    const char *bytes = conn->in.data + conn->in.pos;
    conn->in.pos = conn->in.len;
    conn->tunnel.bytes_down += n;
    mark_tunnel_active(conn);
    if (client.bound() && client.send(bytes, n) < 0) {
        return Step::kError;
    }
    return Step::kWait;
}

void origin_tunnel_eof(UpstreamConnection *conn, bool from_client) {
    if (conn->state != kUpstreamTunnel) {
        return;
    }
    int *ended = from_client ? &conn->tunnel.eof_up : &conn->tunnel.eof_down;
    if (*ended) {
        return;
    }
    const ClientPeer &client = conn->client;
    const bool passed =
        from_client ? link_write_eof(&conn->link) : client.bound() && client.write_eof();
    *ended = 1;
    if (!passed || (conn->tunnel.eof_up && conn->tunnel.eof_down)) {
        origin_finish(conn, OriginEnd::kTunnelEnd);
        return;
    }
    if (from_client && conn->table->settings.tunnels.close_grace > 0.0) {
        // A client that ended its side may have walked away: the way back
        // stays open only for the grace (the sweep ends it).
        conn->tunnel.client_ended_at = now_seconds(conn->table->clock);
    }
}

// ---- the origin's callbacks that only a tunnel needs -----------------------

PyObject *upstream_pause_writing(PyObject *self, PyObject *) {
    UpstreamConnection *conn = tunnel_connection(self);
    conn->writing_paused = 1;
    if (conn->state == kUpstreamTunnel && conn->client.bound() && conn->client.set_reading(1) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *upstream_resume_writing(PyObject *self, PyObject *) {
    UpstreamConnection *conn = tunnel_connection(self);
    conn->writing_paused = 0;
    if (conn->file_body.left > 0 && conn->state != kUpstreamTunnel) {
        origin_send_body(conn);  // the rest of a request body from its file
    }
    if (conn->state == kUpstreamTunnel && conn->client.bound() && conn->client.set_reading(0) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *upstream_eof_received(PyObject *self, PyObject *) {
    UpstreamConnection *conn = tunnel_connection(self);
    if (conn->state != kUpstreamTunnel) {
        Py_RETURN_FALSE;
    }
    origin_tunnel_eof(conn, false);
    Py_RETURN_TRUE;  // the sending side stays open for the client's bytes
}
