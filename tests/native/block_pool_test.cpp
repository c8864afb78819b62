/*
 * These tests drive a pool of fixed-size blocks through allocation functions that count their
 * calls, so reuse shows as a counter that stands still. A block goes out through take and comes
 * back through give. The pool keeps returned blocks up to its bound and releases the rest, and
 * trim or destruction releases the kept ones.
 */
#include "core/block_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Both counters are shared by the tests, so a test that reads them must zero them before it
// creates its pool.
int allocations = 0;
int releases = 0;

void *counting_allocate(std::size_t size) {
    allocations++;
    return std::malloc(size);
}

void counting_release(void *block) {
    releases++;
    std::free(block);
}

TEST(BlockPool, KeepsAtMostItsBoundAndReusesThemLastInFirstOut) {
    allocations = releases = 0;
    {
        BlockPool pool(4096, 2, counting_allocate, counting_release);
        std::vector<void *> taken;
        for (int i = 0; i < 4; i++) {
            taken.push_back(pool.take());
            ASSERT_NE(taken.back(), nullptr);
        }
        EXPECT_EQ(allocations, 4);
        EXPECT_EQ(pool.in_use(), 4u);
        for (void *block : taken) {
            pool.give(block);
        }
        // Two kept, the two beyond the bound freed at once.
        EXPECT_EQ(pool.free_count(), 2u);
        EXPECT_EQ(pool.in_use(), 0u);
        EXPECT_EQ(releases, 2);
        // Taking again costs no allocation: the last kept comes first.
        EXPECT_EQ(pool.take(), taken[1]);
        EXPECT_EQ(pool.take(), taken[0]);
        EXPECT_EQ(allocations, 4);
        void *fresh = pool.take();
        EXPECT_EQ(allocations, 5);
        pool.give(fresh);
        pool.give(taken[0]);
        // The fresh block and taken[0] already fill the bound of two, so this third one is
        // released at once. Trimming then releases the two kept, which makes five.
        pool.give(taken[1]);
        EXPECT_EQ(releases, 3);
        pool.trim();
        EXPECT_EQ(pool.free_count(), 0u);
        EXPECT_EQ(releases, 5);
    }
    EXPECT_EQ(releases, allocations);
}

void *refuse(std::size_t) { return nullptr; }

TEST(BlockPool, AFailedAllocationTakesNothing) {
    BlockPool pool(4096, 2, refuse, std::free);
    EXPECT_EQ(pool.take(), nullptr);
    EXPECT_EQ(pool.in_use(), 0u);
}

TEST(BlockPool, ADestroyedPoolFreesWhatItKeeps) {
    allocations = releases = 0;
    {
        BlockPool pool(256, 8, counting_allocate, counting_release);
        std::set<void *> blocks = {pool.take(), pool.take(), pool.take()};
        for (void *block : blocks) {
            pool.give(block);
        }
        EXPECT_EQ(releases, 0);
    }
    EXPECT_EQ(releases, 3);
}

}  // namespace
