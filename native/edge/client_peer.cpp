// What an origin connection asks of the EdgeProtocol it serves: the client
// verbs behind the ClientPeer record (table/peers.h).
#include "edge/protocol.h"

namespace {

int edge_ops_send(PyObject *c, const char *bytes, Py_ssize_t n) {
    return client_send(as_edge(c), bytes, n);
}
void edge_ops_note_status(PyObject *c, unsigned status) { client_note_status(as_edge(c), status); }
void edge_ops_close_after(PyObject *c) { client_close_after(as_edge(c)); }
void edge_ops_answer_begun(PyObject *c) { client_answer_begun(as_edge(c)); }
int edge_ops_response_done(PyObject *c, double now) {
    return client_response_done(as_edge(c), now);
}
void edge_ops_fail(PyObject *c, bool head_sent, unsigned status, ProxyError error,
                   PyObject *report) {
    client_fail(as_edge(c), head_sent, status, error, report);
}
bool edge_ops_may_retry(const PyObject *c) { return client_may_retry(as_edge(c)); }
Step edge_ops_retry(PyObject *c) { return client_retry(as_edge(c)); }
bool edge_ops_may_move(const PyObject *c) { return client_may_move(as_edge(c)); }
Step edge_ops_move(PyObject *c, unsigned status, ProxyError error) {
    return client_next_origin(as_edge(c), status, error);
}
bool edge_ops_closed(const PyObject *c) { return as_edge(c)->state == kClientClosed; }
int edge_ops_tunnel_begin(PyObject *c, bool read) { return client_tunnel_begin(as_edge(c), read); }
int edge_ops_set_reading(PyObject *c, int paused) { return client_set_reading(as_edge(c), paused); }
bool edge_ops_write_eof(PyObject *c) { return client_write_eof(as_edge(c)); }

// The tunnel's exchange, status 101, counts the bytes the client sent
// through it as its request's and ends with the tunnel.
void edge_ops_tunnel_end(PyObject *c, Py_ssize_t bytes_up, bool timed_out, double now) {
    EdgeProtocol *client = as_edge(c);
    client_note_tunnel_bytes(client, bytes_up);
    const Ending ending = timed_out ? Ending::kTimedOut : Ending::kComplete;
    client_finish(client, {ending, ProxyError::kNone, ClientClose::kClose}, now);
}

int edge_ops_body_file(const PyObject *c) { return as_edge(c)->claim.spool_fd; }
void edge_ops_unbind(PyObject *c) { client_unbind(as_edge(c)); }
// Noted once an exchange, at its first head from the origin (an interim
// one included).
void edge_ops_note_origin_times(PyObject *c, double first_byte, double connect) {
    LogTexts &texts = as_edge(c)->x.texts->log;  // noted only when the log wants it
    if (!texts.has_first_byte) {
        texts.first_byte = first_byte;
        texts.has_first_byte = true;
        texts.connect_time = connect;
        texts.has_connect_time = true;
    }
}

}  // namespace

const ClientPeerOps kEdgeClientOps = {
    edge_ops_send,         edge_ops_note_status,   edge_ops_close_after,
    edge_ops_answer_begun, edge_ops_response_done, edge_ops_fail,
    edge_ops_may_retry,    edge_ops_retry,         edge_ops_may_move,
    edge_ops_move,         edge_ops_closed,        edge_ops_tunnel_begin,
    edge_ops_set_reading,  edge_ops_write_eof,     edge_ops_tunnel_end,
    edge_ops_body_file,    edge_ops_unbind,        edge_ops_note_origin_times,
};
