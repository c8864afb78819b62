// The exchange record: counters always, the access log batch when it is on.
#include "table/access_log.h"

#include <cstring>

#include "access/access_line.h"
#include "core/byte_writer.h"
#include "http/request_id.h"
#include "loop/clock.h"

// Duration bucket bounds in seconds; a last bucket above them all (+Inf).
constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
// Eleven bounds make twelve buckets, numbered 0 to 11.
constexpr int kBuckets = sizeof kBounds / sizeof kBounds[0] + 1;

// Statuses counted: 0 to 999 (origins may send any three digits).
constexpr int kStatuses = 1000;

// Error tokens of the proxy's own answers, by slot: the ProxyError (0: none).
constexpr int kTokenSlots = kProxyErrorCount;
// The proxy's own answers are 400 to 599.
constexpr int kErrorStatuses = 200;

// Running totals from exchange_setup to exchange_free; a take does not reset them. They count
// exchanges whether the log is on, off or full. All zeros is the valid start, hence the zeroed
// allocation in exchange_setup.
struct ExchangeCounters {
    Py_ssize_t responses[kStatuses];
    // The row is the status less 400, so a 502 is counted in row 102; the column is the ProxyError
    // number.
    Py_ssize_t errors[kErrorStatuses][kTokenSlots];
    Py_ssize_t buckets[kBuckets];  // per bucket, not cumulative
    double duration_sum;
    Py_ssize_t duration_count;
    Py_ssize_t bytes_in;
    Py_ssize_t bytes_out;
    // Exchanges that found the log full. They are missing from the log only: every other counter
    // includes them.
    Py_ssize_t dropped;
};

// One finished exchange, copied by value so that noting it allocates nothing and makes no Python
// object. The texts have no terminator: the length bytes tell how much of each array is set, and
// the rest is uninitialised.
struct LogRecord {
    double began;
    double duration;
    Py_ssize_t sent;
    Py_ssize_t received;
    // Index into the selector's entries. One outside the table gives a line without an origin,
    // while the tuple form passes the number on as it is.
    Py_ssize_t origin;
    Py_ssize_t route;  // index in table->routes, -1 for none
    unsigned short status;
    unsigned char ending;
    unsigned char token;     // the ProxyError
    unsigned char protocol;  // 0 HTTP/1.1, 1 HTTP/1.0, 2 HTTP/2.0 (TakeCache::protocols)
    unsigned char addr_len;
    unsigned char method_len;
    unsigned char target_len;
    char addr[kClientAddrCapacity];
    // The method and the target back to back without a separator: GET and /a are stored as GET/a
    // with lengths 3 and 2.
    char request[kRequestTextCapacity];
};

static_assert(kClientAddrCapacity <= 255 && kRequestTextCapacity <= 255,
              "record lengths are stored in a byte");

// What a record keeps besides, for a layout that asks for it.
struct LogExtra {
    // Both times are -1.0 when nothing was noted, so that 0.0 remains a real value.
    double first_byte;
    double connect_time;
    unsigned char tls_len;
    unsigned char host_len;
    unsigned char user_agent_len;
    unsigned char referer_len;
    unsigned char request_id_len;
    char host[kLogHeaderCapacity];
    char user_agent[kLogHeaderCapacity];
    char referer[kLogHeaderCapacity];
    char request_id[kRequestIdMax];
    char tls[kLogTlsCapacity];
};

static_assert(kLogHeaderCapacity <= 255 && kRequestIdMax <= 255,
              "extra lengths are stored in a byte");

// The header and its records are one allocation of fixed size, so a record never moves while the
// log lives; TakeCache relies on that when it keeps pointers to records. The extras run parallel:
// extras[i] belongs to records[i].
struct ExchangeLog {
    LogExtra *extras;  // owned, `capacity` of them; NULL unless the layout wants them
    AccessLayout layout;
    char worker[kLogWorkerCapacity];
    Py_ssize_t worker_len;
    char *lines;  // owned: where a take writes its lines; grows to the
                  // largest take (at most `capacity` of the longest line)
    Py_ssize_t lines_capacity;
    Py_ssize_t capacity;
    // Records noted since the last successful take, 0 to `capacity`; the next one goes to
    // records[count].
    Py_ssize_t count;
    LogRecord records[1];  // `capacity` of them
};

