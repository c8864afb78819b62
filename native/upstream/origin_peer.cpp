// What a client asks of the origin connection bound to it: the origin verbs
// behind the OriginPeer record (table/peers.h).
#include "upstream/connection.h"

namespace {

UpstreamConnection *peer_connection(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

int origin_ops_set_reading(PyObject *u, int paused) {
    return origin_set_reading(peer_connection(u), paused);
}
int origin_ops_tunnel_send(PyObject *u, const char *bytes, Py_ssize_t n) {
    return origin_tunnel_send(peer_connection(u), bytes, n);
}
void origin_ops_tunnel_eof(PyObject *u) { origin_tunnel_eof(peer_connection(u), true); }
void origin_ops_client_lost(PyObject *u) {
    origin_finish(peer_connection(u), OriginEnd::kClientLost);
}
void origin_ops_tunnel_end(PyObject *u) {
    origin_finish(peer_connection(u), OriginEnd::kTunnelEnd);
}

}  // namespace

const OriginPeerOps kUpstreamOriginOps = {origin_ops_set_reading, origin_ops_tunnel_send,
                                          origin_ops_tunnel_eof, origin_ops_client_lost,
                                          origin_ops_tunnel_end};
