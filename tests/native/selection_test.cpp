#include "select/selection.h"

#include <gtest/gtest.h>

#include "select/affinity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Selection only tests the idle list for emptiness; any non-null link will do.
alignas(16) char idle_marker[16];
UpstreamConnection *const kSomeIdle = reinterpret_cast<UpstreamConnection *>(idle_marker);

// A table of `n` warm entries, each with one idle connection, defaults for
// ejection (3 failures, 5 s, cap 60 s).
struct Table {
    std::vector<UpstreamEntry> entries;
    Selector sel{};

    Table(int n, int policy) : entries(static_cast<std::size_t>(n)) {
        for (UpstreamEntry &e : entries) {
            e.ewma = 0.05;
            e.connections = 1;
            e.idle = kSomeIdle;
            e.requests = 1;
            e.weight = 1;
        }
        for (std::size_t i = 0; i < entries.size(); i++) {
            entries[i].seed = affinity_hash(reinterpret_cast<const char *>(&i), sizeof i);
        }
        sel.entries = entries.data();
        sel.count = n;
        sel.rr_cursor = 0;
        sel.policy = policy;
        sel.eject_failures = 3;
        sel.eject_seconds = 5.0;
        sel.eject_cap = 60.0;
    }
    UpstreamEntry &operator[](int i) { return entries[static_cast<std::size_t>(i)]; }
    void weigh(const std::vector<int> &weights) {
        for (std::size_t i = 0; i < weights.size(); i++) {
            entries[i].weight = weights[i];
            sel.weighted |= weights[i] != 1;
        }
    }
    std::vector<ssize> picks(int n) {
        std::vector<ssize> out;
        for (int k = 0; k < n; k++) {
            out.push_back(select());
        }
        return out;
    }
    // The hash policy's choice for one key.
    ssize for_key(std::uint64_t key, double now = 100.0) {
        sel.key = affinity_hash(reinterpret_cast<const char *>(&key), sizeof key);
        return select(now);
    }
    ssize select(double now = 100.0, int prefer_idle = 1) {
        return select_upstream(&sel, now, prefer_idle);
    }
};

const int kPolicies[] = {kPolicyEwma, kPolicyRoundRobin, kPolicyLeastConnections};

TEST(Selection, NoEstablishedConnectionGivesMinusOne) {
    for (int policy : kPolicies) {
        Table t(3, policy);
        for (int i = 0; i < 3; i++) {
            t[i].connections = 0;
            t[i].idle = nullptr;
        }
        EXPECT_EQ(t.select(100.0, 1), -1);
        EXPECT_EQ(t.select(100.0, 0), -1);
    }
}

TEST(Selection, ColdEntriesFirstUnderEveryPolicy) {
    for (int policy : kPolicies) {
        SCOPED_TRACE(policy);
        Table t(3, policy);
        for (int i = 0; i < 3; i++) {
            t[i].requests = 0;
        }
        // Entry 0 scores worst under ewma and least-connections and is still
        // chosen while it is cold; the round-robin cursor stays put.
        t[0].inflight = 5;
        t[0].ewma = 1.0;
        for (int round = 0; round < 3; round++) {
            EXPECT_EQ(t.select(), 0);
        }
        EXPECT_EQ(t.sel.rr_cursor, 0);
        t[0].requests = 1;
        EXPECT_EQ(t.select(), 1);
        t[1].requests = 1;
        EXPECT_EQ(t.select(), 2);
        // An ejected cold entry is not healthy, so it does not jump the queue.
        t[2].ejected_until = 200.0;
        EXPECT_NE(t.select(), 2);
    }
}

TEST(Selection, ScoresByPolicy) {
    struct Case {
        int policy;
        ssize inflight0;
        double ewma0;
        ssize inflight1;
        double ewma1;
        ssize expected;
    };
    const std::vector<Case> cases = {
        {kPolicyEwma, 0, 0.05, 1, 0.02, 1},  // 0.05 against 0.04
        {kPolicyEwma, 1, 0.02, 0, 0.05, 0},
        {kPolicyEwma, 1, 0.025, 0, 0.05, 0},  // equal scores: lower index
        {kPolicyEwma, 3, 0.01, 0, 0.05, 0},   // 0.04 against 0.05
        {kPolicyLeastConnections, 2, 0.01, 1, 9.0, 1},
        {kPolicyLeastConnections, 1, 9.0, 1, 0.01, 0},  // equal inflight: lower index
    };
    for (const Case &c : cases) {
        Table t(2, c.policy);
        t[0].inflight = c.inflight0;
        t[0].ewma = c.ewma0;
        t[1].inflight = c.inflight1;
        t[1].ewma = c.ewma1;
        EXPECT_EQ(t.select(), c.expected)
            << "policy " << c.policy << " inflight " << c.inflight0 << "/" << c.inflight1;
    }
}

