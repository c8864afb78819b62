#include "table/settings.h"

#include <cmath>

#include "http/framing.h"
#include "http/syntax.h"
#include "table/table_args.h"
#include "table/upgrades.h"

namespace {

// A time-out argument: None (off, stored as 0.0) or a positive, finite
// number of seconds. 0, or -1 with an exception set.
int parse_timeout(PyObject *value, double *seconds) {
    *seconds = 0.0;
    if (value == Py_None) {
        return 0;
    }
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    if (!(d > 0.0) || !std::isfinite(d)) {
        PyErr_SetString(PyExc_ValueError, "time-outs must be positive numbers of seconds, or None");
        return -1;
    }
    *seconds = d;
    return 0;
}

// A setting that is off with None, else a positive int (no bool); the
// messages name it. 0 with *count set (0 = off), or -1 with an exception set.
int parse_count(PyObject *value, const char *name, Py_ssize_t *count) {
    if (value == Py_None) {
        *count = 0;
        return 0;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", name);
        return -1;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be positive, or None", name);
        return -1;
    }
    *count = n;
    return 0;
}

// A size in bytes: None (off, 0) or anything with __index__ above 0.
// 0 with *bytes set, or -1 with an exception set.
int parse_bytes(PyObject *value, const char *name, Py_ssize_t *bytes) {
    *bytes = 0;
    if (value == Py_None) {
        return 0;
    }
    const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive number of bytes, or None", name);
        return -1;
    }
    *bytes = n;
    return 0;
}

// The forwarding identity and the origin authorities are written into every
// forwarded head: a control byte (CR and LF above all) would let them add
// lines of their own.
int check_identity_byte(PyObject *text, bool space_ok, const char *name) {
    if (const char *what = settings_forbidden_byte(text, space_ok)) {
        PyErr_Format(PyExc_ValueError, "%s holds %s", name, what);
        return -1;
    }
    return 0;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 section 3.1)
bool is_uri_scheme(PyObject *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
    const Py_ssize_t n = PyBytes_GET_SIZE(text);
    auto alpha = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (n == 0 || !alpha(p[0])) {
        return false;
    }
    for (Py_ssize_t i = 1; i < n; i++) {
        const unsigned char c = p[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// The directory for body files: body_temp_dir as a file-system path, or the
// system's temporary directory (tempfile.gettempdir()) for None. Not checked
// further: it may come and go, and a body that finds it unusable gets 503.
// A new bytes reference, or null with an exception set.
PyObject *temp_dir_path(PyObject *dir) {
    PyObject *path = nullptr;
    if (dir == Py_None) {
        PyObject *tempfile = PyImport_ImportModule("tempfile");
        if (tempfile == nullptr) {
            return nullptr;
        }
        dir = PyObject_CallMethod(tempfile, "gettempdir", nullptr);
        Py_DECREF(tempfile);
        if (dir == nullptr) {
            return nullptr;
        }
        const int ok = PyUnicode_FSConverter(dir, &path);
        Py_DECREF(dir);
        if (!ok) {
            return nullptr;
        }
    } else if (!PyUnicode_FSConverter(dir, &path)) {
        return nullptr;
    }
    if (!PyBytes_Check(path) || PyBytes_GET_SIZE(path) == 0) {
        Py_DECREF(path);
        PyErr_SetString(PyExc_ValueError, "body_temp_dir must be a non-empty path");
        return nullptr;
    }
    return path;
}

// A time-out that the sweep watches needs the loop that runs the sweep.
int need_loop(const TableArgs &a, double seconds, const char *message) {
    if (seconds > 0.0 && a.loop == Py_None) {
        PyErr_SetString(PyExc_ValueError, message);
        return -1;
    }
    return 0;
}

}  // namespace

const char *settings_forbidden_byte(PyObject *text, bool space_ok) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
    const Py_ssize_t n = PyBytes_GET_SIZE(text);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (p[i] < 0x20 || p[i] == 0x7f) {
            return "a control byte";
        }
        if (p[i] == ' ' && !space_ok) {
            return "a space";
        }
        if (p[i] > 0x7f) {
            return "a non-ASCII byte";
        }
    }
    return nullptr;
}

