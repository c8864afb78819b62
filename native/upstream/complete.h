// The usual end of an origin connection's exchange, a complete response
// (origin_finish's kComplete), inline: the response loop (upstream/relay.cpp)
// ends nearly every exchange here, and without a call across files.
#pragma once
#include "loop/clock.h"
#include "select/selection.h"
#include "table/exchange_hooks.h"
#include "upstream/connection.h"

// A connection that is not reused is closed; one that still holds unsent
// request bytes is aborted, since a close would wait for an origin that may
// never read them.
inline void origin_close_link(UpstreamConnection *conn) {
    if (link_write_pending(&conn->link) > 0) {
        link_abort(&conn->link);
    } else {
        link_close(&conn->link);
    }
}

// The response is complete: the exchange is recorded, the connection
// released (or closed) and the client goes on with its next request.
inline int origin_complete(UpstreamConnection *conn) {
    const double now = now_seconds(conn->table->clock);
    record_success(table_entry(conn->table, conn->index), now - conn->started_at);
    conn->responses++;
    // One request is in flight at a time, so bytes beyond a complete response
    // answer nothing; parsed as the next response they would reach the wrong
    // client. Such a connection is not reused and its bytes are discarded.
    const int stray = conn->in.len > conn->in.pos;
    // An origin the host holds out keeps no connection after its exchange.
    // An origin that answered before the whole request body went out
    // would read the rest as its next request: not reused either.
    const int close = conn->close_after || stray || conn->file_body.left > 0 ||
                      table_entry(conn->table, conn->index)->held;
    const ClientPeer client = conn->client;
    conn->active_at = now;   // parked on the idle list below: idle from now on
    Py_XINCREF(client.obj);  // the release drops the pair's references
    conn->table->hooks->release_origin(conn, !close);
    if (close) {
        // Neither the origin's close nor its stray bytes: the hold, the proxy's doing.
        conn->closed_by_proxy = !conn->close_after && !stray;
        conn->file_body.left = 0;
        conn->in.pos = conn->in.len;
        origin_close_link(conn);
    }
    const int rc = client.bound() ? client.response_done(now) : 0;
    Py_XDECREF(client.obj);
    return rc;
}