TEST(Selection, RoundRobinSequence) {
    Table t(3, kPolicyRoundRobin);
    std::vector<ssize> picks;
    for (int i = 0; i < 4; i++) {
        picks.push_back(t.select());
    }
    EXPECT_EQ(picks, (std::vector<ssize>{1, 2, 0, 1}));
    EXPECT_EQ(t.sel.rr_cursor, 1);
}

TEST(Selection, RoundRobinPassesOverIneligibleAndEjectedEntries) {
    Table t(4, kPolicyRoundRobin);
    t[2].idle = nullptr;          // busy: not eligible while idle connections are demanded
    t[3].ejected_until = 1000.0;  // ejected
    std::vector<ssize> picks;
    for (int i = 0; i < 4; i++) {
        picks.push_back(t.select(100.0, 1));
    }
    EXPECT_EQ(picks, (std::vector<ssize>{1, 0, 1, 0}));
    EXPECT_EQ(t.sel.rr_cursor, 0);
    // Without the idle demand entry 2 takes its turn again.
    EXPECT_EQ(t.select(100.0, 0), 1);
    EXPECT_EQ(t.select(100.0, 0), 2);
    EXPECT_EQ(t.sel.rr_cursor, 2);
}

TEST(Selection, IdleDemandPassesOverBusyEntries) {
    for (int policy : kPolicies) {
        Table t(2, policy);
        t[0].idle = nullptr;
        t[1].idle = nullptr;
        EXPECT_EQ(t.select(100.0, 1), -1);
        EXPECT_EQ(t.select(100.0, 0), policy == kPolicyRoundRobin ? 1 : 0);
    }
}

TEST(Selection, AllEjectedFallsBackToTheSoonestRecovery) {
    for (int policy : kPolicies) {
        SCOPED_TRACE(policy);
        Table t(4, policy);
        t.sel.rr_cursor = 2;
        t[0].ejected_until = 130.0;
        t[1].ejected_until = 110.0;
        t[2].ejected_until = 110.0;
        t[3].ejected_until = 105.0;
        t[3].connections = 0;  // not eligible, however soon it recovers
        EXPECT_EQ(t.select(100.0), 1);
        EXPECT_EQ(t.sel.rr_cursor, 2);
        // An entry whose ejection has run out is healthy again.
        EXPECT_EQ(t.select(120.0), 1);
        EXPECT_EQ(t.select(130.0), policy == kPolicyRoundRobin ? 2 : 0);
    }
}

// ---- health ---------------------------------------------------------------------------

TEST(Health, EjectionPeriodsDoubleUpToTheCap) {
    Table t(1, kPolicyEwma);
    // failure number -> ejection period (0: not ejected)
    const double expected[] = {0, 0, 5, 10, 20, 40, 60, 60, 60};
    double now = 1000.0;
    for (double period : expected) {
        record_failure(&t.sel, 0, now);
        if (period == 0) {
            EXPECT_EQ(t[0].ejected_until, 0.0) << "failures " << t[0].failures;
        } else {
            EXPECT_DOUBLE_EQ(t[0].ejected_until, now + period) << "failures " << t[0].failures;
        }
        now += 7.0;  // each ejection counts from its own failure
    }
}

TEST(Health, ThresholdZeroEjectsForTwiceTheBase) {
    struct Case {
        double seconds;
        double cap;
        double period;
    };
    for (const Case &c : {Case{5.0, 60.0, 10.0}, Case{5.0, 7.0, 7.0}}) {
        Table t(1, kPolicyEwma);
        t.sel.eject_failures = 0;
        t.sel.eject_seconds = c.seconds;
        t.sel.eject_cap = c.cap;
        record_failure(&t.sel, 0, 50.0);
        EXPECT_DOUBLE_EQ(t[0].ejected_until, 50.0 + c.period);
    }
}

