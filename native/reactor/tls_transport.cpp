// The TLS half of a SocketTransport accepted by a TLS server: the
// handshake, record reading and writing and close_notify, all driven by the
// reactor's readiness events over the session of tls/session.h. The
// protocol sees what it sees over TCP: connection_made once the handshake
// is done, plaintext through the same receive offer, the same write and
// flow-control contract. What differs, as with asyncio's SSL transport:
// write_eof() sends close_notify after what is queued and reading goes on
// (the half-close of TLS 1.3, where close_notify ends only its sender's
// direction; a TLS 1.2 peer answers with its own and closes), close() sends
// close_notify after what is queued and waits for the peer's (bounded)
// before connection_lost, the peer's close_notify is eof_received (whose
// answer cannot keep the connection open: the close follows), and a stream
// that ends without close_notify is lost with ssl.SSLEOFError.
//
// Plain HTTP on the TLS port gets a 400 in plain HTTP, then the
// connection is closed, as nginx answers it.
//
// A connection made by create_connection(ssl=...) is the client of the
// same machine: only its set-up (tls_client.h) and the end of its handshake
// differ. The handshake ends the connect: its success is connection_made
// and the connect's result, its failure (the certificate's reason kept) or
// its deadline the connect's exception.
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "reactor/glue.h"
#include "reactor/tls_client.h"
#include "tls/client_context.h"
#include "tls/session.h"

namespace {

constexpr int kReadsPerTurn = 16;  // records per turn; then other sockets get theirs
constexpr Py_ssize_t kReadSize = 256 * 1024;
constexpr double kHandshakeTimeout = 60.0;  // asyncio's default for TLS handshakes
constexpr double kShutdownTimeout = 30.0;   // asyncio's default for TLS shutdowns

constexpr char kPlainHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "content-type: text/plain\r\n"
    "content-length: 46\r\n"
    "connection: close\r\n"
    "\r\n"
    "The plain HTTP request was sent to HTTPS port\n";
static_assert(sizeof "The plain HTTP request was sent to HTTPS port\n" - 1 == 46);

enum Phase : int {
    kPhaseHandshake,   // accepted; the protocol is not made yet
    kPhaseOpen,        // records both ways
    kPhaseShutdown,    // close_notify being sent or sent; the peer's awaited
    kPhasePlainReply,  // the 400 for plain HTTP sent; reading to the end
    kPhaseDone,        // the loss is on its way
};

}  // namespace

struct TlsState {
    tls::Session session;
    PyObject *context = nullptr;  // strong: the TlsContext (a TlsClientContext for a client)
    PyObject *timer = nullptr;    // strong: the handshake or shutdown deadline's handle
    int phase = kPhaseHandshake;
    bool heard = false;             // a byte of the client arrived
    bool read_wants_write = false;  // a read waits for the socket to take bytes
    bool write_wants_read = false;  // a write waits for bytes to arrive
    bool close_notify_sent = false;
    bool client = false;  // made by create_connection(ssl=...)
    double handshake_timeout = kHandshakeTimeout;
    tls::ClientTarget target;  // a client's: the name verified, the session's key
};

