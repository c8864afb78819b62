// A tunnel relayed in the kernel: after the 101, each way goes from one
// socket to the other through a pipe (the reactor's splice relay). The
// relays report the bytes they move, so that the tunnel's counts, the
// client's byte count and the tunnel time-out see them as if they had been
// read; each way's end of stream or failure stays in its socket, where the
// transport meets it and the tunnel's own end rules take it from there.
#include "loop/clock.h"
#include "table/table.h"
#include "upstream/connection.h"

namespace {

UpstreamConnection *tunnel_of(PyObject *obj) { return reinterpret_cast<UpstreamConnection *>(obj); }

void note_active(UpstreamConnection *conn) {
    if (table_times(conn->table)) {
        conn->tunnel.active_at = now_seconds(conn->table->clock);
    }
}

void down_progress(PyObject *owner, long long taken, long long given) {
    UpstreamConnection *conn = tunnel_of(owner);
    conn->tunnel.bytes_down += taken;
    if (taken > 0 || given > 0) {
        note_active(conn);
    }
    if (given > 0 && conn->client.bound() && conn->client.sink.link != nullptr) {
        *conn->client.sink.sent += given;
    }
}

void up_progress(PyObject *owner, long long taken, long long given) {
    UpstreamConnection *conn = tunnel_of(owner);
    conn->tunnel.bytes_up += taken;
    if (taken > 0 || given > 0) {
        note_active(conn);
    }
}

void down_ended(PyObject *owner, int, int) { tunnel_of(owner)->spliced_down = 0; }
void up_ended(PyObject *owner, int, int) { tunnel_of(owner)->spliced_up = 0; }

const SpliceReport kDownReport = {down_progress, down_ended};
const SpliceReport kUpReport = {up_progress, up_ended};

}  // namespace

int splice_tunnel_begin(UpstreamConnection *conn) {
    const ClientPeer &client = conn->client;
    if (conn->state != kUpstreamTunnel || !client.bound() || client.sink.link == nullptr) {
        return 0;
    }
    PyObject *owner = reinterpret_cast<PyObject *>(conn);
    if (!conn->spliced_down && !conn->tunnel.eof_down) {
        const int rc = link_splice_begin(&conn->link, client.sink.link, -1, &kDownReport, owner);
        if (rc < 0) {
            return -1;
        }
        conn->spliced_down = rc;
    }
    if (!conn->spliced_up && !conn->tunnel.eof_up) {
        const int rc = link_splice_begin(client.sink.link, &conn->link, -1, &kUpReport, owner);
        if (rc < 0) {
            return -1;
        }
        conn->spliced_up = rc;
    }
    if (conn->spliced_down && conn->spliced_up) {
        table_note_tunnel_spliced(conn->table);
    }
    return 0;
}
