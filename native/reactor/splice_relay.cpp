// Kernel relays between two plain transports of one reactor: the bytes of
// a body go from one socket to the other through a pipe (splice(2)), never
// through the interpreter or a user-space buffer. The pump itself is
// Python-free (reactor_core/splice_pump.h); this file drives it from the
// readiness of both sockets and keeps the transports' contract meanwhile:
// the source delivers nothing to its protocol, the sink's protocol is
// paused (pause_writing) while its peer takes nothing and resumed once the
// pipe has drained, and a source's end or failure is left in the socket
// for the transport to meet as it would have without the relay.
#include <cerrno>
#include <new>
#include <sys/ioctl.h>

#include "loop/transport_capi.h"
#include "reactor/glue.h"
#include "reactor_core/splice_pump.h"

namespace {

// Pipes one reactor may have at once; past them bodies are copied.
constexpr std::size_t kPipeBound = 256;
// Bytes a pipe holds: a splice moves at most this much at once. The
// system default; larger pipes measured no better (bench/results/splice.md).
constexpr long long kPipeSize = 64 * 1024;
// Bytes one run gives its sink before other sockets get their turn.
constexpr long long kRunBudget = 2 * 1024 * 1024;

}  // namespace

struct SpliceRelay {
    reactor::SplicePump pump;
    SocketTransport *from;  // strong
    SocketTransport *to;    // strong, or NULL: the sink is a file (always ready)
    PyObject *owner;        // strong: the object the reports are about
    const SpliceReport *report;
    int holds;        // the attachment's, and one per run on the stack
    int ended;        // left both transports
    int paused_sink;  // this relay paused the sink's protocol
};

namespace {

void hold(SpliceRelay *relay) { ++relay->holds; }

void drop(SpliceRelay *relay) {
    if (--relay->holds > 0) {
        return;
    }
    Py_DECREF(relay->owner);
    Py_DECREF(transport_object(relay->from));
    if (relay->to != nullptr) {
        Py_DECREF(transport_object(relay->to));
    }
    delete relay;
}

bool usable(const SocketTransport *t) {
    return t->state == kOpen && t->conn_lost == 0 && !t->closing && t->source.fd >= 0;
}

// Leaves both transports (once): the pipe goes back, the source reads
// again as a transport does (its end of stream, when that came, is met by
// its next read), and the owner is told unless `quiet`.
void end(SpliceRelay *relay, SpliceEnd how, bool quiet, int error = 0) {
    if (relay->ended) {
        return;
    }
    relay->ended = 1;
    SocketTransport *from = relay->from;
    from->relay_from = nullptr;
    if (relay->to != nullptr) {
        relay->to->relay_to = nullptr;
    }
    from->reactor->pipes->give(relay->pump.pipe(), relay->pump.held() == 0);
    if (how == kSpliceSourceEnded) {
        from->read_ready = 1;
    }
    if (from->read_ready && transport_can_read(from)) {
        reactor_defer(from->reactor, &from->source, &from->deferred, transport_object(from));
    }
    if (!quiet) {
        relay->report->ended(relay->owner, how, error);
    }
    drop(relay);  // the attachment's hold
}

// Whether the source has bytes beyond the count already: nothing was asked
// for them, so its reader is to know before it takes the next request.
bool bytes_follow(const SocketTransport *t) {
    int n = 0;
    return ::ioctl(t->source.fd, FIONREAD, &n) == 0 && n > 0;
}

// A source that splice(2) does not serve (the pipe holds nothing then):
// the relay leaves it to its transport, which reads it as usual.
bool not_spliceable(const SpliceRelay *relay, int err) {
    return (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && relay->pump.held() == 0;
}

void fail_with(SocketTransport *t, int err, const char *message) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    transport_fatal(t, message);
}

// What a stop asks for when the sink is a file: it takes bytes whenever
// asked, so only the source's readiness and the budget pace the relay.
void run_to_file(SpliceRelay *relay, const reactor::PumpRun &r) {
    SocketTransport *from = relay->from;
    switch (r.stop) {
    case reactor::PumpStop::kDone: end(relay, kSpliceDone, false); return;
    case reactor::PumpStop::kSourceDry: from->read_ready = 0; return;
    case reactor::PumpStop::kSourcePaused: return;
    case reactor::PumpStop::kSinkFull:  // a file that would block: again at the next turn
    case reactor::PumpStop::kBudget:
        reactor_defer(from->reactor, &from->source, &from->deferred, transport_object(from));
        return;
    case reactor::PumpStop::kSourceEnded: end(relay, kSpliceSourceEnded, false); return;
    case reactor::PumpStop::kSourceError: {
        const bool refused = not_spliceable(relay, r.error);
        end(relay, kSpliceSourceEnded, false);
        if (!refused) {
            fail_with(from, r.error, "Fatal read error on socket transport");
        }
        return;
    }
    case reactor::PumpStop::kSinkError: end(relay, kSpliceSinkFailed, false, r.error); return;
    }
}

// One run of the pump and what its stop asks for. The caller holds the relay.
void run(SpliceRelay *relay) {
    SocketTransport *from = relay->from;
    SocketTransport *to = relay->to;
    if (to != nullptr && !usable(to)) {
        end(relay, kSpliceSinkFailed, false);
        return;
    }
    if (!usable(from)) {
        end(relay, kSpliceSourceEnded, false);
        return;
    }
    if (to != nullptr && !to->out.empty()) {
        return;  // bytes written before the relay go first; the sink's writability brings us back
    }
    const reactor::PumpRun r = relay->pump.run(!from->reading_paused, kRunBudget);
    if (r.in > 0 || r.out > 0) {
        relay->report->progress(relay->owner, r.in, r.out);
        if (relay->ended) {
            return;
        }
    }
    if (to == nullptr) {
        run_to_file(relay, r);
        return;
    }
    if (relay->paused_sink && relay->pump.held() == 0) {
        relay->paused_sink = 0;
        if (to->protocol_paused) {
            transport_resume_protocol(to);
            if (relay->ended) {
                return;
            }
        }
    }
    switch (r.stop) {
    case reactor::PumpStop::kDone:
        end(relay, bytes_follow(from) ? kSpliceDoneStray : kSpliceDone, false);
        return;
    case reactor::PumpStop::kSourceDry: from->read_ready = 0; return;
    case reactor::PumpStop::kSinkFull:
        if (!to->protocol_paused) {
            relay->paused_sink = 1;
            transport_pause_protocol(to);
        }
        return;
    case reactor::PumpStop::kSourceEnded: end(relay, kSpliceSourceEnded, false); return;
    case reactor::PumpStop::kSourcePaused: return;  // resume_reading brings us back
    case reactor::PumpStop::kBudget:
        reactor_defer(from->reactor, &from->source, &from->deferred, transport_object(from));
        return;
    case reactor::PumpStop::kSourceError: {
        const bool refused = not_spliceable(relay, r.error);
        end(relay, kSpliceSourceEnded, false);
        if (!refused) {
            fail_with(from, r.error, "Fatal read error on socket transport");
        }
        return;
    }
    case reactor::PumpStop::kSinkError:
        end(relay, kSpliceSinkFailed, false, r.error);
        fail_with(to, r.error, "Fatal write error on socket transport");
        return;
    }
}

void run_held(SpliceRelay *relay) {
    hold(relay);
    run(relay);
    drop(relay);
}

}  // namespace

