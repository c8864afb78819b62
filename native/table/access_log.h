// The exchange record: the access log batch and the metrics counters.
//
// Each finished exchange is noted once (table_note_exchange): the counters
// are always kept; with `access_log=N` the exchange is also copied into a
// preallocated batch of N fixed-size records, which the host takes with
// take_access_log(): as tuples, or written natively as text or JSON lines in
// one bytes object. No interpreter object is made per exchange; a full batch
// drops and counts.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "access/access_line.h"
#include "http/route_match.h"
#include "http1/proxy_error.h"
#include "select/upstream_entry.h"

// How an exchange ended.
enum class Ending : unsigned char {
    kComplete = 0,      // the response went out whole (the proxy's own answers included)
    kClientGone = 1,    // the client closed or was closed before its response was complete
    kOriginFailed = 2,  // the origin failed: 502, or a response cut off
    kTimedOut = 3,      // a time-out ended it: 408, 503 in the queue, 504, the send time-out
};

// Client address bytes kept per exchange (and by the client for it).
constexpr Py_ssize_t kClientAddrCapacity = 64;

// Method and target bytes kept per exchange; longer ones are cut at this size.
constexpr Py_ssize_t kRequestTextCapacity = 240;

// Bytes of the Host, User-Agent and Referer values kept per exchange, when
// the access log's fields ask for them; longer ones are cut at this size.
constexpr Py_ssize_t kLogHeaderCapacity = 160;

// Bytes of the worker text (access_log_worker).
constexpr Py_ssize_t kLogWorkerCapacity = 32;

// What the client keeps of an exchange only for the fields a chosen access
// log layout asks for (table_log_wants).
enum LogWants : unsigned {
    kLogWantsHeaders = 1,       // host, user_agent, referer
    kLogWantsRequestId = 2,     // request_id
    kLogWantsFirstByte = 4,     // first_byte
    kLogWantsTls = 8,           // tls
    kLogWantsConnectTime = 16,  // connect_time
};

// Bytes of a TLS version's name ("TLSv1.3") kept per connection.
constexpr Py_ssize_t kLogTlsCapacity = 16;

// The header texts and the origin's times of an exchange; all zero is
// none of them (a new client's), and the table's note of the exchange
// clears them again when the fields want them. The TLS version is the
// connection's, kept across its exchanges.
struct LogTexts {
    bool has_first_byte;
    bool has_connect_time;
    double first_byte;    // seconds from dispatch
    double connect_time;  // seconds the origin connection took to connect
    Py_ssize_t tls_len;   // 0: plain TCP
    char tls[kLogTlsCapacity];
    Py_ssize_t host_len;
    Py_ssize_t user_agent_len;
    Py_ssize_t referer_len;
    char host[kLogHeaderCapacity];
    char user_agent[kLogHeaderCapacity];
    char referer[kLogHeaderCapacity];

    void clear() {
        has_first_byte = has_connect_time = false;
        host_len = user_agent_len = referer_len = 0;
    }
};

// What the client side knows of an exchange when it ends.
struct ExchangeNote {
    double began;         // now_seconds() when the head began
    double ended;         // now_seconds() now
    Py_ssize_t sent;      // response bytes written to the client
    Py_ssize_t received;  // request body bytes
    Py_ssize_t origin;    // entry index, -1 for none
    unsigned status;      // status sent, 0 for none
    Ending ending;
    bool proxy_answer;  // the proxy made the answer itself (counted by token)
    bool http10;
    bool http2;        // a stream of an HTTP/2 connection
    ProxyError error;  // proxy-status error token, or kNone
    const char *addr;  // client address text
    Py_ssize_t addr_len;
    const char *request;  // method bytes, then target bytes
    Py_ssize_t method_len;
    Py_ssize_t target_len;
    Py_ssize_t route;        // index in table->routes, -1 for none
    LogTexts *texts;         // read and cleared only when the table wants them
    const char *request_id;  // the exchange's id; request_id_len 0 = none
    Py_ssize_t request_id_len;
};

struct ExchangeCounters;
struct ExchangeLog;

// The exchange records of a table (UpstreamTable.records).
struct ExchangeRecords {
    ExchangeCounters *counters;  // owned: metrics()
    ExchangeLog *log;            // owned or NULL: the access log batch (access_log=N)
    unsigned wants;              // LogWants: what the client keeps for the log's fields
};

// What the records name by index: the table's entries and routes.
struct RecordNames {
    const Selector *sel;
    const Route *routes;
    Py_ssize_t route_count;
};

// Counts the exchange (and its route's requests, in `routes`) and, with the
// access log on, records it. Never fails.
void exchange_note(ExchangeRecords *records, Route *routes, Py_ssize_t route_count,
                   const ExchangeNote &note);

// The access_log setting at construction: None or 0 = off, N > 0 = a batch
// of N records; access_log_fields: None (the default line) or a sequence of
// field names; access_log_worker: None or bytes, the worker field's text.
// 0, or -1 with an exception set.
int exchange_setup(ExchangeRecords *records, PyObject *access_log, PyObject *fields,
                   PyObject *worker);
void exchange_free(ExchangeRecords *records);

// take_access_log(format=None, /) -> list[tuple] | bytes and metrics() ->
// dict of a table; `clock` is its clock (loop/clock.h).
PyObject *exchange_take_log(ExchangeRecords *records, const RecordNames &names, PyObject *clock,
                            PyObject *const *args, Py_ssize_t nargs);
PyObject *exchange_metrics(const ExchangeRecords *records, const RecordNames &names,
                           PyObject *clock);
