#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "select/affinity.h"

namespace {

// An entry whose connections are all gone but whose host is opening new ones
// (an origin that closes after every response, between two connections) can
// take a request into its queue: the next connection made serves it. Only an
// entry with neither is unavailable, and so is one the host holds out.
bool is_eligible(const UpstreamEntry &e, int prefer_idle) {
    return !e.held && (e.connections > 0 || e.connecting > 0) &&
           (!prefer_idle || e.idle != nullptr);
}

// Lower is better; with weights, the score per unit of weight. Equal
// fractions divide to equal doubles, so ties between weights stay ties.
double score(const Selector *sel, const UpstreamEntry &e) {
    double s = 0.0;
    switch (sel->policy) {
    case kPolicyEwma: s = static_cast<double>(e.inflight + 1) * e.ewma; break;
    case kPolicyLeastConnections:
    case kPolicySpread: s = static_cast<double>(e.inflight); break;
    default: return 0.0;
    }
    return sel->weighted ? s / e.weight : s;
}

bool is_healthy(const UpstreamEntry &e, double now) { return e.ejected_until <= now; }

// Smooth weighted round-robin among the healthy eligible entries, only those
// scoring `level` when `tied`: each gains its weight in credit, the richest
// (the first of equals) is chosen and pays back what all of them gained.
// Over weights 5, 1, 1 that gives a a b a c a a, each cycle alike.
// Out of line, as select_hash: the plain policies' path keeps a short prologue.
template <typename At>
[[gnu::noinline]] ssize smooth_weighted(Selector *sel, At at, ssize n, double now, int prefer_idle,
                                        bool tied, double level) {
    long long total = 0;
    ssize best = -1;
    for (ssize k = 0; k < n; k++) {
        UpstreamEntry &e = sel->entries[at(k)];
        if (!is_eligible(e, prefer_idle) || !is_healthy(e, now) ||
            (tied && score(sel, e) != level)) {
            continue;
        }
        e.current += e.weight;
        total += e.weight;
        if (best < 0 || e.current > sel->entries[best].current) {
            best = at(k);
        }
    }
    sel->entries[best].current -= total;
    return best;
}

// Rendezvous hashing: the healthy eligible entry whose seed mixes highest
// with the key. An entry that leaves takes only its own keys with it, and
// its keys go to their second choices, spread like the rest. Weighted, the
// mix becomes a uniform u in (0, 1) and the rank -ln(u) / weight, lowest
// wins: each entry then holds its weight's share of the keys. The idle
// demand does not apply: a key keeps its origin even while it is busy.
template <typename At>
[[gnu::noinline]] ssize select_hash(const Selector *sel, At at, ssize n, double now) {
    ssize fallback = -1;
    ssize best = -1;
    std::uint64_t best_mix = 0;
    double best_rank = 0.0;
    for (ssize k = 0; k < n; k++) {
        const ssize i = at(k);
        const UpstreamEntry &e = sel->entries[i];
        if (!is_eligible(e, 0)) {
            continue;
        }
        if (fallback < 0 || e.ejected_until < sel->entries[fallback].ejected_until) {
            fallback = i;
        }
        if (!is_healthy(e, now)) {
            continue;
        }
        const std::uint64_t mix = affinity_mix(sel->key, e.seed);
        if (!sel->weighted) {
            if (best < 0 || mix > best_mix) {
                best = i;
                best_mix = mix;
            }
            continue;
        }
        // 52 bits and a half: exact in a double, strictly inside (0, 1).
        const double u = (static_cast<double>(mix >> 12) + 0.5) * 0x1.0p-52;
        const double rank = -std::log(u) / e.weight;
        if (best < 0 || rank < best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best >= 0 ? best : fallback;
}

// The selection over the entries `at(0)` to `at(n - 1)`; `*cursor` is the
// position (not the entry index) of the last round-robin pick. Inlined into
// both callers, so the whole table pays nothing for the subset form.
template <typename At>
ssize select_among(Selector *sel, At at, ssize n, ssize *cursor, double now, int prefer_idle) {
    if (sel->policy == kPolicyHash) [[unlikely]] {
        return select_hash(sel, at, n, now);
    }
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
        const double s = score(sel, e);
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
    if (sel->policy == kPolicySpread) {
        return smooth_weighted(sel, at, n, now, prefer_idle, true, best_score);
    }
    if (sel->policy != kPolicyRoundRobin) {
        return best;
    }
    if (sel->weighted) {
        return smooth_weighted(sel, at, n, now, prefer_idle, false, 0.0);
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

ssize select_other_upstream(Selector *sel, const ssize *subset, ssize n, ssize *cursor, double now,
                            const ssize *excluded, ssize excluded_count, ssize *scratch) {
    ssize kept = 0;
    ssize local = -1;  // the cursor's place among the kept entries
    for (ssize k = 0; k < n; k++) {
        if (std::find(excluded, excluded + excluded_count, subset[k]) !=
            excluded + excluded_count) {
            continue;
        }
        if (k <= *cursor) {
            local = kept;
        }
        scratch[kept++] = subset[k];
    }
    if (kept == 0) {
        return -1;
    }
    local = local < 0 ? kept - 1 : local;
    // The policy falls back to an ejected entry when all are; that one failed
    // lately, so it is no other place for a request that just failed.
    const auto healthy = [&](ssize i) { return i >= 0 && is_healthy(sel->entries[i], now); };
    ssize chosen = select_upstream_among(sel, scratch, kept, &local, now, 1);
    if (!healthy(chosen)) {
        chosen = select_upstream_among(sel, scratch, kept, &local, now, 0);
    }
    if (!healthy(chosen)) {
        return -1;
    }
    *cursor = std::find(subset, subset + n, chosen) - subset;
    return chosen;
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