namespace {

// A source the relay may read: open, plain, read by no other relay.
bool source_ok(const SocketTransport *from) {
    const Reactor *r = from->reactor;
    return r != nullptr && !r->closed && usable(from) && from->tls == nullptr &&
           from->relay_from == nullptr && !from->read_eof && from->protocol != nullptr;
}

// Attaches a relay from `from` to `to` (NULL: the file `sink`). 1, 0 when no
// pipe is to be had, -1 with an exception set.
int attach(SocketTransport *from, SocketTransport *to, int sink, long long count,
           const SpliceReport *report, PyObject *owner) {
    Reactor *r = from->reactor;
    if (r->pipes == nullptr) {
        r->pipes = new (std::nothrow) reactor::PipePool(kPipeBound, kPipeSize);
        if (r->pipes == nullptr) {
            return 0;
        }
    }
    const reactor::Pipe pipe = r->pipes->take();
    if (!pipe.valid()) {
        return 0;  // past the bound, or out of descriptors: copied instead
    }
    auto *relay = new (std::nothrow) SpliceRelay{
        reactor::SplicePump(from->source.fd, sink, pipe, count), from, to, owner, report, 1, 0, 0};
    if (relay == nullptr) {
        r->pipes->give(pipe, true);
        PyErr_NoMemory();
        return -1;
    }
    Py_INCREF(owner);
    Py_INCREF(transport_object(from));
    from->relay_from = relay;
    if (to != nullptr) {
        Py_INCREF(transport_object(to));
        to->relay_to = relay;
    }
    // The first run comes at the reactor's next turn, not inside the caller.
    reactor_defer(r, &from->source, &from->deferred, transport_object(from));
    return 1;
}

}  // namespace

int splice_relay_begin(SocketTransport *from, SocketTransport *to, long long count,
                       const SpliceReport *report, PyObject *owner) {
    if (from == to) {
        return 0;
    }
    if (!source_ok(from) || from->reactor != to->reactor || !usable(to) || to->tls != nullptr ||
        to->relay_to != nullptr || to->eof_written) {
        return 0;
    }
    return attach(from, to, to->source.fd, count, report, owner);
}

int splice_relay_to_file(SocketTransport *from, int fd, long long count, const SpliceReport *report,
                         PyObject *owner) {
    if (fd < 0 || count <= 0 || !source_ok(from)) {
        return 0;
    }
    return attach(from, nullptr, fd, count, report, owner);
}

void splice_relay_cancel(SocketTransport *from) {
    SpliceRelay *relay = from->relay_from;
    if (relay != nullptr) {
        hold(relay);
        end(relay, kSpliceSourceEnded, true);
        drop(relay);
    }
}

void splice_on_events(SocketTransport *t, std::uint32_t events) {
    if (t->relay_to != nullptr && (events & (reactor::kWritable | reactor::kHangup))) {
        run_held(t->relay_to);
    }
    if (t->relay_from != nullptr && (events & (reactor::kReadable | reactor::kHangup))) {
        run_held(t->relay_from);
    }
}

void splice_run_deferred(SocketTransport *t) {
    if (t->relay_from != nullptr) {
        run_held(t->relay_from);
    }
}

void splice_transport_gone(SocketTransport *t) {
    if (SpliceRelay *relay = t->relay_from; relay != nullptr) {
        hold(relay);
        end(relay, kSpliceSourceEnded, false);
        drop(relay);
    }
    if (SpliceRelay *relay = t->relay_to; relay != nullptr) {
        hold(relay);
        end(relay, kSpliceSinkFailed, false);
        drop(relay);
    }
}

long long splice_pending(const SocketTransport *t) {
    return t->relay_to != nullptr ? t->relay_to->pump.held() : 0;
}

void splice_free_pipes(Reactor *r) {
    delete r->pipes;
    r->pipes = nullptr;
}