namespace {

// The first bucket whose bound is not below the duration, so a bound belongs to its own bucket:
// 0.005 falls in bucket 0, 0.03 in bucket 3 (bound 0.05), and 12 passes all the bounds and lands
// in bucket 11.
int bucket_of(double seconds) {
    int i = 0;
    while (i < kBuckets - 1 && seconds > kBounds[i]) {
        i++;
    }
    return i;
}

// Indexed by the number stored in LogRecord::ending, so the order here must follow the values of
// ExchangeNote's ending.
constexpr const char *kEndingNames[] = {"complete", "client_gone", "origin_failed", "timed_out"};

// The text a route goes by in records and metrics: its name, or its index
// when it has none. A new reference, or null with an exception set.
PyObject *route_label(const RecordNames &names, Py_ssize_t i) {
    const Route &r = names.routes[i];
    if (r.name_len == 0) {
        return PyUnicode_FromFormat("%zd", i);
    }
    // Invalid UTF-8 becomes replacement characters, so an oddly encoded name cannot make a take or
    // the metrics fail.
    return PyUnicode_DecodeUTF8(r.name, r.name_len, "replace");
}

}  // namespace

namespace {

// access_log_fields into `layout` and the LogWants it needs. 0, or -1 with
// an exception set.
int parse_layout(PyObject *fields, AccessLayout *layout, unsigned *wants) {
    // Cleared first, so that leaving the argument out is a valid layout with a count of 0. An
    // empty sequence is refused below instead of meaning the same.
    layout->count = 0;
    *wants = 0;
    if (fields == nullptr || fields == Py_None) {
        return 0;
    }
    // A str or bytes is itself a sequence, so without this test "time" would be read as four
    // one-letter fields.
    if (PyUnicode_Check(fields) || PyBytes_Check(fields)) {
        PyErr_SetString(PyExc_TypeError, "access_log_fields must be a sequence of field names");
        return -1;
    }
    PyObject *seq = PySequence_Fast(fields, "access_log_fields must be a sequence of field names");
    if (seq == nullptr) {
        return -1;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    // Marks the fields met so far. It catches duplicates, which also keeps the layout to at most
    // kAccessFieldCount entries, and later tells which extras are needed.
    bool seen[kAccessFieldCount] = {};
    int rc = 0;
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "access_log_fields must name at least one field");
        rc = -1;
    }
    for (Py_ssize_t i = 0; rc == 0 && i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        Py_ssize_t len = 0;
        const char *name = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : nullptr;
        if (name == nullptr) {
            // A str that cannot be encoded as UTF-8 also ends up here with its own exception set;
            // that one is cleared so the caller gets the same TypeError as for a non-string.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "access_log_fields: %R is not a field name", item);
            rc = -1;
            break;
        }
        const int field = access_field_named({name, static_cast<size_t>(len)});
        if (field < 0) {
            PyErr_Format(PyExc_ValueError,
                         "access_log_fields: unknown field %R (known: client, time, request, "
                         "status, sent, received, duration, origin, error, ending, route, host, "
                         "user_agent, referer, request_id, first_byte, worker, tls, "
                         "connect_time)",
                         item);
            rc = -1;
        } else if (seen[field]) {
            PyErr_Format(PyExc_ValueError, "access_log_fields: %R is listed twice", item);
            rc = -1;
        } else {
            seen[field] = true;
            layout->fields[layout->count++] = static_cast<AccessField>(field);
        }
    }
    // The items are borrowed from `seq`, so it is released only after the loop, when no message
    // needs them any more.
    Py_DECREF(seq);
    if (rc < 0) {
        layout->count = 0;
        return -1;
    }
    // Turns the chosen fields into flags for what must be stored at note time. Only these fields
    // need a LogExtra; a layout of the others costs no additional memory per record.
    const auto has = [&](AccessField f) { return seen[static_cast<int>(f)]; };
    if (has(AccessField::kHost) || has(AccessField::kUserAgent) || has(AccessField::kReferer)) {
        *wants |= kLogWantsHeaders;
    }
    if (has(AccessField::kRequestId)) {
        *wants |= kLogWantsRequestId;
    }
    if (has(AccessField::kFirstByte)) {
        *wants |= kLogWantsFirstByte;
    }
    if (has(AccessField::kTls)) {
        *wants |= kLogWantsTls;
    }
    if (has(AccessField::kConnectTime)) {
        *wants |= kLogWantsConnectTime;
    }
    return 0;
}

// access_log_worker: None, or bytes of at most kLogWorkerCapacity.
int parse_worker(PyObject *worker, char *out, Py_ssize_t *len) {
    *len = 0;
    if (worker == nullptr || worker == Py_None) {
        return 0;
    }
    if (!PyBytes_Check(worker)) {
        PyErr_SetString(PyExc_TypeError, "access_log_worker must be bytes or None");
        return -1;
    }
    const Py_ssize_t n = PyBytes_GET_SIZE(worker);
    // Refused rather than cut, unlike the request texts. Exactly kLogWorkerCapacity bytes fit,
    // because the length is kept apart and no terminator is written.
    if (n > kLogWorkerCapacity) {
        PyErr_Format(PyExc_ValueError, "access_log_worker must be at most %zd bytes",
                     kLogWorkerCapacity);
        return -1;
    }
    std::memcpy(out, PyBytes_AS_STRING(worker), static_cast<size_t>(n));
    *len = n;
    return 0;
}

}  // namespace

