// The rest of a request body from the client's socket to its file in the
// kernel (the reactor's splice relay, reached through the transport link),
// so that an upload that is spooled never passes through user space on its
// way in; upstream/body_send.cpp sends the file on with sendfile.
#include "edge/body_spool.h"
#include "edge/request_reader.h"
#include "edge/send_error.h"
#include "loop/clock.h"

namespace {

EdgeProtocol *spool_client(PyObject *obj) { return reinterpret_cast<EdgeProtocol *>(obj); }

void on_progress(PyObject *owner, long long taken, long long given) {
    EdgeProtocol *client = spool_client(owner);
    if (taken > 0) {
        body_commit(&client->request.decoder, {BodyEvent::kData, BodyError::kNone, taken, 0});
        if (table_times(client->table)) {
            client->received_at = now_seconds(client->table->clock);  // the body time-out's
        }
    }
    client->claim.spool_len += given;
}

void on_ended(PyObject *owner, int how, int error) {
    EdgeProtocol *client = spool_client(owner);
    client->claim.spool_spliced = 0;
    if (client->state != kClientBody) {
        return;
    }
    if (how == kSpliceSinkFailed && error != 0) {
        // As a failed write to the file: 503, the host told.
        if (spool_failed(client, error) == Step::kError) {
            PyErr_WriteUnraisable(owner);
        }
        if (send_error(client, 503, ProxyError::kBodySpoolUnavailable) < 0) {
            PyErr_WriteUnraisable(owner);
        }
        return;
    }
    if ((how == kSpliceDone || how == kSpliceDoneStray) && edge_pump(client) < 0) {
        PyErr_WriteUnraisable(owner);  // the body is complete: the request goes on
    }
}

const SpliceReport kSpoolReport = {on_progress, on_ended};

}  // namespace

Step spool_splice_begin(EdgeProtocol *client) {
    const BodyDecoder &d = client->request.decoder;
    if (client->claim.spool_spliced || client->claim.spool_fd < 0 ||
        d.phase != BodyPhase::kLength || d.remaining <= 0 || client->in.pos != client->in.len) {
        return Step::kWait;
    }
    const int rc = link_splice_to_file(&client->link, client->claim.spool_fd, d.remaining,
                                       &kSpoolReport, reinterpret_cast<PyObject *>(client));
    if (rc < 0) {
        return Step::kError;
    }
    client->claim.spool_spliced = rc;
    if (rc == 1) {
        table_note_upload_spliced(client->table);
    }
    return Step::kWait;
}