TEST(Health, ExponentStopsAtTwenty) {
    Table t(1, kPolicyEwma);
    t.sel.eject_failures = 1;
    t.sel.eject_seconds = 1.0;
    t.sel.eject_cap = 1e12;
    for (int i = 0; i < 30; i++) {
        record_failure(&t.sel, 0, 0.0);
    }
    EXPECT_DOUBLE_EQ(t[0].ejected_until, std::ldexp(1.0, 20));
}

TEST(Health, FailureCountSaturates) {
    Table t(1, kPolicyEwma);
    t[0].failures = 2147483647;
    record_failure(&t.sel, 0, 10.0);
    EXPECT_EQ(t[0].failures, 2147483647);
    EXPECT_DOUBLE_EQ(t[0].ejected_until, 70.0);
}

TEST(Health, SuccessEndsEjectionAndMovesTheEwma) {
    Table t(2, kPolicyEwma);
    for (int i = 0; i < 4; i++) {
        record_failure(&t.sel, 0, 100.0);
    }
    ASSERT_DOUBLE_EQ(t[0].ejected_until, 110.0);
    EXPECT_EQ(t.select(101.0), 1);

    const ssize requests = t[0].requests;
    record_success(&t[0], 1.05);
    EXPECT_EQ(t[0].failures, 0);
    EXPECT_EQ(t[0].ejected_until, 0.0);
    EXPECT_EQ(t[0].requests, requests + 1);
    EXPECT_DOUBLE_EQ(t[0].ewma, 0.25);
    t[1].ewma = 0.3;
    EXPECT_EQ(t.select(101.0), 0);  // healthy again before its ejection would have ended
}

TEST(Health, BackInServiceReejectsOnTheNextFailure) {
    Table t(2, kPolicyEwma);
    for (int i = 0; i < 3; i++) {
        record_failure(&t.sel, 0, 100.0);
    }
    ASSERT_DOUBLE_EQ(t[0].ejected_until, 105.0);
    EXPECT_EQ(t.select(104.0), 1);
    EXPECT_EQ(t.select(105.0), 0);  // ejected_until <= now: healthy
    record_failure(&t.sel, 0, 106.0);
    EXPECT_DOUBLE_EQ(t[0].ejected_until, 116.0);
}

// A route's subset: only its entries are chosen, round-robin goes round the
// subset, and with every entry of the subset ejected the one recovering
// soonest is used even though a healthy entry exists outside it.
TEST(Selection, AmongASubsetOnly) {
    for (int policy : kPolicies) {
        Table t(5, policy);
        const ssize subset[] = {3, 1};
        ssize cursor = 1;
        std::vector<ssize> picks;
        for (int k = 0; k < 4; k++) {
            picks.push_back(select_upstream_among(&t.sel, subset, 2, &cursor, 100.0, 1));
        }
        for (ssize p : picks) {
            EXPECT_TRUE(p == 3 || p == 1) << policy;
        }
        if (policy == kPolicyRoundRobin) {
            EXPECT_EQ(picks, (std::vector<ssize>{3, 1, 3, 1}));
            EXPECT_EQ(t.sel.rr_cursor, 0);  // the whole table's cursor is not moved
        }
        t[3].ejected_until = 130.0;
        t[1].ejected_until = 120.0;
        EXPECT_EQ(select_upstream_among(&t.sel, subset, 2, &cursor, 100.0, 1), 1) << policy;
        t[1].connections = 0;
        t[1].idle = nullptr;
        EXPECT_EQ(select_upstream_among(&t.sel, subset, 2, &cursor, 100.0, 1), 3) << policy;
        t[3].connections = 0;
        t[3].idle = nullptr;
        EXPECT_EQ(select_upstream_among(&t.sel, subset, 2, &cursor, 100.0, 0), -1) << policy;
    }
}

// ---- weights and the spread and hash policies ------------------------------------------

TEST(Weights, SmoothWeightedRoundRobinSequence) {
    // Weights 5, 1, 1 under round-robin and (every entry idle, so all tie)
    // under spread: a a b a c a a, and again, each cycle alike.
    for (int policy : {kPolicyRoundRobin, kPolicySpread}) {
        SCOPED_TRACE(policy);
        Table t(3, policy);
        t.weigh({5, 1, 1});
        EXPECT_EQ(t.picks(14), (std::vector<ssize>{0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0}));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(t[i].current, 0) << "a whole cycle leaves no credit behind";
        }
    }
}