namespace {

void report(SocketTransport *t, int event, const char *reason) {
    if (t->server != nullptr && t->reports != nullptr && t->reports->tls_event != nullptr) {
        t->reports->tls_event(t->server, event, reason);
    }
}

void cancel_timer(TlsState *s, const ReactorState *st) {
    PyObject *timer = s->timer;
    if (timer == nullptr) {
        return;
    }
    s->timer = nullptr;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *ret = PyObject_CallMethodNoArgs(timer, st->cancel);
    Py_XDECREF(ret);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    Py_DECREF(timer);
}

void finish(SocketTransport *t, PyObject *exc);
void client_handshake_failed(SocketTransport *t, PyObject *exc);

PyObject *deadline_fired(PyObject *self, PyObject *) {
    auto *t = reinterpret_cast<SocketTransport *>(self);
    TlsState *s = t->tls;
    if (s == nullptr) {
        Py_RETURN_NONE;
    }
    Py_CLEAR(s->timer);  // it has fired
    if (s->phase == kPhaseHandshake && s->client) {
        client_handshake_failed(t, tls_client_timeout_error(s->handshake_timeout));
        Py_RETURN_NONE;
    }
    if (s->phase == kPhaseHandshake) {
        report(t, kTlsHandshakeFailed, "handshake timed out");
    }
    if (s->phase != kPhaseOpen && s->phase != kPhaseDone) {
        finish(t, nullptr);
    }
    Py_RETURN_NONE;
}

PyMethodDef deadline_def = {"_tls_deadline", deadline_fired, METH_NOARGS, nullptr};

// Arms the one deadline of the phase (handshake or shutdown).
void arm_timer(SocketTransport *t, double delay) {
    TlsState *s = t->tls;
    cancel_timer(s, t->st);
    if (t->reactor == nullptr || t->reactor->loop == nullptr) {
        return;
    }
    PyObject *callback = PyCFunction_New(&deadline_def, transport_object(t));
    PyObject *when = PyFloat_FromDouble(delay);
    PyObject *timer = callback == nullptr || when == nullptr
                          ? nullptr
                          : PyObject_CallMethodObjArgs(t->reactor->loop, t->st->call_later, when,
                                                       callback, nullptr);
    Py_XDECREF(callback);
    Py_XDECREF(when);
    if (timer == nullptr) {
        // Without a deadline the connection still ends with its peer.
        PyErr_Clear();
        return;
    }
    s->timer = timer;
}

// The end of the connection: the deadline dropped, connection_lost due
// (with `exc`, when the protocol was made).
void finish(SocketTransport *t, PyObject *exc) {
    TlsState *s = t->tls;
    s->phase = kPhaseDone;
    cancel_timer(s, t->st);
    transport_force_close(t, exc);
}

// The exception of a failed step: OSError from errno, or ssl.SSLError.
PyObject *step_error(SocketTransport *t, tls::Step step) {
    const tls::Session &session = t->tls->session;
    if (step == tls::Step::kTruncated) {
        return PyObject_CallFunction(t->st->ssl_eof_error, "is", 8,
                                     "EOF occurred in violation of protocol");
    }
    if (session.sys_errno() != 0) {
        return PyObject_CallFunction(PyExc_OSError, "is", session.sys_errno(),
                                     session.reason().c_str());
    }
    return PyObject_CallFunction(t->st->ssl_error, "is", 1, session.reason().c_str());
}

// A read or write after the handshake failed: lost with the error, counted.
void fail_open(SocketTransport *t, tls::Step step) {
    const int err = t->tls->session.sys_errno();
    const bool dropped =
        step == tls::Step::kTruncated || err == ECONNRESET || err == EPIPE || err == ETIMEDOUT;
    report(t, dropped ? kTlsNoCloseNotify : kTlsProtocolError,
           step == tls::Step::kTruncated ? "connection ended without close_notify"
                                         : t->tls->session.reason().c_str());
    PyObject *exc = step_error(t, step);
    if (exc == nullptr) {
        PyErr_Clear();
    }
    finish(t, exc);
    Py_XDECREF(exc);
}

void start_shutdown(SocketTransport *t);
void step_shutdown(SocketTransport *t);
void flush(SocketTransport *t);

// write_eof's close_notify, once the queue is empty; the socket's sending
// side is shut after it.
void send_close_notify(SocketTransport *t) {
    TlsState *s = t->tls;
    if (!t->eof_written || s->close_notify_sent || !t->out.empty() || s->phase != kPhaseOpen) {
        return;
    }
    const tls::Step step = s->session.shutdown();
    if (step == tls::Step::kWantWrite) {
        return;  // the next writable edge tries again
    }
    s->close_notify_sent = true;
    if (step == tls::Step::kDone || step == tls::Step::kWantRead) {
        (void)::shutdown(t->source.fd, SHUT_WR);
    }
}

// ---- plain HTTP on the TLS port ----

void drain_plain(SocketTransport *t) {
    char sink[4096];
    for (;;) {
        const ssize_t n = recv(t->source.fd, sink, sizeof sink, 0);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        finish(t, nullptr);  // the client's end (or reset): done
        return;
    }
}

void answer_plain_http(SocketTransport *t) {
    TlsState *s = t->tls;
    report(t, kTlsPlainHttp, "plain HTTP request on the TLS port");
    s->phase = kPhasePlainReply;
    arm_timer(t, kShutdownTimeout);
    // What the client sent is read first: unread bytes at close would turn
    // the close into a reset that can overtake the answer.
    char sink[4096];
    while (recv(t->source.fd, sink, sizeof sink, 0) > 0) {
    }
    iovec piece{const_cast<char *>(kPlainHttpAnswer), sizeof kPlainHttpAnswer - 1};
    (void)reactor::send_pieces(t->source.fd, &piece, 1);
    (void)::shutdown(t->source.fd, SHUT_WR);
    drain_plain(t);
}

// ---- handshake ----

void handshake_done(SocketTransport *t) {
    TlsState *s = t->tls;
    cancel_timer(s, t->st);
    s->phase = kPhaseOpen;
    report(t, kTlsHandshake, nullptr);
    if (s->session.reused()) {
        report(t, kTlsResumed, nullptr);
    }
    if (s->session.ktls_send() || s->session.ktls_recv()) {
        report(t, kTlsKtls, nullptr);
    }
    if (s->client) {
        t->reports->tls_connected(t, nullptr);  // connection_made, then the connect's result
    } else {
        transport_connection_made(t);
    }
    if (s->phase != kPhaseOpen || t->state != ::kOpen) {
        return;
    }
    if (!t->out.empty()) {
        flush(t);
    }
    // Records that came with the handshake's last flight wait in the
    // session, and no further edge announces them.
    t->read_ready = 1;
    tls_run_deferred(t);
}

void step_handshake(SocketTransport *t) {
    TlsState *s = t->tls;
    if (!s->heard) {
        // A TLS record starts with its type (22 for a handshake); a request
        // line starts with a method's capital letter.
        char head[1];
        ssize_t n;
        do {
            n = recv(t->source.fd, head, sizeof head, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            finish(t, nullptr);  // gone before a byte (a port probe): nothing to count
            return;
        }
        s->heard = true;
        if (head[0] >= 'A' && head[0] <= 'Z') {
            answer_plain_http(t);
            return;
        }
    }
    const tls::Step step = s->session.handshake();
    switch (step) {
    case tls::Step::kDone: handshake_done(t); return;
    case tls::Step::kWantRead:
    case tls::Step::kWantWrite: return;
    default:
        if (s->client) {
            client_handshake_failed(t, tls_client_handshake_error(t->st, s->session, step));
            return;
        }
        report(t, kTlsHandshakeFailed,
               step == tls::Step::kFailed ? s->session.reason().c_str()
                                          : "connection ended during the handshake");
        finish(t, nullptr);
        return;
    }
}

// A client's handshake that failed or timed out: closed, and `exc` (owned;
// NULL with an exception set) is the connect's exception.
void client_handshake_failed(SocketTransport *t, PyObject *exc) {
    if (exc == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ConnectionError, "the TLS handshake failed");
    }
    if (exc == nullptr) {
        exc = PyErr_GetRaisedException();  // never NULL: NULL would read as success
    }
    finish(t, nullptr);
    t->reports->tls_connected(t, exc);
    Py_XDECREF(exc);
}

// ---- reading ----

// The peer's close_notify: eof_received (its answer does not matter: TLS
// has no half-open state), then our close_notify after what is queued.
void peer_closed(SocketTransport *t) {
    PyObject *ret = transport_eof_received(t);
    if (ret == nullptr) {
        return;
    }
    Py_DECREF(ret);
    if (t->tls->phase == kPhaseOpen && t->conn_lost == 0) {
        t->closing = 1;
        tls_close(t);
    }
}

// One record's plaintext into the protocol. True: more may follow now.
bool read_one(SocketTransport *t) {
    TlsState *s = t->tls;
    PyObject *protocol = Py_NewRef(t->protocol);
    tls::Step step;
    size_t got = 0;
    bool more = false;
    if (t->buffered) {
        PyObject *buf = nullptr;
        Py_buffer view;
        if (!transport_lend_buffer(t, protocol, &buf, &view)) {
            Py_DECREF(protocol);
            return false;
        }
        step = s->session.read(view.buf, static_cast<size_t>(view.len), &got);
        PyBuffer_Release(&view);
        Py_DECREF(buf);
        if (step == tls::Step::kDone) {
            more = transport_deliver(t, protocol, nullptr, got);
        }
    } else {
        char *area = t->reactor->scratch;
        step = s->session.read(area, static_cast<size_t>(kReadSize), &got);
        if (step == tls::Step::kDone) {
            more = transport_deliver(t, protocol, area, got);
        }
    }
    Py_DECREF(protocol);
    switch (step) {
    case tls::Step::kDone:
        if (more && s->session.drained() && !t->hangup) {
            t->read_ready = 0;  // the next arrival raises a new edge
            return false;
        }
        return more;
    case tls::Step::kWantRead: t->read_ready = 0; return false;
    case tls::Step::kWantWrite: s->read_wants_write = true; return false;
    case tls::Step::kClosed: peer_closed(t); return false;
    case tls::Step::kTruncated:
        // After our close_notify (write_eof) the peer's end of the stream
        // is its answer, with or without its own close_notify: the stream
        // it was sent is whole.
        if (s->close_notify_sent) {
            peer_closed(t);
        } else {
            fail_open(t, step);
        }
        return false;
    default: fail_open(t, step); return false;
    }
}

void do_read(SocketTransport *t) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
        if (!transport_can_read(t) || t->tls->phase != kPhaseOpen || t->tls->read_wants_write) {
            return;
        }
        if (!read_one(t)) {
            return;
        }
    }
    if (transport_can_read(t) && t->read_ready) {
        reactor_defer(t->reactor, &t->source, &t->deferred, transport_object(t));
    }
}

