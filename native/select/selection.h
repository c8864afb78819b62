// Origin selection and health: policy, cold-first, failure ejection.
//
// Python-free; none of these fail, raise or allocate. `now` comes from
// now_seconds().
#pragma once
#include "select/upstream_entry.h"

// Index of the entry for the next request, or -1 when no entry is eligible.
// Eligible: not held, has an established connection and, with prefer_idle, an idle one.
// A healthy cold entry (no completed response yet) wins under every policy but hash;
// when every eligible entry is ejected the one recovering soonest is used.
// With weights, round-robin is smooth weighted round-robin and the ewma and
// least-connections scores are divided by the weight. The hash policy
// chooses by sel->key alone (no cold-first, no idle demand).
ssize select_upstream(Selector *sel, double now, int prefer_idle);

// The same choice among the `n` entries whose indexes `subset` holds (a
// route's), with `*cursor` the position in `subset` of the last round-robin
// pick. An entry index, or -1.
ssize select_upstream_among(Selector *sel, const ssize *subset, ssize n, ssize *cursor, double now,
                            int prefer_idle);

// Another entry for a request whose entry failed it: among the `n` entries
// of `subset` less the `excluded_count` in `excluded` (the ones it already
// failed at), the one the policy picks, an entry with an idle connection
// first. Only a healthy one counts (not ejected, not held, with a
// connection or one coming): with none the request has nowhere else to go.
// `scratch` has room for `n` indexes. On a pick, `*cursor` (a position in
// `subset`, as above) moves to the entry chosen. An entry index, or -1.
ssize select_other_upstream(Selector *sel, const ssize *subset, ssize n, ssize *cursor, double now,
                            const ssize *excluded, ssize excluded_count, ssize *scratch);

// One more consecutive failure (counted in `failed`, an ejection in `ejections`); at the threshold
// the entry is ejected for eject_seconds * 2^(failures - eject_failures), exponent at most 20,
// capped.
void record_failure(Selector *sel, ssize index, double now);

// A completed exchange of `sample` seconds: clears failures and ejection and
// moves the ewma a fifth of the way to the sample.
void record_success(UpstreamEntry *entry, double sample);