TEST(Weights, SmoothWeightedPassesOverUnavailableEntries) {
    Table t(3, kPolicyRoundRobin);
    t.weigh({2, 1, 1});
    t[1].ejected_until = 1000.0;
    EXPECT_EQ(t.picks(6), (std::vector<ssize>{0, 2, 0, 0, 2, 0}));
    t[1].ejected_until = 0.0;
    t[2].held = 1;
    EXPECT_EQ(t.picks(3), (std::vector<ssize>{0, 1, 0}));
}

TEST(Weights, ScoresAreDividedByTheWeight) {
    struct Case {
        int policy;
        int weight0;
        ssize inflight0;
        ssize inflight1;
        ssize expected;
    };
    const std::vector<Case> cases = {
        {kPolicyLeastConnections, 3, 2, 1, 0},  // 2/3 against 1
        {kPolicyLeastConnections, 3, 4, 1, 1},  // 4/3 against 1
        {kPolicyEwma, 4, 2, 0, 0},              // 3 * 0.05 / 4 against 0.05
        {kPolicyEwma, 2, 2, 0, 1},              // 3 * 0.05 / 2 against 0.05
        {kPolicySpread, 2, 3, 1, 1},            // 3/2 against 1
        {kPolicySpread, 3, 2, 0, 1},            // 2/3 against 0
    };
    for (const Case &c : cases) {
        Table t(2, c.policy);
        t.weigh({c.weight0, 1});
        t[0].inflight = c.inflight0;
        t[1].inflight = c.inflight1;
        EXPECT_EQ(t.select(), c.expected) << "policy " << c.policy << " weight " << c.weight0;
    }
}

TEST(Spread, FewestInFlightThenRotationAmongEquals) {
    Table t(3, kPolicySpread);
    EXPECT_EQ(t.picks(6), (std::vector<ssize>{0, 1, 2, 0, 1, 2}));
    t[1].inflight = 1;
    EXPECT_EQ(t.picks(4), (std::vector<ssize>{0, 2, 0, 2}));
    t[0].inflight = 2;
    t[2].inflight = 2;
    EXPECT_EQ(t.picks(2), (std::vector<ssize>{1, 1}));
    // Weighted: 2 in flight on weight 2 ties with 1 on weight 1.
    Table w(2, kPolicySpread);
    w.weigh({2, 1});
    w[0].inflight = 2;
    w[1].inflight = 1;
    EXPECT_EQ(w.picks(3), (std::vector<ssize>{0, 1, 0}));
}

TEST(Hash, SameKeySameEntryWhateverTheLoad) {
    Table t(4, kPolicyHash);
    std::vector<ssize> first;
    for (std::uint64_t key = 0; key < 200; key++) {
        first.push_back(t.for_key(key));
    }
    // Busy, loaded, cold or without an idle connection: the key keeps its entry.
    for (int i = 0; i < 4; i++) {
        t[i].inflight = 7 * i;
        t[i].idle = nullptr;
        t[i].requests = i % 2;
        t[i].ewma = 0.01 * (i + 1);
    }
    for (std::uint64_t key = 0; key < 200; key++) {
        EXPECT_EQ(t.for_key(key), first[key]) << key;
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_GT(std::count(first.begin(), first.end(), i), 30) << "entry " << i;
    }
}

TEST(Hash, AnEntryLeavingMovesOnlyItsKeys) {
    // Held, ejected or without connections: only the keys of that entry move,
    // each to the same second choice, and all come back when it returns.
    const std::uint64_t kKeys = 4000;
    for (int way = 0; way < 3; way++) {
        SCOPED_TRACE(way);
        Table t(4, kPolicyHash);
        std::vector<ssize> before;
        for (std::uint64_t key = 0; key < kKeys; key++) {
            before.push_back(t.for_key(key));
        }
        if (way == 0) {
            t[2].held = 1;
        } else if (way == 1) {
            t[2].ejected_until = 1000.0;
        } else {
            t[2].connections = 0;
        }
        std::uint64_t moved = 0;
        for (std::uint64_t key = 0; key < kKeys; key++) {
            const ssize now = t.for_key(key);
            if (before[key] == 2) {
                EXPECT_NE(now, 2);
                moved++;
            } else {
                EXPECT_EQ(now, before[key]) << key;
            }
        }
        EXPECT_NEAR(static_cast<double>(moved) / kKeys, 0.25, 0.03);
        t[2].held = 0;
        t[2].ejected_until = 0.0;
        t[2].connections = 1;
        for (std::uint64_t key = 0; key < kKeys; key++) {
            EXPECT_EQ(t.for_key(key), before[key]);
        }
    }
}