// Allocates the counters always and the log only for a positive `access_log`. 0, or -1 with an
// exception set; what was allocated before a failure stays in `records` for exchange_free. When no
// log is made `records->log` is not written, so it must be null on entry.
int exchange_setup(ExchangeRecords *records, PyObject *access_log, PyObject *fields,
                   PyObject *worker) {
    records->counters = static_cast<ExchangeCounters *>(PyMem_Calloc(1, sizeof(ExchangeCounters)));
    if (records->counters == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Stays 0 until the log and its extras exist, so a table without a log asks for no additional
    // texts even when the layout names them.
    records->wants = 0;
    AccessLayout layout;
    unsigned wants = 0;
    char worker_text[kLogWorkerCapacity];
    Py_ssize_t worker_len = 0;
    // Both are parsed into locals before the log exists, and also when it is off, so a wrong
    // argument is reported either way.
    if (parse_layout(fields, &layout, &wants) < 0 ||
        parse_worker(worker, worker_text, &worker_len) < 0) {
        return -1;
    }
    if (access_log == nullptr || access_log == Py_None) {
        return 0;
    }
    // A bool is an int in Python, so True would otherwise mean a log of one record.
    if (!PyLong_Check(access_log) || PyBool_Check(access_log)) {
        PyErr_SetString(PyExc_TypeError, "access_log must be an int or None");
        return -1;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(access_log);
    // -1 is also a legitimate conversion result; only a pending exception makes it a failure. A
    // plain -1 goes on to the range check.
    if (n == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (n < 0 || n > 1 << 20) {
        PyErr_SetString(PyExc_ValueError, "access_log must be 0 to 1048576 records, or None");
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // ExchangeLog already contains one record, so only n - 1 are added. The limit of 1048576 above
    // keeps n from asking for an unbounded block.
    const size_t size = sizeof(ExchangeLog) + static_cast<size_t>(n - 1) * sizeof(LogRecord);
    records->log = static_cast<ExchangeLog *>(PyMem_Malloc(size));
    if (records->log == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    ExchangeLog *log = records->log;
    // The block is not zeroed. The owned pointers are set to null before anything else can fail,
    // because exchange_free frees both of them.
    log->extras = nullptr;
    log->layout = layout;
    std::memcpy(log->worker, worker_text, static_cast<size_t>(worker_len));
    log->worker_len = worker_len;
    log->lines = nullptr;
    log->lines_capacity = 0;
    log->capacity = n;
    log->count = 0;
    if (wants != 0) {
        log->extras =
            static_cast<LogExtra *>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(LogExtra)));
        if (log->extras == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    // Set last: nonzero `wants` on the records thus implies that the extras are allocated, which
    // exchange_note builds on.
    records->wants = wants;
    return 0;
}

// Works on a half-built record as well, since freeing null does nothing. The lines and extras go
// before the log that points to them, and the cleared pointers make a second call harmless and
// exchange_note a no-op.
void exchange_free(ExchangeRecords *records) {
    if (records->log != nullptr) {
        PyMem_Free(records->log->lines);
        PyMem_Free(records->log->extras);
    }
    PyMem_Free(records->log);
    records->log = nullptr;
    PyMem_Free(records->counters);
    records->counters = nullptr;
}

namespace {

// Copies `n` bytes (cut at `capacity`) into `to`; returns the length kept.
unsigned char keep_bytes(char *to, const char *from, Py_ssize_t n, Py_ssize_t capacity) {
    // A negative length counts as 0. The result is returned in one byte, so `capacity` must not
    // exceed 255.
    const Py_ssize_t kept = n < 0 ? 0 : n < capacity ? n : capacity;
    if (kept > 0) {
        std::memcpy(to, from, static_cast<size_t>(kept));
    }
    return static_cast<unsigned char>(kept);
}

// Fills one LogExtra for the record of the same index. Every length and both times are written
// even when there is nothing to keep, because the slot is uninitialised or still has the values of
// an earlier batch.
void keep_extra(LogExtra *e, const ExchangeNote &note, unsigned wants) {
    const LogTexts *t = note.texts;
    const bool headers = t != nullptr && (wants & kLogWantsHeaders) != 0;
    e->first_byte = t != nullptr && (wants & kLogWantsFirstByte) != 0 && t->has_first_byte
                        ? t->first_byte
                        : -1.0;
    e->connect_time = t != nullptr && (wants & kLogWantsConnectTime) != 0 && t->has_connect_time
                          ? t->connect_time
                          : -1.0;
    e->tls_len = t != nullptr && (wants & kLogWantsTls) != 0
                     ? keep_bytes(e->tls, t->tls, t->tls_len, kLogTlsCapacity)
                     : 0;
    e->host_len = headers ? keep_bytes(e->host, t->host, t->host_len, kLogHeaderCapacity) : 0;
    e->user_agent_len =
        headers ? keep_bytes(e->user_agent, t->user_agent, t->user_agent_len, kLogHeaderCapacity)
                : 0;
    e->referer_len =
        headers ? keep_bytes(e->referer, t->referer, t->referer_len, kLogHeaderCapacity) : 0;
    // The request id comes from the note itself, not from its texts, so it is kept even when
    // `texts` is null.
    e->request_id_len =
        (wants & kLogWantsRequestId) != 0 && note.request_id != nullptr
            ? keep_bytes(e->request_id, note.request_id, note.request_id_len, kRequestIdMax)
            : 0;
}

}  // namespace

// Counts one finished exchange and, with a log, copies it into the next free record. It cannot
// fail and calls nothing of the interpreter: a full log drops the record and counts the drop.
// Without counters it does nothing.
void exchange_note(ExchangeRecords *records, Route *routes, Py_ssize_t route_count,
                   const ExchangeNote &note) {
    ExchangeCounters *c = records->counters;
    if (c == nullptr) {
        return;
    }
    // An end at or before the beginning counts as 0, so the duration sum never goes down.
    const double duration = note.ended > note.began ? note.ended - note.began : 0.0;
    // A status of 1000 or more becomes 0, which keeps the array index in range. Status 0 is left
    // out of `responses`, but its duration and bytes are still counted.
    const unsigned status = note.status < kStatuses ? note.status : 0;
    const int token = static_cast<int>(note.error);
    if (status != 0) {
        c->responses[status]++;
    }
    if (note.proxy_answer && status >= 400 && status < 400 + kErrorStatuses) {
        c->errors[status - 400][token]++;
    }
    c->buckets[bucket_of(duration)]++;
    c->duration_sum += duration;
    c->duration_count++;
    c->bytes_in += note.received;
    c->bytes_out += note.sent;
    // Any index outside the routes becomes -1, so the record and the route counter agree. The
    // route is counted before the log is looked at, hence also for dropped records.
    const Py_ssize_t route = note.route >= 0 && note.route < route_count ? note.route : -1;
    if (route >= 0) {
        routes[route].requests++;
    }
    ExchangeLog *log = records->log;
    if (log == nullptr) {
        return;
    }
    if (log->count >= log->capacity) {
        c->dropped++;
        // The texts must be emptied here too: otherwise the next exchange to use them would start
        // with those of the dropped one.
        if (records->wants != 0 && note.texts != nullptr) [[unlikely]] {
            note.texts->clear();
        }
        return;
    }
    LogRecord &r = log->records[log->count++];
    r.began = note.began;
    r.duration = duration;
    r.sent = note.sent;
    r.received = note.received;
    r.origin = note.origin;
    r.route = route;
    r.status = static_cast<unsigned short>(status);
    r.ending = static_cast<unsigned char>(note.ending);
    r.token = static_cast<unsigned char>(token);
    r.protocol = note.http2 ? 2 : note.http10 ? 1 : 0;
    // An address that does not fit is left out whole, as a shortened one could read as a different
    // address.
    const Py_ssize_t addr_len = note.addr_len < kClientAddrCapacity ? note.addr_len : 0;
    r.addr_len = static_cast<unsigned char>(addr_len);
    std::memcpy(r.addr, note.addr, static_cast<size_t>(addr_len));
    const Py_ssize_t method_len =
        note.method_len < kRequestTextCapacity ? note.method_len : kRequestTextCapacity;
    // The method has first claim on the buffer and the target gets what is left. A cut method
    // leaves 0 for the target, so the single copy below still matches both lengths.
    const Py_ssize_t target_len = note.target_len < kRequestTextCapacity - method_len
                                      ? note.target_len
                                      : kRequestTextCapacity - method_len;
    r.method_len = static_cast<unsigned char>(method_len);
    r.target_len = static_cast<unsigned char>(target_len);
    std::memcpy(r.request, note.request, static_cast<size_t>(method_len + target_len));
    if (log->extras != nullptr) [[unlikely]] {
        // The pointer difference is the record's index, which selects the extra that goes with it.
        keep_extra(&log->extras[&r - log->records], note, records->wants);
        if (note.texts != nullptr) {
            note.texts->clear();  // the next exchange starts with none
        }
    }
}

namespace {

constexpr int kEndings = sizeof kEndingNames / sizeof kEndingNames[0];

// The objects a take shares between its tuples: the fixed texts made once,
// and the client and method of the last record, which the next one mostly
// repeats.
struct TakeCache {
    PyObject *protocols[3] = {};
    PyObject *endings[kEndings] = {};
    PyObject *tokens[kTokenSlots] = {};
    PyObject *client = nullptr;
    const LogRecord *client_of = nullptr;
    PyObject *method = nullptr;
    const LogRecord *method_of = nullptr;
    PyObject *routes = nullptr;  // a tuple of the route labels, or None without routes

    // Everything starts as null, so this also cleans up after a load that stopped halfway. Tuples
    // already handed out hold their own references.
    ~TakeCache() {
        Py_XDECREF(routes);
        for (PyObject *o : protocols) Py_XDECREF(o);
        for (PyObject *o : endings) Py_XDECREF(o);
        for (PyObject *o : tokens) Py_XDECREF(o);
        Py_XDECREF(client);
        Py_XDECREF(method);
    }

    // Must succeed before any record is converted, as the lookups index these arrays unchecked. On
    // false an exception is set and the destructor releases what was made.
    bool load(const RecordNames &names) {
        routes = PyTuple_New(names.route_count);
        if (routes == nullptr) {
            return false;
        }
        for (Py_ssize_t i = 0; i < names.route_count; i++) {
            PyObject *label = route_label(names, i);
            if (label == nullptr) {
                return false;
            }
            // The tuple takes over the label's reference, so it is not released here.
            PyTuple_SET_ITEM(routes, i, label);
        }
        protocols[0] = PyUnicode_FromString("HTTP/1.1");
        protocols[1] = PyUnicode_FromString("HTTP/1.0");
        protocols[2] = PyUnicode_FromString("HTTP/2.0");
        if (protocols[0] == nullptr || protocols[1] == nullptr || protocols[2] == nullptr) {
            return false;
        }
        for (int i = 0; i < kEndings; i++) {
            if ((endings[i] = PyUnicode_FromString(kEndingNames[i])) == nullptr) {
                return false;
            }
        }
        // Slot 0 means no error, and None in the slot lets record_tuple look up every token the
        // same way.
        tokens[0] = Py_NewRef(Py_None);
        for (int i = 1; i < kTokenSlots; i++) {
            if ((tokens[i] = PyUnicode_FromString(kProxyErrorNames[i])) == nullptr) {
                return false;
            }
        }
        return true;
    }

    // New references to the client text and the method bytes of `r`.
    PyObject *client_of_record(const LogRecord &r) {
        // No stored address gives None. The cached client is left alone, so the next record with
        // an address can still match it.
        if (r.addr_len == 0) {
            return Py_NewRef(Py_None);
        }
        // Compares the raw bytes with those the cached text was made from. For records from
        // clients A, A, B, A the text is built three times: only a direct repeat is shared.
        if (client_of == nullptr || client_of->addr_len != r.addr_len ||
            std::memcmp(client_of->addr, r.addr, r.addr_len) != 0) {
            PyObject *text = PyUnicode_DecodeUTF8(r.addr, r.addr_len, "replace");
            if (text == nullptr) {
                return nullptr;
            }
            Py_XSETREF(client, text);
            // Moved only after the new text exists, so `client` and `client_of` always describe
            // the same address.
            client_of = &r;
        }
        return Py_NewRef(client);
    }

    PyObject *route_of_record(const LogRecord &r) {
        // Also covers a table without routes: the tuple is then empty and every index is out of
        // range.
        if (r.route < 0 || r.route >= PyTuple_GET_SIZE(routes)) {
            return Py_NewRef(Py_None);
        }
        return Py_NewRef(PyTuple_GET_ITEM(routes, r.route));
    }

    PyObject *method_of_record(const LogRecord &r) {
        // The same scheme as for the client, on the first method_len bytes of the request text. An
        // empty method is cached as empty bytes, not None.
        if (method_of == nullptr || method_of->method_len != r.method_len ||
            std::memcmp(method_of->request, r.request, r.method_len) != 0) {
            PyObject *bytes = PyBytes_FromStringAndSize(r.request, r.method_len);
            if (bytes == nullptr) {
                return nullptr;
            }
            Py_XSETREF(method, bytes);
            method_of = &r;
        }
        return Py_NewRef(method);
    }
};

// One record as the tuple take_access_log() returns; `wall_offset` turns a
// now_seconds() value into wall-clock seconds.
PyObject *record_tuple(const LogRecord &r, double wall_offset, TakeCache *cache) {
    // All thirteen are made before any is checked, so a failed one is simply null here. The order
    // is the layout callers see, and the count appears again in the tuple's size and in both
    // loops.
    PyObject *items[13] = {
        PyFloat_FromDouble(r.began + wall_offset),
        cache->client_of_record(r),
        cache->method_of_record(r),
        PyBytes_FromStringAndSize(r.request + r.method_len, r.target_len),
        Py_NewRef(cache->protocols[r.protocol]),
        PyLong_FromLong(r.status),
        PyLong_FromSsize_t(r.sent),
        PyLong_FromSsize_t(r.received),
        PyFloat_FromDouble(r.duration),
        PyLong_FromSsize_t(r.origin),
        Py_NewRef(cache->tokens[r.token]),
        Py_NewRef(cache->endings[r.ending]),
        cache->route_of_record(r),
    };
    PyObject *tuple = PyTuple_New(13);
    bool complete = tuple != nullptr;
    for (int i = 0; i < 13; i++) {
        complete = complete && items[i] != nullptr;
    }
    // Decided before the tuple takes any item: until then `items` owns all of them, so each is
    // released exactly once.
    if (!complete) {
        for (PyObject *o : items) Py_XDECREF(o);
        Py_XDECREF(tuple);
        return nullptr;
    }
    for (int i = 0; i < 13; i++) {
        PyTuple_SET_ITEM(tuple, i, items[i]);
    }
    return tuple;
}

}  // namespace

namespace {

// The batch as a list of tuples.
PyObject *records_list(const RecordNames &t, ExchangeLog *log, double wall_offset) {
    TakeCache cache;
    if (!cache.load(t)) {
        return nullptr;
    }
    // Filled slot by slot; on an early return, releasing the list also releases the items already
    // in it, and the empty slots are skipped.
    PyObject *list = PyList_New(log->count);
    if (list == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < log->count; i++) {
        PyObject *item = record_tuple(log->records[i], wall_offset, &cache);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// `r` as the fields of its line; `route_index` is room for a route's index,
// the label of a route without a name.
AccessFields line_fields(const RecordNames &t, const ExchangeLog *log, Py_ssize_t i,
                         double wall_offset, char (&route_index)[kMaxDecimalDigits]) {
    // The views in the result borrow from the log, the routes, the authority bytes and
    // `route_index`, so all of these must outlive it. Nothing is copied.
    const LogRecord &r = log->records[i];
    AccessFields f{};
    // The same mark for "no value" that keep_extra stores; it applies when the log has no extras.
    f.first_byte = -1.0;
    f.connect_time = -1.0;
    f.worker = {log->worker, static_cast<std::size_t>(log->worker_len)};
    if (log->extras != nullptr) {
        const LogExtra &e = log->extras[i];
        f.first_byte = e.first_byte;
        f.connect_time = e.connect_time;
        f.tls = {e.tls, e.tls_len};
        f.host = {e.host, e.host_len};
        f.user_agent = {e.user_agent, e.user_agent_len};
        f.referer = {e.referer, e.referer_len};
        f.request_id = {e.request_id, e.request_id_len};
    }
    f.time = r.began + wall_offset;
    f.duration = r.duration;
    f.sent = r.sent;
    f.received = r.received;
    f.status = r.status;
    f.http10 = r.protocol == 1;
    f.http2 = r.protocol == 2;
    f.client = {r.addr, r.addr_len};
    f.method = {r.request, r.method_len};
    f.target = {r.request + r.method_len, r.target_len};
    // An origin outside the table, such as -1, leaves the field empty.
    if (r.origin >= 0 && r.origin < t.sel->count) {
        PyObject *authority = t.sel->entries[r.origin].authority;
        f.origin = {PyBytes_AS_STRING(authority),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(authority))};
    }
    if (r.token != 0) {
        f.error = kProxyErrorNames[r.token];
    }
    f.ending = kEndingNames[r.ending];
    if (r.route >= 0 && r.route < t.route_count) {
        const Route &route = t.routes[r.route];
        if (route.name_len > 0) {
            f.route = {route.name, static_cast<std::size_t>(route.name_len)};
        } else {
            // write_decimal returns the end of what it wrote, so the difference is the length:
            // route 12 gives a view of two digits.
            f.route = {route_index,
                       static_cast<std::size_t>(write_decimal(route_index, r.route) - route_index)};
        }
    }
    return f;
}

// Room for `more` bytes after `used` in the log's line buffer. False with
// MemoryError set.
bool reserve_lines(ExchangeLog *log, Py_ssize_t used, Py_ssize_t more) {
    // Makes room by doubling from 65536 bytes, and the buffer is kept for later takes. With 60000
    // used and 10000 more wanted, 5536 free are too few and it grows to 131072. If that fails the
    // old buffer stays valid and owned by the log.
    if (log->lines_capacity - used >= more) {
        return true;
    }
    Py_ssize_t capacity = log->lines_capacity > 0 ? log->lines_capacity : 64 * 1024;
    while (capacity - used < more) {
        capacity *= 2;
    }
    char *grown = static_cast<char *>(PyMem_Realloc(log->lines, static_cast<size_t>(capacity)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    log->lines = grown;
    log->lines_capacity = capacity;
    return true;
}

// The batch as lines of `format`, in one bytes object.
PyObject *records_lines(const RecordNames &t, ExchangeLog *log, double wall_offset,
                        AccessFormat format) {
    // One clock serves all lines of the batch.
    AccessClock clock;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = 0; i < log->count; i++) {
        char route_index[kMaxDecimalDigits];
        const AccessFields f = line_fields(t, log, i, wall_offset, route_index);
        // The upper bound is reserved before each line, since write_access_layout writes straight
        // into the buffer. `log->lines` must be read after this call: growing may have moved it.
        if (!reserve_lines(log, used, access_line_bound(f))) {
            return nullptr;
        }
        // The writer returns the end of the line, which becomes the new fill level; the unused
        // part of the bound is available to the next line.
        used = write_access_layout(log->lines + used, f, log->layout, format, &clock) - log->lines;
    }
    return PyBytes_FromStringAndSize(log->lines, used);
}

}  // namespace

// Hands over the batch, as tuples or as lines, and empties the log. The format is checked before
// the log is looked at, so a wrong one raises even when there is nothing to take.
PyObject *exchange_take_log(ExchangeRecords *records, const RecordNames &names, PyObject *clock,
                            PyObject *const *args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "take_access_log() takes at most 1 argument (%zd given)",
                     nargs);
        return nullptr;
    }
    // -1: tuples; otherwise the AccessFormat of the lines.
    int format = -1;
    if (nargs == 1 && args[0] != Py_None) {
        if (PyUnicode_Check(args[0]) && PyUnicode_CompareWithASCIIString(args[0], "text") == 0) {
            format = static_cast<int>(AccessFormat::kText);
        } else if (PyUnicode_Check(args[0]) &&
                   PyUnicode_CompareWithASCIIString(args[0], "json") == 0) {
            format = static_cast<int>(AccessFormat::kJson);
        } else {
            PyErr_Format(PyExc_ValueError, "format must be 'text', 'json' or None, not %R",
                         args[0]);
            return nullptr;
        }
    }
    ExchangeLog *log = records->log;
    if (log == nullptr || log->count == 0) {
        // An empty log, or none, still answers in the type asked for: a list for tuples, bytes for
        // lines.
        return format < 0 ? PyList_New(0) : PyBytes_FromStringAndSize(nullptr, 0);
    }
    PyTime_t wall = 0;
    if (PyTime_Time(&wall) < 0) {
        return nullptr;
    }
    // Records hold readings of the table's clock; this is what to add for wall time. If the wall
    // says 1000.0 while the clock says 40.0, the offset is 960.0 and an exchange begun at 35.0 is
    // shown at 995.0. One offset serves the whole batch, so the spacing between records is kept.
    const double wall_offset = static_cast<double>(wall) * 1e-9 - now_seconds(clock);
    PyObject *taken =
        format < 0 ? records_list(names, log, wall_offset)
                   : records_lines(names, log, wall_offset, static_cast<AccessFormat>(format));
    // Emptied only on success: after a failure the records stay and the next take returns them.
    if (taken != nullptr) {
        log->count = 0;
    }
    return taken;
}

namespace {

// Sets d[key] = value, stealing value. 0, or -1 with an exception set.
int dict_put(PyObject *d, const char *key, PyObject *value) {
    // The constructor that returned null has set the exception already. Accepting null lets
    // callers pass a constructor's result straight in.
    if (value == nullptr) {
        return -1;
    }
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc;
}

// Sets d[key] = value, stealing both (either may be null, from a failed
// constructor). 0, or -1 with an exception set.
int put_item(PyObject *d, PyObject *key, PyObject *value) {
    // Both references are given up on every path, also when only one of the two could be made.
    const int rc = key != nullptr && value != nullptr ? PyDict_SetItem(d, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    return rc;
}

// Statuses with a count only, as {200: 17}. A failure clears `d`, which ends the loop and is also
// the null result.
PyObject *responses_dict(const ExchangeCounters *c) {
    PyObject *d = PyDict_New();
    for (int s = 0; d != nullptr && s < kStatuses; s++) {
        if (c->responses[s] == 0) {
            continue;
        }
        PyObject *k = PyLong_FromLong(s);
        PyObject *v = PyLong_FromSsize_t(c->responses[s]);
        if (put_item(d, k, v) < 0) {
            Py_CLEAR(d);
        }
    }
    return d;
}

// Keys join the status and the error's name, as in "502 -" for an answer without an error token.
// Combinations that never occurred are left out.
PyObject *errors_dict(const ExchangeCounters *c) {
    PyObject *d = PyDict_New();
    for (int s = 0; d != nullptr && s < kErrorStatuses; s++) {
        for (int t = 0; t < kTokenSlots; t++) {
            if (c->errors[s][t] == 0) {
                continue;
            }
            PyObject *k =
                PyUnicode_FromFormat("%d %s", 400 + s, t == 0 ? "-" : kProxyErrorNames[t]);
            PyObject *v = PyLong_FromSsize_t(c->errors[s][t]);
            if (put_item(d, k, v) < 0) {
                Py_CLEAR(d);
                // The inner loop does not test `d`, so without this it would go on to insert into
                // a null dict.
                break;
            }
        }
    }
    return d;
}

// Turns the separate counts into running totals, each with its upper bound: counts of 2, 0 and 1
// come out as 2, 2 and 3. The last bound is infinity and its total equals the duration count.
PyObject *buckets_list(const ExchangeCounters *c) {
    PyObject *list = PyList_New(kBuckets);
    Py_ssize_t total = 0;
    for (int i = 0; list != nullptr && i < kBuckets; i++) {
        total += c->buckets[i];
        const double le = i < kBuckets - 1 ? kBounds[i] : Py_HUGE_VAL;
        PyObject *item = Py_BuildValue("(dn)", le, total);
        if (item == nullptr) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Every route appears, also with 0 requests; a nameless one goes by its index, so the third is
// "2".
PyObject *routes_dict(const RecordNames &names) {
    PyObject *d = PyDict_New();
    for (Py_ssize_t i = 0; d != nullptr && i < names.route_count; i++) {
        PyObject *k = route_label(names, i);
        PyObject *v = PyLong_FromSsize_t(names.routes[i].requests);
        if (put_item(d, k, v) < 0) {
            Py_CLEAR(d);
        }
    }
    return d;
}

PyObject *origins_list(const Selector *sel, PyObject *clock) {
    // Read once, so that all the origins are described as of the same moment.
    const double now = now_seconds(clock);
    PyObject *list = PyList_New(sel->count);
    for (Py_ssize_t i = 0; list != nullptr && i < sel->count; i++) {
        const UpstreamEntry &e = sel->entries[i];
        // Seconds of ejection left, not the clock value: ejected until 130.0 at 100.0 gives 30.0,
        // and an ejection that is over gives 0.0.
        const double left = e.ejected_until > now ? e.ejected_until - now : 0.0;
        // "requests" is the number sent to the origin (dispatched), not the number completed, so
        // it includes those in flight and those that failed.
        PyObject *item =
            Py_BuildValue("{s:n,s:n,s:n,s:d,s:n,s:n,s:n}", "requests", e.dispatched, "failures",
                          e.failed, "ejections", e.ejections, "ejected_for", left, "connections",
                          e.connections, "idle", e.idle_count, "inflight", e.inflight);
        if (item == nullptr) {
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

}  // namespace

// Builds a fresh dict of everything counted and resets nothing, so successive calls show growing
// totals. A new reference, or null with an exception set.
PyObject *exchange_metrics(const ExchangeRecords *records, const RecordNames &names,
                           PyObject *clock) {
    const ExchangeCounters *c = records->counters;
    if (c == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the table has no counters");
        return nullptr;
    }
    PyObject *d = PyDict_New();
    if (d == nullptr) {
        return nullptr;
    }
    // The chain stops at the first failure, so no later constructor runs with an exception
    // pending. dict_put takes over each value, which leaves only `d` to release.
    if (dict_put(d, "responses", responses_dict(c)) < 0 ||
        dict_put(d, "proxy_errors", errors_dict(c)) < 0 ||
        dict_put(d, "duration_buckets", buckets_list(c)) < 0 ||
        dict_put(d, "duration_sum", PyFloat_FromDouble(c->duration_sum)) < 0 ||
        dict_put(d, "duration_count", PyLong_FromSsize_t(c->duration_count)) < 0 ||
        dict_put(d, "bytes_in", PyLong_FromSsize_t(c->bytes_in)) < 0 ||
        dict_put(d, "bytes_out", PyLong_FromSsize_t(c->bytes_out)) < 0 ||
        dict_put(d, "access_log_dropped", PyLong_FromSsize_t(c->dropped)) < 0 ||
        dict_put(d, "origins", origins_list(names.sel, clock)) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    // Without routes the key is absent, rather than present with an empty dict.
    if (names.route_count > 0 && dict_put(d, "routes", routes_dict(names)) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}
