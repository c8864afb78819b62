// What a client asks of the origin connection bound to it: the origin verbs
// behind the OriginPeer record (table/peers.h).
#include "upstream/connection.h"

namespace {

UpstreamConnection *as_upstream(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

int origin_ops_set_reading(PyObject *u, int paused) {
    return origin_set_reading(as_upstream(u), paused);
}
int origin_ops_tunnel_send(PyObject *u, const char *bytes, Py_ssize_t n) {
    return origin_tunnel_send(as_upstream(u), bytes, n);
}
void origin_ops_tunnel_eof(PyObject *u) { origin_tunnel_eof(as_upstream(u), true); }
void origin_ops_client_lost(PyObject *u) { origin_finish(as_upstream(u), OriginEnd::kClientLost); }
void origin_ops_tunnel_end(PyObject *u) { origin_finish(as_upstream(u), OriginEnd::kTunnelEnd); }

}  // namespace

const OriginPeerOps kUpstreamOriginOps = {origin_ops_set_reading, origin_ops_tunnel_send,
                                          origin_ops_tunnel_eof, origin_ops_client_lost,
                                          origin_ops_tunnel_end};
