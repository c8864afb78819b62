#include "select/selection.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
