// A response body relayed in the kernel: the origin's socket to the
// client's through a pipe (the reactor's splice relay, reached through the
// transport link), for a body the proxy passes on unchanged. The relay
// reports the bytes it moves, so that the decoder, the client's byte count
// and the response time-out see them as if they had been read, and its
// end, which completes the response as its last byte read would have.
#include "loop/clock.h"
#include "table/table.h"
#include "upstream/connection.h"
#include "upstream/relay.h"

namespace {

UpstreamConnection *splice_connection(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

void on_progress(PyObject *owner, long long taken, long long given) {
    UpstreamConnection *conn = splice_connection(owner);
    if (taken > 0) {
        body_commit(&conn->decoder, {BodyEvent::kData, BodyError::kNone, taken, 0});
        if (table_times(conn->table)) {
            conn->active_at = now_seconds(conn->table->clock);
        }
    }
    if (given > 0 && conn->client.bound() && conn->client.sink.link != nullptr) {
        *conn->client.sink.sent += given;
    }
}

void on_ended(PyObject *owner, int how, int) {
    UpstreamConnection *conn = splice_connection(owner);
    conn->spliced_down = 0;
    const bool done = how == kSpliceDone || how == kSpliceDoneStray;
    if (!done || conn->state != kUpstreamBody || !body_done(&conn->decoder)) {
        return;  // the origin's end or a side's failure reaches us through its transport
    }
    if (how == kSpliceDoneStray) {
        // Bytes nobody asked for came behind the body, as stray bytes in
        // `in` would have: the connection is not reused.
        conn->close_after = 1;
    }
    conn->state = kUpstreamComplete;
    conn->scan_from = conn->in.pos;
    if (upstream_pump(conn) < 0) {
        PyErr_WriteUnraisable(owner);
    }
}

const SpliceReport kBodyReport = {on_progress, on_ended};

}  // namespace

int splice_body_begin(UpstreamConnection *conn) {
    const ClientPeer &client = conn->client;
    if (conn->spliced_down || conn->state != kUpstreamBody || conn->in.pos != conn->in.len ||
        !client.bound() || client.sink.link == nullptr) {
        return 0;
    }
    long long count;
    switch (conn->decoder.phase) {
    case BodyPhase::kLength: count = conn->decoder.remaining; break;
    case BodyPhase::kUntilClose: count = -1; break;
    default: return 0;  // chunked framing is checked as it passes
    }
    const int rc = link_splice_begin(&conn->link, client.sink.link, count, &kBodyReport,
                                     reinterpret_cast<PyObject *>(conn));
    if (rc < 0) {
        return -1;
    }
    conn->spliced_down = rc;
    if (rc == 1) {
        table_note_body_spliced(conn->table);
    }
    return 0;
}

void splice_body_cancel(UpstreamConnection *conn) {
    if (conn->spliced_down) {
        conn->spliced_down = 0;
        link_splice_cancel(&conn->link);
    }
    if (conn->spliced_up) {
        conn->spliced_up = 0;
        if (conn->client.bound() && conn->client.sink.link != nullptr) {
            link_splice_cancel(conn->client.sink.link);
        }
    }
}
