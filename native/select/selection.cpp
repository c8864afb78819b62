#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// An entry whose connections are all gone but whose host is opening new ones
// (an origin that closes after every response, between two connections) can
// take a request into its queue: the next connection made serves it. Only an
// entry with neither is unavailable, and so is one the host holds out.
bool is_eligible(const UpstreamEntry &e, int prefer_idle) {
    return !e.held && (e.connections > 0 || e.connecting > 0) &&
           (!prefer_idle || e.idle != nullptr);
}

double score(const UpstreamEntry &e, int policy) {
    switch (policy) {
    case kPolicyEwma: return static_cast<double>(e.inflight + 1) * e.ewma;
    case kPolicyLeastConnections: return static_cast<double>(e.inflight);
    default: return 0.0;
    }
}

// The selection over the entries `at(0)` to `at(n - 1)`; `*cursor` is the
// position (not the entry index) of the last round-robin pick. Inlined into
// both callers, so the whole table pays nothing for the subset form.
template <typename At>
ssize select_among(const Selector *sel, At at, ssize n, ssize *cursor, double now,
                   int prefer_idle) {
    ssize fallback = -1;
    ssize healthy = 0;
    ssize cold = -1;
    ssize best = -1;
    double best_score = 0.0;
    for (ssize k = 0; k < n; k++) {
        const ssize i = at(k);
        const UpstreamEntry &e = sel->entries[i];
        if (!is_eligible(e, prefer_idle)) {
            continue;
        }
        if (fallback < 0 || e.ejected_until < sel->entries[fallback].ejected_until) {
            fallback = i;
        }
        if (e.ejected_until > now) {
            continue;
        }
        healthy++;
        if (cold < 0 && e.requests == 0) {
            cold = i;
        }
        const double s = score(e, sel->policy);
        if (best < 0 || s < best_score) {
            best = i;
            best_score = s;
        }
    }
    if (cold >= 0) {
        return cold;
    }
    if (healthy == 0) {
        return fallback;
    }
    if (sel->policy != kPolicyRoundRobin) {
        return best;
    }
    for (ssize k = 1; k <= n; k++) {
        const ssize pos = (*cursor + k) % n;
        const UpstreamEntry &e = sel->entries[at(pos)];
        if (is_eligible(e, prefer_idle) && e.ejected_until <= now) {
            *cursor = pos;
            return at(pos);
        }
    }
    return best;  // unreachable: a healthy eligible entry exists
}

}  // namespace

ssize select_upstream(Selector *sel, double now, int prefer_idle) {
    return select_among(
        sel, [](ssize k) { return k; }, sel->count, &sel->rr_cursor, now, prefer_idle);
}

ssize select_upstream_among(Selector *sel, const ssize *subset, ssize n, ssize *cursor, double now,
                            int prefer_idle) {
    return select_among(
        sel, [subset](ssize k) { return subset[k]; }, n, cursor, now, prefer_idle);
}

void record_failure(Selector *sel, ssize index, double now) {
    UpstreamEntry &e = sel->entries[index];
    if (e.failures < std::numeric_limits<int>::max()) {  // saturate rather than wrap
        e.failures++;
    }
    e.failed++;
    if (e.failures >= sel->eject_failures) {
        if (e.ejected_until <= now) {
            e.ejections++;
        }
        // Widen before subtracting: eject_failures may be any int.
        const long long exponent =
            std::min<long long>(static_cast<long long>(e.failures) - sel->eject_failures, 20);
        const double period = std::ldexp(sel->eject_seconds, static_cast<int>(exponent));
        e.ejected_until = now + std::min(sel->eject_cap, period);
    }
}

void record_success(UpstreamEntry *entry, double sample) {
    entry->requests++;
    entry->failures = 0;
    entry->ejected_until = 0.0;
    entry->ewma = entry->ewma + 0.2 * (sample - entry->ewma);
}
