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
    ProxyError error;  // proxy-status error token, or kNone
    const char *addr;  // client address text
    Py_ssize_t addr_len;
    const char *request;  // method bytes, then target bytes
    Py_ssize_t method_len;
    Py_ssize_t target_len;
    Py_ssize_t route;  // index in table->routes, -1 for none
};

struct ExchangeCounters;
struct ExchangeLog;

// The exchange records of a table (UpstreamTable.records).
struct ExchangeRecords {
    ExchangeCounters *counters;  // owned: metrics()
    ExchangeLog *log;            // owned or NULL: the access log batch (access_log=N)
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
// of N records. 0, or -1 with an exception set.
int exchange_setup(ExchangeRecords *records, PyObject *access_log);
void exchange_free(ExchangeRecords *records);

// take_access_log(format=None, /) -> list[tuple] | bytes and metrics() ->
// dict of a table; `clock` is its clock (loop/clock.h).
PyObject *exchange_take_log(ExchangeRecords *records, const RecordNames &names, PyObject *clock,
                            PyObject *const *args, Py_ssize_t nargs);
PyObject *exchange_metrics(const ExchangeRecords *records, const RecordNames &names,
                           PyObject *clock);
