// Spooling request bodies to an unlinked file: when a body goes there, the
// writes, and what a file that cannot be written tells the host.
#include "edge/body_spool.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/temp_file.h"

namespace {

// The host hears of the first failure of a run; a file written whole ends it.
void note_failure(UpstreamTable *t, int err) {
    table_note_body_spool_failure(t);
    if (t->body_state.spool_failing) {
        return;
    }
    t->body_state.spool_failing = 1;
    if (t->settings.bodies.on_spool_error == nullptr ||
        t->settings.bodies.on_spool_error == Py_None) {
        return;
    }
    PyObject *callback = Py_NewRef(t->settings.bodies.on_spool_error);
    PyObject *ret = PyObject_CallFunction(callback, "i", err);
    if (ret == nullptr) {
        PyErr_WriteUnraisable(callback);
    }
    Py_XDECREF(ret);
    Py_DECREF(callback);
}

}  // namespace

Step spool_failed(EdgeProtocol *client, int err) {
    spool_close(client);
    if (!temp_file_refused(err)) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        return Step::kError;
    }
    note_failure(client->table, err);
    return Step::kStop;
}

namespace {

Step write(EdgeProtocol *client, const char *bytes, Py_ssize_t n) {
    const int rc = temp_file_write(client->claim.spool_fd, bytes, static_cast<std::size_t>(n));
    if (rc < 0) {
        return spool_failed(client, -rc);
    }
    client->claim.spool_len += n;
    return Step::kGo;
}

// Opens the file; bytes the body already holds in `sink` beyond `kept`
// (its head) move there first.
Step begin(EdgeProtocol *client, ByteBuffer *sink, Py_ssize_t kept) {
    UpstreamTable *t = client->table;
    const int fd = temp_file_open(PyBytes_AS_STRING(t->settings.bodies.temp_dir));
    if (fd < 0) {
        return spool_failed(client, -fd);
    }
    client->claim.spool_fd = fd;
    client->claim.spool_len = 0;
    table_note_body_spooled(t);
    if (sink->len > kept) {
        const Step s = write(client, sink->data + kept, sink->len - kept);
        if (s != Step::kGo) {
            return s;
        }
        sink->len = kept;
    }
    return Step::kGo;
}

}  // namespace

Step spool_append(EdgeProtocol *client, ByteBuffer *sink, const char *bytes, Py_ssize_t n) {
    if (client->claim.spool_fd >= 0) {
        return write(client, bytes, n);
    }
    UpstreamTable *t = client->table;
    if (spool_allowed(client)) {
        // A length body's size is known from its head (x.received); a
        // chunked body spills once its data would pass the threshold.
        const bool length = client->request.decoder.framing == BodyFraming::kLength;
        const Py_ssize_t kept =
            length ? sink->len - (client->x.received - client->request.decoder.remaining)
                   : client->request.head_end + 4;
        const Py_ssize_t total = length ? client->x.received : sink->len - kept + n;
        if (total > t->settings.bodies.buffer) {
            const Step s = begin(client, sink, kept);
            return s == Step::kGo ? write(client, bytes, n) : s;
        }
    }
    return buffer_append(sink, bytes, n) < 0 ? Step::kError : Step::kGo;
}

void spool_close(EdgeProtocol *client) {
    if (client->claim.spool_spliced) {
        client->claim.spool_spliced = 0;
        link_splice_cancel(&client->link);
    }
    if (client->claim.spool_fd < 0) {
        return;
    }
    ::close(client->claim.spool_fd);
    client->claim.spool_fd = -1;
    client->claim.spool_len = 0;
}
