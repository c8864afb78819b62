// The two sides of a bound pair, as each sees the other: ClientPeer, what an
// origin connection asks of the client it serves, and OriginPeer, what a
// client asks of its bound origin connection. Each is a table of functions
// and the object they act on. The binding (exchange/) fills both when it
// pairs a client with a connection and clears them when it lets the pair go,
// so neither owner names the other's record: an origin connection serves
// any kind of client through the same ClientPeer.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/step.h"
#include "http1/proxy_error.h"
#include "loop/transport_link.h"

struct Route;

// What the client's kind does for the origin connection serving it. Each
// function takes the client object; the meaning of each is that of the
// client verb of the same name (edge/protocol.h for EdgeProtocol).
struct ClientPeerOps {
    // Response bytes. 0, or -1 with the transport's error set.
    int (*send)(PyObject *client, const char *bytes, Py_ssize_t n);
    // The final status of the response relayed.
    void (*note_status)(PyObject *client, unsigned status);
    // The response will close the client's connection.
    void (*close_after)(PyObject *client);
    // A head of the answer is relayed: the copy kept for sending the request
    // again goes.
    void (*answer_begun)(PyObject *client);
    // The response is complete and the origin connection released. 0, or -1
    // with an exception set.
    int (*response_done)(PyObject *client, double now);
    // The origin side failed: an error answer before the head, a cut-off after.
    void (*fail)(PyObject *client, bool head_sent, unsigned status, ProxyError error,
                 PyObject *report);
    // Whether the request may be dispatched once more, and doing so.
    bool (*may_retry)(const PyObject *client);
    Step (*retry)(PyObject *client);
    // Whether the request may go to another origin, and sending it there
    // once the pair is let go (else answering it `status` with `error`).
    bool (*may_move)(const PyObject *client);
    Step (*move)(PyObject *client, unsigned status, ProxyError error);
    // Whether the client is closed or closing (no tunnel can begin).
    bool (*closed)(const PyObject *client);
    // The 101 went out: the client is a tunnel end. 0, or -1 with an exception set.
    int (*tunnel_begin)(PyObject *client, bool read);
    // The tunnel's flow control. 0, or -1 with an exception set.
    int (*set_reading)(PyObject *client, int paused);
    // The origin's end of stream passed on; false when it cannot half-close.
    bool (*write_eof)(PyObject *client);
    // The tunnel ended at `now` (timed out or not), `bytes_up` sent through it
    // by the client: the client's exchange ends and its connection closes.
    void (*tunnel_end)(PyObject *client, Py_ssize_t bytes_up, bool timed_out, double now);
    // The file descriptor of the request body's file; -1 once there is none.
    int (*body_file)(const PyObject *client);
    // The client lets go of its origin connection (the binding unbinds).
    void (*unbind)(PyObject *client);
    // The origin's first response byte came `first_byte` seconds after the
    // dispatch, over a connection whose connect took `connect` seconds (0 for
    // one already used): the access log's first_byte and connect_time only.
    void (*note_origin_times)(PyObject *client, double first_byte, double connect);
};

// Where a client's response bytes go when they reach its transport as they
// are: the transport, and the client's count of bytes sent.
struct ByteSink {
    TransportLink *link;
    Py_ssize_t *sent;
};

// Writes response bytes to a sink. 0, or -1 with the transport's error set.
inline int sink_write(const ByteSink &sink, const char *bytes, Py_ssize_t n) {
    *sink.sent += n;
    return link_write(sink.link, bytes, n) < 0 ? -1 : 0;
}

// The client an origin connection serves; empty while it serves none.
struct ClientPeer {
    const ClientPeerOps *ops = nullptr;
    PyObject *obj = nullptr;  // strong while bound
    // A client whose response goes to its transport unchanged gives its
    // sink, so that the relay writes each span without a call through `ops`
    // (the one call per span of a body); without one (link null), every
    // byte goes through ops->send.
    ByteSink sink = {nullptr, nullptr};