// ---- writing ----

// Encrypts from the queue until it is empty or the socket is full.
void flush(SocketTransport *t) {
    TlsState *s = t->tls;
    while (!t->out.empty()) {
        size_t put = 0;
        const tls::Step step = s->session.write(t->out.front(), t->out.size(), &put);
        if (step == tls::Step::kDone) {
            t->out.consume(put);
            continue;
        }
        if (step == tls::Step::kWantWrite) {
            break;
        }
        if (step == tls::Step::kWantRead) {
            s->write_wants_read = true;
            break;
        }
        t->out.clear();
        fail_open(t, step);
        return;
    }
    transport_resume_protocol_if_drained(t);
    if (t->out.empty() && t->closing && s->phase == kPhaseOpen && t->conn_lost == 0) {
        start_shutdown(t);
    } else {
        send_close_notify(t);
    }
}

// ---- shutdown ----

void start_shutdown(SocketTransport *t) {
    t->tls->phase = kPhaseShutdown;
    t->read_ready = 1;  // the peer's close_notify may be waiting already
    arm_timer(t, kShutdownTimeout);
    step_shutdown(t);
}

void step_shutdown(SocketTransport *t) {
    TlsState *s = t->tls;
    if (!s->close_notify_sent) {
        const tls::Step step = s->session.shutdown();
        if (step == tls::Step::kDone) {
            finish(t, nullptr);  // both close_notify are through
            return;
        }
        if (step == tls::Step::kWantWrite) {
            return;
        }
        if (step != tls::Step::kWantRead) {
            finish(t, nullptr);  // the peer is gone: nothing left to say
            return;
        }
        s->close_notify_sent = true;
        (void)::shutdown(t->source.fd, SHUT_WR);
    }
    // Ours is out: read up to the peer's, dropping what comes before it.
    char *area = t->reactor->scratch;
    for (int i = 0; i < kReadsPerTurn; ++i) {
        size_t got = 0;
        const tls::Step step = s->session.read(area, static_cast<size_t>(kReadSize), &got);
        if (step == tls::Step::kDone) {
            continue;
        }
        if (step == tls::Step::kWantRead || step == tls::Step::kWantWrite) {
            return;
        }
        finish(t, nullptr);  // the peer's close_notify, its end or its reset
        return;
    }
    reactor_defer(t->reactor, &t->source, &t->deferred, transport_object(t));
}

}  // namespace

