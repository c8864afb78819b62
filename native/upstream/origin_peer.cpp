// What a client asks of the origin connection bound to it: the origin verbs
// behind the OriginPeer record (table/peers.h).
#include "upstream/connection.h"

namespace {

UpstreamConnection *as_upstream(PyObject *obj) {
    return reinterpret_cast<UpstreamConnection *>(obj);
}

int set_reading(PyObject *u, int paused) { return origin_set_reading(as_upstream(u), paused); }
int tunnel_send(PyObject *u, const char *bytes, Py_ssize_t n) {
    return origin_tunnel_send(as_upstream(u), bytes, n);
}
void tunnel_eof(PyObject *u) { origin_tunnel_eof(as_upstream(u), true); }
void client_lost(PyObject *u) { origin_finish(as_upstream(u), OriginEnd::kClientLost); }
void tunnel_end(PyObject *u) { origin_finish(as_upstream(u), OriginEnd::kTunnelEnd); }

}  // namespace

const OriginPeerOps kUpstreamOriginOps = {set_reading, tunnel_send, tunnel_eof, client_lost,
                                          tunnel_end};