TEST(Hash, EveryEntryEjectedFallsBackToTheSoonestRecovery) {
    Table t(3, kPolicyHash);
    t[0].ejected_until = 150.0;
    t[1].ejected_until = 120.0;
    t[2].ejected_until = 130.0;
    EXPECT_EQ(t.for_key(1), 1);
    t[1].connections = 0;
    EXPECT_EQ(t.for_key(1), 2);
    t[0].connections = 0;
    t[2].connections = 0;
    EXPECT_EQ(t.for_key(1), -1);
}

TEST(Hash, WeightsShareTheKeys) {
    Table t(3, kPolicyHash);
    t.weigh({2, 1, 1});
    std::vector<int> counts(3);
    const int kKeys = 20000;
    for (int key = 0; key < kKeys; key++) {
        counts[static_cast<std::size_t>(t.for_key(static_cast<std::uint64_t>(key)))]++;
    }
    EXPECT_NEAR(counts[0] / double{kKeys}, 0.5, 0.02);
    EXPECT_NEAR(counts[1] / double{kKeys}, 0.25, 0.02);
    EXPECT_NEAR(counts[2] / double{kKeys}, 0.25, 0.02);
}

// Another entry for a failed request: never one it failed at, an idle one
// first, only a healthy one (an ejected entry is no other place even when
// the policy would fall back to it), and round-robin goes on from the
// cursor past the excluded entries.
TEST(Selection, OtherUpstream) {
    const int policies[] = {kPolicyEwma, kPolicyRoundRobin, kPolicyLeastConnections, kPolicySpread,
                            kPolicyHash};
    for (int policy : policies) {
        Table t(4, policy);
        const ssize all[] = {0, 1, 2, 3};
        ssize scratch[4];
        ssize cursor = 0;
        const ssize failed[] = {0};
        for (int k = 0; k < 6; k++) {
            const ssize p =
                select_other_upstream(&t.sel, all, 4, &cursor, 100.0, failed, 1, scratch);
            EXPECT_TRUE(p >= 1 && p <= 3) << policy;
        }
        const ssize two_failed[] = {0, 2};
        t[1].idle = nullptr;  // busy: the idle entry 3 comes first (the hash keeps its key's)
        if (policy != kPolicyHash) {
            EXPECT_EQ(select_other_upstream(&t.sel, all, 4, &cursor, 100.0, two_failed, 2, scratch),
                      3)
                << policy;
        }
        t[3].ejected_until = 130.0;
        EXPECT_EQ(select_other_upstream(&t.sel, all, 4, &cursor, 100.0, two_failed, 2, scratch), 1)
            << policy;
        t[1].ejected_until = 120.0;  // every other entry ejected
        EXPECT_EQ(select_other_upstream(&t.sel, all, 4, &cursor, 100.0, two_failed, 2, scratch), -1)
            << policy;
        t[1].ejected_until = 0.0;
        t[1].held = 1;
        EXPECT_EQ(select_other_upstream(&t.sel, all, 4, &cursor, 100.0, two_failed, 2, scratch), -1)
            << policy;
        const ssize none_left[] = {0, 1, 2, 3};
        EXPECT_EQ(select_other_upstream(&t.sel, all, 4, &cursor, 100.0, none_left, 4, scratch), -1)
            << policy;
    }
    Table t(4, kPolicyRoundRobin);
    const ssize route[] = {3, 1, 2};
    ssize scratch[3];
    ssize cursor = 0;  // entry 3 picked last
    const ssize failed[] = {1};
    std::vector<ssize> picks;
    for (int k = 0; k < 4; k++) {
        picks.push_back(
            select_other_upstream(&t.sel, route, 3, &cursor, 100.0, failed, 1, scratch));
    }
    EXPECT_EQ(picks, (std::vector<ssize>{2, 3, 2, 3}));
    EXPECT_EQ(cursor, 0);  // a position in the route's list
}

}  // namespace
