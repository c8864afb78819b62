// TableSettings: what the constructor was told, in groups, fixed for the
// table's life. Each group is parsed by one function of table/settings.cpp
// from the constructor's arguments, with its defaults and checks.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "http/route_match.h"
#include "http/upgrade_protocols.h"
#include "http1/error_response.h"
#include "http1/http_date.h"
#include "net/cidr.h"

struct TableArgs;  // table/table_args.h

// How the forwarded heads name this proxy and the client's scheme.
struct ForwardingSettings {
    PyObject *via;     // strong bytes: no control byte, no non-ASCII byte
    PyObject *scheme;  // strong bytes: a URI scheme
};

// Sizes and counts a client may reach.
struct LimitSettings {
    Py_ssize_t max_body;              // bytes of a request body; below 0 = no limit
    Py_ssize_t max_waiting;           // clients queued for one entry, at least 1
    Py_ssize_t waiting_memory;        // bytes all queued clients may hold; 0 = no bound
    double queue_timeout;             // seconds a client may stay queued, above 0
    Py_ssize_t response_chunk_limit;  // non-empty chunks per relayed response; 0 = no limit
};

// Time-outs, in seconds; 0.0 = off (None).
struct TimeoutSettings {
    double header;
    double body;
    double idle;
    double response;
    double upstream_idle;
    double send;          // a client may take nothing of its response this long
    double sweep_period;  // seconds between sweeps; 0.0 = no time-out is set
};

// Lingering closes; both 0.0 = off.
struct LingerSettings {
    double total;     // seconds a lingering close may last
    double pause;     // longest wait for the next read, at most `total`
    int unread_only;  // only while the client may still be sending (edge/linger.h)
};

// How one exchange is carried out.
// The most times one request may go to another origin (next_origin_tries).
inline constexpr Py_ssize_t kMaxNextOriginTries = 8;

struct ExchangeSettings {
    int retry_idempotent;  // re-dispatch an idempotent request once on a stale origin
    int expect_continue;   // answer Expect: 100-continue, refuse other expectations
    // Times an idempotent request that failed before anything of an answer
    // reached its client goes to another origin of its route; 0 = never.
    Py_ssize_t next_origin_tries;
    // Either of the two above: an idempotent request's bytes are kept until
    // its answer begins.
    int keeps_request;
    int splice;  // relay unchanged bodies in the kernel between reactor sockets
};

// Protocol upgrades (101) and the tunnels after them.
struct TunnelSettings {
    int upgrade;                  // tunnel upgrades after an upgrade request
    double timeout;               // seconds a tunnel may stay silent; 0.0 = off
    Py_ssize_t max_open;          // tunnels open at once; 0 = off: a tunnel keeps its pool slot
    double close_grace;           // seconds a tunnel lasts after its client's end; 0.0 = off
    UpgradeProtocols *protocols;  // owned or NULL: every protocol may be asked for
};

// Where request bodies are held: memory within a budget, or unlinked files
// (edge/body_budget.cpp, edge/body_spool.cpp).
// Longest wait for body memory when the table has no body time-out.
inline constexpr double kMemoryWaitBound = 60.0;

struct BodySettings {
    Py_ssize_t memory;         // bytes all bodies may hold at once; 0 = no budget
    Py_ssize_t buffer;         // bytes beyond which a body goes to a file; 0 = never
    PyObject *temp_dir;        // strong bytes (file-system path) with `buffer` set, else NULL
    PyObject *on_spool_error;  // strong; callable(errno) or None
};

// Who the client of a request is (http1/real_client.h).
struct AddressSettings {
    Cidr *trusted;             // owned or NULL: the trusted proxies' networks
    Py_ssize_t trusted_count;  // 0 = no peer is trusted
};

// Request ids (edge/request_ids.cpp).
struct RequestIdSettings {
    PyObject *name;  // strong bytes, a lowercase field name; NULL = off
};