// response_chunk_limit: absent (the default limit), None (no limit) or a
// positive int; waiting_memory: None (off) or a positive number of bytes;
// then max_waiting and queue_timeout, both positive.
int settings_parse_limits(TableSettings *s, const TableArgs &a) {
    LimitSettings &l = s->limits;
    l.response_chunk_limit = kMaxChunks;
    if (a.keyword[kResponseChunkLimit] != nullptr &&
        parse_count(a.keyword[kResponseChunkLimit], "response_chunk_limit",
                    &l.response_chunk_limit) < 0) {
        return -1;
    }
    if (parse_bytes(a.get(kWaitingMemory), "waiting_memory", &l.waiting_memory) < 0) {
        return -1;
    }
    if (a.max_waiting < 1 || a.queue_timeout <= 0.0) {
        PyErr_SetString(PyExc_ValueError, "max_waiting and queue_timeout must be positive");
        return -1;
    }
    l.max_body = a.max_body;
    l.max_waiting = a.max_waiting;
    l.queue_timeout = a.queue_timeout;
    return 0;
}

// `via` may hold the space between protocol and name; `scheme` must be a URI
// scheme.
int settings_parse_forwarding(TableSettings *s, const TableArgs &a) {
    if (check_identity_byte(a.via, true, "via") < 0 ||
        check_identity_byte(a.scheme, false, "scheme") < 0) {
        return -1;
    }
    if (!is_uri_scheme(a.scheme)) {
        PyErr_SetString(PyExc_ValueError,
                        "scheme must be a URI scheme: a letter, then letters, digits, +, - or .");
        return -1;
    }
    s->forwarding.via = Py_NewRef(a.via);
    s->forwarding.scheme = Py_NewRef(a.scheme);
    return 0;
}

// Every time-out is checked, then the loop they need.
int settings_parse_timeouts(TableSettings *s, const TableArgs &a) {
    TimeoutSettings &t = s->timeouts;
    const struct {
        KeywordOnly name;
        double *seconds;
    } fields[] = {{kHeaderTimeout, &t.header},
                  {kBodyTimeout, &t.body},
                  {kIdleTimeout, &t.idle},
                  {kResponseTimeout, &t.response},
                  {kUpstreamIdleTimeout, &t.upstream_idle},
                  {kSendTimeout, &t.send}};
    bool any = false;
    for (const auto &f : fields) {
        if (parse_timeout(a.get(f.name), f.seconds) < 0) {
            return -1;
        }
        any = any || *f.seconds > 0.0;
    }
    return need_loop(a, any ? 1.0 : 0.0, "time-outs need a loop");
}

// tunnel_timeout and tunnel_close_grace: None (off) or seconds, swept like
// the time-outs; max_tunnels: None (off: a tunnel keeps its pool slot, and
// only the pools bound the tunnels) or a positive count; upgrade_protocols
// (table/upgrades.cpp).
int settings_parse_tunnels(TableSettings *s, const TableArgs &a) {
    TunnelSettings &t = s->tunnels;
    t.upgrade = a.upgrade;
    if (parse_timeout(a.get(kTunnelTimeout), &t.timeout) < 0 ||
        need_loop(a, t.timeout, "time-outs need a loop") < 0 ||
        parse_count(a.get(kMaxTunnels), "max_tunnels", &t.max_open) < 0 ||
        parse_timeout(a.get(kTunnelCloseGrace), &t.close_grace) < 0 ||
        need_loop(a, t.close_grace, "tunnel_close_grace needs a loop") < 0) {
        return -1;
    }
    return table_parse_upgrades(a.get(kUpgradeProtocols), &t.protocols);
}

