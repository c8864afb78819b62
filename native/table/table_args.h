// The constructor's arguments, gathered before any of them is checked: the
// twelve that may come by position, converted by their format, and the
// keyword-only ones, taken by name as given.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The keyword-only arguments, in the order of the signature.
enum KeywordOnly : int {
    kHeaderTimeout,
    kBodyTimeout,
    kIdleTimeout,
    kResponseTimeout,
    kUpstreamIdleTimeout,
    kRetryIdempotent,
    kExpectContinue,
    kLinger,
    kLingerPause,
    kResponseChunkLimit,
    kSendTimeout,
    kOnWait,
    kRoutes,
    kUpgrade,
    kTunnelTimeout,
    kBodyMemory,
    kAccessLog,
    kMaxTunnels,
    kTunnelCloseGrace,
    kUpgradeProtocols,
    kBodyBuffer,
    kBodyTempDir,
    kOnSpoolError,
    kClock,
    kWeights,
    kHashKey,
    kDateHeader,
    kErrorPages,
    kAddResponseHeaders,
    kAddResponseHeadersAlways,
    kTrustedProxies,
    kRequestIdHeader,
    kAccessLogFields,
    kAccessLogWorker,
    kNextOriginTries,
    kOnNextOrigin,
    kAddRequestHeaders,
    kWaitingMemory,
    kLingerUnreadOnly,
    kSplice,
    kH2MaxStreams,
    kH2MaxHeaderList,
    kH2Window,
    kH2ControlRate,
    kH2HeaderTable,
    kKeywordOnlyCount,
};

struct TableArgs {
    // By position or by name; borrowed.
    PyObject *entries = nullptr;
    PyObject *via = nullptr;     // bytes
    PyObject *scheme = nullptr;  // bytes
    const char *policy = "ewma";
    int eject_failures = 3;
    double eject_seconds = 5.0;
    double eject_cap = 60.0;
    Py_ssize_t max_body = 8388608;
    PyObject *on_lost = Py_None;
    Py_ssize_t max_waiting = 1024;
    double queue_timeout = 30.0;
    PyObject *loop = Py_None;
    // By name only: strong, or null when not given.
    PyObject *keyword[kKeywordOnlyCount] = {};
    // The flags among them, already tested for truth.
    int retry_idempotent = 0;
    int expect_continue = 0;
    int upgrade = 0;
    int date_header = 0;
    int add_response_headers_always = 0;
    int linger_unread_only = 0;
    int splice = 0;

    TableArgs() = default;
    TableArgs(const TableArgs &) = delete;
    TableArgs &operator=(const TableArgs &) = delete;
    ~TableArgs();

    // A keyword-only argument as given, or None when it was not.
    PyObject *get(KeywordOnly k) const { return keyword[k] != nullptr ? keyword[k] : Py_None; }
};

// Fills `a` from the constructor's `args` and `kwds`, raising the errors of
// the interpreter's own argument parser, with their texts: too many
// arguments, a wrong type, a missing argument, one given twice, an unknown
// keyword. 0, or -1 with an exception set.
int table_args_gather(TableArgs *a, PyObject *args, PyObject *kwds);