int tls_attach(SocketTransport *t, PyObject *context) {
    auto *s = new (std::nothrow) TlsState();
    if (s == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    if (!s->session.attach(tls_context_get(context), t->source.fd)) {
        delete s;
        PyErr_NoMemory();
        return -1;
    }
    s->context = Py_NewRef(context);
    t->tls = s;
    arm_timer(t, kHandshakeTimeout);
    return 0;
}

int tls_prepare_client(SocketTransport *t, PyObject *context, const std::string &name,
                       const std::string &session_key, double handshake_timeout) {
    auto *s = new (std::nothrow) TlsState();
    if (s == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    s->client = true;
    s->heard = true;  // nothing to tell apart: the origin speaks TLS or fails the handshake
    s->handshake_timeout = handshake_timeout;
    s->target.name = name;
    s->target.session_key = session_key;
    s->context = Py_NewRef(context);
    t->tls = s;
    return 0;
}

void tls_start_client(SocketTransport *t) {
    TlsState *s = t->tls;
    std::string error;
    if (!s->session.attach(tls_client_context_get(s->context)->get(), t->source.fd,
                           tls::Session::Role::kClient)) {
        PyErr_NoMemory();
        client_handshake_failed(t, nullptr);
        return;
    }
    if (!tls_client_context_get(s->context)->prepare(s->session.handle(), &s->target, &error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        client_handshake_failed(t, nullptr);
        return;
    }
    arm_timer(t, s->handshake_timeout);
    step_handshake(t);  // the ClientHello goes out now
}

void tls_dispatch(SocketTransport *t, std::uint32_t events) {
    TlsState *s = t->tls;
    if (events & reactor::kHangup) {
        t->hangup = 1;
    }
    if (events & reactor::kReadable) {
        t->read_ready = 1;
    }
    switch (s->phase) {
    case kPhaseHandshake: step_handshake(t); return;
    case kPhaseShutdown: step_shutdown(t); return;
    case kPhasePlainReply: drain_plain(t); return;
    case kPhaseOpen: break;
    default: return;
    }
    if ((events & reactor::kReadable) && s->write_wants_read) {
        s->write_wants_read = false;
        flush(t);
    }
    if ((events & reactor::kWritable) && s->read_wants_write) {
        s->read_wants_write = false;
    }
    if (t->read_ready) {
        do_read(t);
    }
    if ((events & reactor::kWritable) && t->tls != nullptr && s->phase == kPhaseOpen &&
        !s->write_wants_read && t->conn_lost == 0) {
        if (!t->out.empty()) {
            flush(t);
        } else {
            send_close_notify(t);
        }
    }
}

void tls_run_deferred(SocketTransport *t) {
    TlsState *s = t->tls;
    if (s->phase == kPhaseShutdown) {
        step_shutdown(t);
    } else if (s->phase == kPhaseOpen && t->read_ready) {
        do_read(t);
    }
}

int tls_write(SocketTransport *t, const iovec *pieces, size_t count) {
    TlsState *s = t->tls;
    if (s->phase != kPhaseHandshake && s->phase != kPhaseOpen) {
        return 0;  // close_notify is sent: nothing more goes out
    }
    // Several pieces go into one record: copied behind what is queued.
    if (count > 1 || !t->out.empty() || s->phase != kPhaseOpen || s->write_wants_read) {
        for (size_t i = 0; i < count; ++i) {
            if (!t->out.append(pieces[i].iov_base, pieces[i].iov_len)) {
                PyErr_NoMemory();
                return -1;
            }
        }
        if (s->phase == kPhaseOpen && !s->write_wants_read) {
            flush(t);
        }
    } else {
        const char *data = static_cast<const char *>(pieces[0].iov_base);
        size_t left = pieces[0].iov_len;
        while (left > 0) {
            size_t put = 0;
            const tls::Step step = s->session.write(data, left, &put);
            if (step == tls::Step::kDone) {
                data += put;
                left -= put;
                continue;
            }
            if (step == tls::Step::kWantRead) {
                s->write_wants_read = true;
            } else if (step != tls::Step::kWantWrite) {
                fail_open(t, step);
                return 0;
            }
            // The same bytes are offered again from the queue.
            if (!t->out.append(data, left)) {
                PyErr_NoMemory();
                return -1;
            }
            break;
        }
    }
    if (t->tls != nullptr && t->conn_lost == 0) {
        transport_pause_protocol_if_full(t);
    }
    return 0;
}

void tls_write_eof(SocketTransport *t) {
    if (t->state == ::kOpen && t->conn_lost == 0) {
        send_close_notify(t);
    }
}

void tls_close(SocketTransport *t) {
    TlsState *s = t->tls;
    if (s->phase == kPhaseHandshake) {
        finish(t, nullptr);
    } else if (s->phase == kPhaseOpen && t->out.empty()) {
        start_shutdown(t);
    }
    // Otherwise close_notify follows the last queued byte (flush).
}

PyObject *tls_extra_info(SocketTransport *t, const char *name) {
    TlsState *s = t->tls;
    const tls::Session &session = s->session;
    if (std::strcmp(name, "sslcontext") == 0) {
        return Py_NewRef(s->context);
    }
    if (std::strcmp(name, "peercert") == 0 || std::strcmp(name, "compression") == 0 ||
        std::strcmp(name, "ssl_object") == 0) {
        // No client certificates asked for (nor the origin's decoded, for a
        // client), no compression, no ssl object.
        Py_RETURN_NONE;
    }
    if (s->phase == kPhaseHandshake) {
        return nullptr;
    }
    if (std::strcmp(name, "cipher") == 0) {
        return Py_BuildValue("(ssi)", session.cipher(), session.version(), session.cipher_bits());
    }
    if (std::strcmp(name, "ssl_version") == 0) {
        return PyUnicode_FromString(session.version());
    }
    if (std::strcmp(name, "alpn_protocol") == 0) {
        const std::string alpn = session.alpn();
        if (alpn.empty()) {
            Py_RETURN_NONE;
        }
        return PyUnicode_FromStringAndSize(alpn.data(), static_cast<Py_ssize_t>(alpn.size()));
    }
    if (std::strcmp(name, "server_hostname") == 0 && s->client) {
        return PyUnicode_FromStringAndSize(s->target.name.data(),
                                           static_cast<Py_ssize_t>(s->target.name.size()));
    }
    if (std::strcmp(name, "server_hostname") == 0) {
        const char *sni = session.server_name();
        if (sni == nullptr) {
            Py_RETURN_NONE;
        }
        return PyUnicode_FromString(sni);
    }
    if (std::strcmp(name, "session_reused") == 0) {
        return PyBool_FromLong(session.reused());
    }
    return nullptr;
}

void tls_release(SocketTransport *t) {
    TlsState *s = t->tls;
    if (s == nullptr) {
        return;
    }
    t->tls = nullptr;
    cancel_timer(s, t->st);
    Py_CLEAR(s->context);
    delete s;
}

int tls_traverse(SocketTransport *t, visitproc visit, void *arg) {
    if (t->tls != nullptr) {
        Py_VISIT(t->tls->context);
        Py_VISIT(t->tls->timer);
    }
    return 0;
}