// What the host is told of.
struct HostCallbacks {
    PyObject *on_lost;  // strong; callable or None: a client was lost
    PyObject *on_wait;  // strong; callable or None: a client queues
    // strong; callable(failed, index) or None: a request went to another origin
    PyObject *on_next_origin;
};

// The hash policy's key (table/balancing.cpp, http1/affinity_key.h).
struct BalancingSettings {
    int key_source;      // AffinitySource
    PyObject *key_name;  // strong bytes with a header or cookie source, else NULL
};

// What the proxy adds to the heads it forwards and relays and the answers it
// makes (table/answers.cpp).
struct AnswerSettings {
    int date_header;   // a Date field on the proxy's own answers
    ErrorPage *pages;  // owned block (bodies and types after the array), or NULL
    Py_ssize_t page_count;
    RouteField *added;  // owned block, or NULL: fields added to every final head
    Py_ssize_t added_count;
    int added_always;           // the added fields go on the proxy's own answers too
    RouteField *added_request;  // owned block, or NULL: fields added to every forwarded head
    Py_ssize_t added_request_count;
    HttpDateCache date;  // the Date value of the current second
};

// HTTP/2 connections (h2/connection.cpp), each bound with its default when
// not given (table/h2_settings.cpp).
struct H2Settings {
    Py_ssize_t max_streams;      // streams open at once per connection
    Py_ssize_t max_header_list;  // bytes of a request's decoded header list (RFC 9113 6.5.2)
    Py_ssize_t window;           // bytes a stream may send before the proxy reads them
    Py_ssize_t control_rate;     // control frames a connection may send per second
    Py_ssize_t header_table;     // bytes of each HPACK dynamic table (both directions)
};

struct TableSettings {
    ForwardingSettings forwarding;
    LimitSettings limits;
    TimeoutSettings timeouts;
    LingerSettings lingering;
    ExchangeSettings exchange;
    TunnelSettings tunnels;
    BodySettings bodies;
    HostCallbacks callbacks;
    BalancingSettings balancing;
    AnswerSettings answers;
    AddressSettings addresses;
    RequestIdSettings request_ids;
    H2Settings h2;
};

// The groups one by one, in the order the constructor checks them (an error
// of an earlier group is the one reported). Each fills its group of `s` from
// `a`: 0, or -1 with an exception set; what a failed one took is released
// by settings_free.
int settings_parse_limits(TableSettings *s, const TableArgs &a);
int settings_parse_forwarding(TableSettings *s, const TableArgs &a);
int settings_parse_timeouts(TableSettings *s, const TableArgs &a);
int settings_parse_tunnels(TableSettings *s, const TableArgs &a);
int settings_parse_lingering(TableSettings *s, const TableArgs &a);
int settings_parse_bodies(TableSettings *s, const TableArgs &a);
int settings_parse_exchange(TableSettings *s, const TableArgs &a);
void settings_parse_callbacks(TableSettings *s, const TableArgs &a);
int settings_parse_answers(TableSettings *s, const TableArgs &a);
int settings_parse_addresses(TableSettings *s, const TableArgs &a);
int settings_parse_request_ids(TableSettings *s, const TableArgs &a);
int settings_parse_h2(TableSettings *s, const TableArgs &a);

// Which byte class `text` (bytes) must not hold to be written into a head,
// for the message: nullptr when it holds none of them (control bytes,
// non-ASCII bytes, and spaces unless `space_ok`).
const char *settings_forbidden_byte(PyObject *text, bool space_ok);

// The sweep period from every time-out set: a deadline is noticed at most
// one period late.
void settings_set_sweep_period(TableSettings *s);

// The interpreter objects of the settings, for the collector.
int settings_traverse(const TableSettings *s, visitproc visit, void *arg);
void settings_clear(TableSettings *s);
// Everything the settings own.
void settings_free(TableSettings *s);