// next_origin_tries: None or an int from 0 to kMaxNextOriginTries (no bool);
// on_next_origin: None or a callable (kept with the callbacks).
int settings_parse_exchange(TableSettings *s, const TableArgs &a) {
    ExchangeSettings &x = s->exchange;
    x.retry_idempotent = a.retry_idempotent;
    x.expect_continue = a.expect_continue;
    x.next_origin_tries = 0;
    PyObject *tries = a.get(kNextOriginTries);
    if (tries != Py_None) {
        if (!PyLong_Check(tries) || PyBool_Check(tries)) {
            PyErr_SetString(PyExc_TypeError, "next_origin_tries must be an int or None");
            return -1;
        }
        const Py_ssize_t n = PyLong_AsSsize_t(tries);
        if (n == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (n < 0 || n > kMaxNextOriginTries) {
            PyErr_Format(PyExc_ValueError, "next_origin_tries must be between 0 and %zd",
                         kMaxNextOriginTries);
            return -1;
        }
        x.next_origin_tries = n;
    }
    x.keeps_request = x.retry_idempotent || x.next_origin_tries > 0;
    PyObject *told = a.get(kOnNextOrigin);
    if (told != Py_None && !PyCallable_Check(told)) {
        PyErr_SetString(PyExc_TypeError, "on_next_origin must be callable or None");
        return -1;
    }
    return 0;
}

// linger: None (off) or the most seconds a lingering close may last;
// linger_pause: None (the whole of linger) or the longest wait for the next
// read.
int settings_parse_lingering(TableSettings *s, const TableArgs &a) {
    LingerSettings &l = s->lingering;
    if (parse_timeout(a.get(kLinger), &l.total) < 0 ||
        parse_timeout(a.get(kLingerPause), &l.pause) < 0) {
        return -1;
    }
    if (l.total == 0.0) {
        if (l.pause > 0.0) {
            PyErr_SetString(PyExc_ValueError, "linger_pause needs linger");
            return -1;
        }
        return 0;
    }
    if (need_loop(a, l.total, "linger needs a loop") < 0) {
        return -1;
    }
    if (l.pause == 0.0 || l.pause > l.total) {
        l.pause = l.total;
    }
    return 0;
}

// body_memory: None (no budget) or a positive number of bytes; clients
// waiting for memory are timed by the sweep and resumed through the loop, so
// a budget needs the loop. on_spool_error: None or a callable. body_buffer:
// None (off) or a positive number of bytes, with body_temp_dir: a path (str
// or bytes) or None for the system's temporary directory.
int settings_parse_bodies(TableSettings *s, const TableArgs &a) {
    BodySettings &b = s->bodies;
    if (parse_bytes(a.get(kBodyMemory), "body_memory", &b.memory) < 0 ||
        need_loop(a, static_cast<double>(b.memory), "body_memory needs a loop") < 0) {
        return -1;
    }
    PyObject *on_error = a.get(kOnSpoolError);
    if (on_error != Py_None && !PyCallable_Check(on_error)) {
        PyErr_SetString(PyExc_TypeError, "on_spool_error must be callable or None");
        return -1;
    }
    b.on_spool_error = Py_NewRef(on_error);
    if (parse_bytes(a.get(kBodyBuffer), "body_buffer", &b.buffer) < 0) {
        return -1;
    }
    if (b.buffer > 0 && (b.temp_dir = temp_dir_path(a.get(kBodyTempDir))) == nullptr) {
        b.buffer = 0;
        return -1;
    }
    return 0;
}

void settings_parse_callbacks(TableSettings *s, const TableArgs &a) {
    s->callbacks.on_lost = Py_NewRef(a.on_lost);
    s->callbacks.on_wait = Py_NewRef(a.get(kOnWait));
    s->callbacks.on_next_origin = Py_NewRef(a.get(kOnNextOrigin));
}

// A quarter of the shortest time-out, and never more than a second. A body
// budget alone runs the sweep for the clients waiting for memory.
void settings_set_sweep_period(TableSettings *s) {
    const TimeoutSettings &t = s->timeouts;
    const double swept[] = {t.header,
                            t.body,
                            t.idle,
                            t.response,
                            t.upstream_idle,
                            t.send,
                            s->tunnels.timeout,
                            s->tunnels.close_grace};
    double smallest = 0.0;
    for (const double seconds : swept) {
        if (seconds > 0.0 && (smallest == 0.0 || seconds < smallest)) {
            smallest = seconds;
        }
    }
    if (smallest == 0.0 && s->bodies.memory > 0) {
        smallest = kMemoryWaitBound;
    }
    s->timeouts.sweep_period = smallest > 0.0 ? std::fmin(1.0, smallest / 4.0) : 0.0;
}

int settings_traverse(const TableSettings *s, visitproc visit, void *arg) {
    Py_VISIT(s->callbacks.on_lost);
    Py_VISIT(s->callbacks.on_wait);
    Py_VISIT(s->callbacks.on_next_origin);
    Py_VISIT(s->bodies.on_spool_error);
    return 0;
}

// trusted_proxies: None or a sequence of networks as bytes (CIDR text, or a
// bare address), IPv4 or IPv6; an empty sequence trusts nobody.
int settings_parse_addresses(TableSettings *s, const TableArgs &a) {
    AddressSettings &d = s->addresses;
    PyObject *given = a.get(kTrustedProxies);
    if (given == Py_None) {
        return 0;
    }
    PyObject *seq = PySequence_Fast(given, "trusted_proxies must be a sequence of bytes, or None");
    if (seq == nullptr) {
        return -1;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    d.trusted =
        n > 0 ? static_cast<Cidr *>(PyMem_Calloc(static_cast<size_t>(n), sizeof(Cidr))) : nullptr;
    if (n > 0 && d.trusted == nullptr) {
        Py_DECREF(seq);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        if (!PyBytes_Check(item)) {
            Py_DECREF(seq);
            PyErr_SetString(PyExc_TypeError, "each trusted proxy must be a network, as bytes");
            return -1;
        }
        const CidrError e =
            parse_cidr(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item), &d.trusted[i]);
        if (e != CidrError::kOk) {
            Py_DECREF(seq);
            PyErr_Format(PyExc_ValueError, "trusted proxy %zd is not a network: %s", i,
                         e == CidrError::kPrefix     ? "bad prefix length"
                         : e == CidrError::kHostBits ? "host bits set below the prefix"
                                                     : "not an IPv4 or IPv6 address");
            return -1;
        }
    }
    Py_DECREF(seq);
    d.trusted_count = n;
    return 0;
}

// request_id_header: None (off) or the field name as bytes, a token; kept
// lowercase, as heads are compared and written.
int settings_parse_request_ids(TableSettings *s, const TableArgs &a) {
    PyObject *given = a.get(kRequestIdHeader);
    if (given == Py_None) {
        return 0;
    }
    if (!PyBytes_Check(given)) {
        PyErr_SetString(PyExc_TypeError,
                        "request_id_header must be a field name as bytes, or None");
        return -1;
    }
    const char *p = PyBytes_AS_STRING(given);
    const Py_ssize_t n = PyBytes_GET_SIZE(given);
    if (n == 0 || !is_token(p, n)) {
        PyErr_SetString(PyExc_ValueError, "request_id_header must be a field name (a token)");
        return -1;
    }
    PyObject *lower = PyBytes_FromStringAndSize(nullptr, n);
    if (lower == nullptr) {
        return -1;
    }
    char *out = PyBytes_AS_STRING(lower);
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]);
    }
    if (is_managed_request_field(out, n)) {
        Py_DECREF(lower);
        PyErr_SetString(PyExc_ValueError, "request_id_header names a field the proxy manages");
        return -1;
    }
    s->request_ids.name = lower;
    return 0;
}

void settings_clear(TableSettings *s) {
    Py_CLEAR(s->callbacks.on_lost);
    Py_CLEAR(s->callbacks.on_wait);
    Py_CLEAR(s->callbacks.on_next_origin);
    Py_CLEAR(s->bodies.on_spool_error);
}

void settings_free(TableSettings *s) {
    settings_clear(s);
    Py_CLEAR(s->forwarding.via);
    Py_CLEAR(s->forwarding.scheme);
    Py_CLEAR(s->bodies.temp_dir);
    Py_CLEAR(s->balancing.key_name);
    table_free_upgrades(&s->tunnels.protocols);
    // The answers' blocks (table/answers.cpp fills them).
    PyMem_Free(s->answers.pages);
    s->answers.pages = nullptr;
    s->answers.page_count = 0;
    PyMem_Free(s->answers.added);
    s->answers.added = nullptr;
    s->answers.added_count = 0;
    PyMem_Free(s->answers.added_request);
    s->answers.added_request = nullptr;
    s->answers.added_request_count = 0;
    Py_CLEAR(s->request_ids.name);
    PyMem_Free(s->addresses.trusted);
    s->addresses.trusted = nullptr;
    s->addresses.trusted_count = 0;
}