    bool bound() const { return obj != nullptr; }
    int send(const char *bytes, Py_ssize_t n) const {
        return sink.link != nullptr ? sink_write(sink, bytes, n) : ops->send(obj, bytes, n);
    }
    void note_status(unsigned status) const { ops->note_status(obj, status); }
    void close_after() const { ops->close_after(obj); }
    void answer_begun() const { ops->answer_begun(obj); }
    int response_done(double now) const { return ops->response_done(obj, now); }
    void fail(bool head_sent, unsigned status, ProxyError error, PyObject *report) const {
        ops->fail(obj, head_sent, status, error, report);
    }
    bool may_retry() const { return ops->may_retry(obj); }
    Step retry() const { return ops->retry(obj); }
    bool may_move() const { return ops->may_move(obj); }
    Step move(unsigned status, ProxyError error) const { return ops->move(obj, status, error); }
    bool closed() const { return ops->closed(obj); }
    int tunnel_begin(bool read) const { return ops->tunnel_begin(obj, read); }
    int set_reading(int paused) const { return ops->set_reading(obj, paused); }
    bool write_eof() const { return ops->write_eof(obj); }
    void tunnel_end(Py_ssize_t bytes_up, bool timed_out, double now) const {
        ops->tunnel_end(obj, bytes_up, timed_out, now);
    }
    int body_file() const { return ops->body_file(obj); }
    void note_origin_times(double first_byte, double connect) const {
        ops->note_origin_times(obj, first_byte, connect);
    }
};

// What an origin connection does for the client bound to it. Each function
// takes the connection object.
struct OriginPeerOps {
    // Pauses (1) or resumes (0) reading for the client's write flow control.
    // 0, or -1 with an exception set.
    int (*set_reading)(PyObject *origin, int paused);
    // Bytes the client sent into a tunnel. 0, or -1 with the transport's error set.
    int (*tunnel_send)(PyObject *origin, const char *bytes, Py_ssize_t n);
    // The client's end of stream in a tunnel.
    void (*tunnel_eof)(PyObject *origin);
    // The client went away or was cut off: the connection goes with it.
    void (*client_lost)(PyObject *origin);
    // The client's side of a tunnel is gone: the tunnel ends.
    void (*tunnel_end)(PyObject *origin);
};

// The origin connection a client is bound to; empty while it has none.
struct OriginPeer {
    const OriginPeerOps *ops = nullptr;
    PyObject *obj = nullptr;  // strong while bound

    bool bound() const { return obj != nullptr; }
    int set_reading(int paused) const { return ops->set_reading(obj, paused); }
    int tunnel_send(const char *bytes, Py_ssize_t n) const {
        return ops->tunnel_send(obj, bytes, n);
    }
    void tunnel_eof() const { ops->tunnel_eof(obj); }
    void client_lost() const { ops->client_lost(obj); }
    void tunnel_end() const { ops->tunnel_end(obj); }
};

// The traits of a bound request that its response depends on; the origin
// connection keeps them for the exchange (UpstreamConnection.request), also
// after its client has left.
struct BoundTraits {
    int is_head;                  // HEAD: the response is read as bodiless
    int http10;                   // an HTTP/1.0 client
    int close;                    // the client's connection closes after the response
    int upgrade;                  // a tunnelled upgrade asked for
    std::uint32_t upgrade_offer;  // its listed protocols (table upgrade_protocols), else 0
    const Route *route;           // its response fields to drop; null without routes.
                                  // Lives as long as the table
    const char *request_id;       // its id (table request_id_header), in the client:
    Py_ssize_t request_id_len;    // read only while it is bound; 0 = none
};

// The bound request as the origin connection needs it: its bytes, the
// traits its response depends on and the body file that follows it. The
// binding fills it from the client when it hands the request over.
struct BoundRequest {
    const char *bytes;  // the rewritten head (and body, unless in a file)
    Py_ssize_t len;
    BoundTraits traits;
    bool write_blocked;        // the client cannot take more now: reading starts paused
    Py_ssize_t body_file_len;  // body bytes in the client's file after the head; 0 = none
};
