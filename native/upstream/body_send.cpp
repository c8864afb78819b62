// A request body from the client's unlinked file (edge/body_spool.h) to the
// origin, after the head: straight from the file with sendfile on the
// reactor's transports, in pieces read from the file elsewhere (and where
// the socket is full); the transport's flow control paces both, so what
// waits in memory is a piece or two, not the body.
#include <cerrno>

#include "core/temp_file.h"
#include "upstream/connection.h"

namespace {

// Bytes asked of sendfile at once, and read from the file for a write. A
// piece is the transports' usual high-water mark (64 KiB), so a socket that
// takes nothing pauses the writing within two pieces.
constexpr Py_ssize_t kSendFileStep = 1 << 20;
constexpr Py_ssize_t kPiece = 64 * 1024;

// One piece read from the file and written. 0, or -1 with an exception set.
int write_piece(UpstreamConnection *u, int fd) {
    const Py_ssize_t n = u->file_body.left < kPiece ? u->file_body.left : kPiece;
    PyObject *piece = PyBytes_FromStringAndSize(nullptr, n);
    if (piece == nullptr) {
        return -1;
    }
    const long got = temp_file_read(fd, static_cast<off_t>(u->file_body.sent),
                                    PyBytes_AS_STRING(piece), static_cast<std::size_t>(n));
    if (got != n) {
        Py_DECREF(piece);
        errno = got < 0 ? static_cast<int>(-got) : EIO;  // short: the file lost bytes
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    const int rc = link_write_object(&u->link, piece);
    Py_DECREF(piece);
    if (rc < 0) {
        return -1;
    }
    u->file_body.sent += n;
    u->file_body.left -= n;
    return 0;
}

int send_some(UpstreamConnection *u) {
    while (u->file_body.left > 0 && !u->writing_paused) {
        const int fd = u->client.bound() ? u->client.body_file() : -1;
        if (fd < 0) {
            return 0;  // the exchange ended; the connection is not reused (file_body.left)
        }
        const long long step =
            u->file_body.left < kSendFileStep ? u->file_body.left : kSendFileStep;
        const long long sent = link_send_file(&u->link, fd, u->file_body.sent, step);
        if (sent < 0) {
            return -1;
        }
        if (sent > 0) {
            u->file_body.sent += static_cast<Py_ssize_t>(sent);
            u->file_body.left -= static_cast<Py_ssize_t>(sent);
            continue;
        }
        // Writes to a transport that is closing are dropped with a warning
        // each: the body stops there (connection_lost follows).
        if (!u->link.native && link_is_closing(&u->link)) {
            return 0;
        }
        if (write_piece(u, fd) < 0) {
            return -1;
        }
    }
    if (u->file_body.left == 0 && u->table != nullptr) {
        u->table->body_state.spool_failing = 0;  // a file was written and read whole
    }
    return 0;
}

}  // namespace

void origin_send_body(UpstreamConnection *u) {
    PyObject *self = reinterpret_cast<PyObject *>(u);
    Py_INCREF(self);  // writes run interpreter code
    if (send_some(u) < 0) {
        PyErr_WriteUnraisable(self);
        link_abort(&u->link);
    }
    Py_DECREF(self);
}
