// One origin of the upstream table, and the table's selection settings.
//
// Python-free: the authority is an interpreter object, but only the glue ever
// touches it; the core sees the entry's numeric fields and list links.
#pragma once
#include <cstdint>

#include "core/ssize.h"

struct _object;  // the interpreter's object header type (PyObject)
struct UpstreamConnection;
struct EdgeProtocol;

struct UpstreamEntry {
    _object *authority;          // strong bytes; fixed for the table's life
    ssize inflight;              // connections of this entry serving a request
    double ewma;                 // smoothed exchange time, seconds
    int failures;                // consecutive failures
    double ejected_until;        // clock value the ejection ends at; 0.0 = never ejected
    ssize requests;              // responses completed
    ssize connections;           // established connections, never below 0
    UpstreamConnection *idle;    // borrowed; head of the LIFO idle list
    ssize idle_count;            // connections on that list (metrics())
    EdgeProtocol *waiting_head;  // borrowed; first client of the FIFO queue
    EdgeProtocol *waiting_tail;  // borrowed; last client of the queue
    ssize waiting;               // clients in the queue
    // What the host sets (set_connecting, hold) and metrics() and ejection count:
    ssize connecting;  // connects the host has under way (set_connecting):
                       // while above 0 the entry takes requests into its
                       // queue even without an established connection
    int held;          // hold(): taken out, never selected, connections retired
    // set_connecting(..., error=): why the host cannot connect (a ProxyError
    // token's number, 0 for none); the 502 of clients turned away names it.
    std::uint8_t down_error;
    ssize dispatched;  // requests sent to it (metrics())
    ssize failed;      // failed exchanges, in all
    ssize ejections;   // times it was ejected
    // Balancing (select/selection.cpp, select/affinity.h):
    int weight;          // share of the requests, at least 1; 1 = unweighted
    long long current;   // smooth weighted round-robin credit
    std::uint64_t seed;  // hash of the authority: the entry's place for the hash policy
};

enum SelectionPolicy : int {
    kPolicyEwma = 0,
    kPolicyRoundRobin = 1,
    kPolicyLeastConnections = 2,
    // Fewest requests in flight per weight; among equals, smooth weighted
    // round-robin, so that identical origins share sequential traffic too.
    kPolicySpread = 3,
    // Rendezvous hashing of the request's key (Selector::key): the entry whose
    // seed scores highest with it, passing over the unhealthy ones.
    kPolicyHash = 4,
};

// The leading fields of the upstream table record: everything selection and
// health read or write.
struct Selector {
    UpstreamEntry *entries;  // owned array of `count` entries
    ssize count;             // at least 1, fixed
    ssize rr_cursor;         // index of the last round-robin pick
    int policy;              // SelectionPolicy
    int eject_failures;      // consecutive failures that eject an entry
    double eject_seconds;    // base ejection time
    double eject_cap;        // longest ejection
    int weighted;            // some entry's weight is not 1
    std::uint64_t key;       // hash policy: affinity_hash() of the request being routed
};
