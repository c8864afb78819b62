// What an origin connection asks of the EdgeProtocol it serves: the client
// verbs behind the ClientPeer record (table/peers.h).
#include "edge/client.h"

namespace {

EdgeProtocol *as_edge(PyObject *obj) { return reinterpret_cast<EdgeProtocol *>(obj); }
const EdgeProtocol *as_edge(const PyObject *obj) {
    return reinterpret_cast<const EdgeProtocol *>(obj);
}

int send(PyObject *c, const char *bytes, Py_ssize_t n) { return client_send(as_edge(c), bytes, n); }
void note_status(PyObject *c, unsigned status) { client_note_status(as_edge(c), status); }
void close_after(PyObject *c) { client_close_after(as_edge(c)); }
void answer_begun(PyObject *c) { client_answer_begun(as_edge(c)); }
int response_done(PyObject *c, double now) { return client_response_done(as_edge(c), now); }
void fail(PyObject *c, bool head_sent, unsigned status, ProxyError error, PyObject *report) {
    client_fail(as_edge(c), head_sent, status, error, report);
}
bool may_retry(const PyObject *c) { return client_may_retry(as_edge(c)); }
Step retry(PyObject *c) { return client_retry(as_edge(c)); }
bool closed(const PyObject *c) { return as_edge(c)->state == kClientClosed; }
int tunnel_begin(PyObject *c, bool read) { return client_tunnel_begin(as_edge(c), read); }
int set_reading(PyObject *c, int paused) { return client_set_reading(as_edge(c), paused); }
bool write_eof(PyObject *c) { return client_write_eof(as_edge(c)); }

// The tunnel's exchange, status 101, counts the bytes the client sent
// through it as its request's and ends with the tunnel.
void tunnel_end(PyObject *c, Py_ssize_t bytes_up, bool timed_out, double now) {
    EdgeProtocol *client = as_edge(c);
    client_note_tunnel_bytes(client, bytes_up);
    const Ending ending = timed_out ? Ending::kTimedOut : Ending::kComplete;
    client_finish(client, {ending, ProxyError::kNone, ClientClose::kClose}, now);
}

int body_file(const PyObject *c) { return as_edge(c)->claim.spool_fd; }
void unbind(PyObject *c) { client_unbind(as_edge(c)); }

}  // namespace

const ClientPeerOps kEdgeClientOps = {
    send,   note_status,  close_after, answer_begun, response_done, fail,      may_retry, retry,
    closed, tunnel_begin, set_reading, write_eof,    tunnel_end,    body_file, unbind,
};
