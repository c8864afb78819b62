/*
 * These tests pin down how a byte buffer grows, consumes and gives up its storage. Appends write
 * at len, readers consume by advancing pos, and compaction moves the unread rest to the front
 * unless the buffer is pinned. The storage may come from the allocator, a memory mapping or one of
 * two block pools, and the field mapped records which. Growth can move a buffer from one kind to
 * another, and the content must survive the move. The allocator and the pools are shared by all
 * buffers, so tests restore the first and compare the second against starting counts.
 */
#include "core/byte_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Owns a ByteBuffer for one test and frees it on scope exit, so an ASSERT that returns early leaks
// nothing.
struct Buffer {
    ByteBuffer b{};
    ~Buffer() { buffer_free(&b); }
    // Only the unconsumed bytes, from pos up to len, count as content.
    std::string str() const {
        return std::string(b.data + b.pos, static_cast<size_t>(b.len - b.pos));
    }
};

TEST(ByteBuffer, GrowthSequence) {
    struct Case {
        ssize len_before, cap_before, extra, cap_after;
    };
    // First allocation is 4096; then +half per step.
    std::vector<Case> cases = {{0, 0, 1, 4096},         {0, 0, 4097, 6144},   {0, 0, 10000, 13824},
                               {4000, 4096, 200, 6144}, {0, 0, 20000, 20736}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        Buffer buf;
        if (c.cap_before > 0) {
            ASSERT_EQ(buffer_reserve(&buf.b, c.cap_before), 0);
            // Setting len directly is enough, since the growth depends on how many bytes are held
            // and not on what they are.
            buf.b.len = c.len_before;
        }
        ASSERT_EQ(buffer_reserve(&buf.b, c.extra), 0);
        EXPECT_EQ(buf.b.cap, c.cap_after) << "extra " << c.extra;
    }
}

TEST(ByteBuffer, AppendZeroAllocatesNothing) {
    Buffer buf;
    ASSERT_EQ(buffer_append(&buf.b, "x", 0), 0);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.cap, 0);
}

TEST(ByteBuffer, AppendQuotedEscapesQuoteAndBackslash) {
    Buffer buf;
    const std::string src = "a\"b\\c";
    ASSERT_EQ(buffer_append_quoted(&buf.b, src.data(), static_cast<ssize>(src.size())), 0);
    EXPECT_EQ(buf.str(), "a\\\"b\\\\c");
}

TEST(ByteBuffer, CompactMovesRestAndReportsShift) {
    Buffer buf;
    ASSERT_EQ(buffer_append(&buf.b, "headbody", 8), 0);
    buf.b.pos = 4;
    const ssize cap = buf.b.cap;
    // The return value is the number of bytes the content moved down, which callers need to
    // correct the offsets they have kept.
    EXPECT_EQ(buffer_compact(&buf.b), 4);
    EXPECT_EQ(buf.str(), "body");
    EXPECT_EQ(buf.b.pos, 0);
    EXPECT_EQ(buf.b.cap, cap);
    // An offset inside the removed part is clamped to 0 instead of going negative, while 7 moves
    // down by 4 to 3.
    EXPECT_EQ(buffer_shifted(2, 4), 0);
    EXPECT_EQ(buffer_shifted(7, 4), 3);

    // With everything consumed there is nothing to move, yet the shift is still reported and the
    // capacity is kept for reuse.
    buf.b.pos = buf.b.len;
    EXPECT_EQ(buffer_compact(&buf.b), 4);
    EXPECT_EQ(buf.b.len, 0);
    EXPECT_EQ(buf.b.cap, cap);
}

TEST(ByteBuffer, PinnedIsNotCompacted) {
    Buffer buf;
    ASSERT_EQ(buffer_append(&buf.b, "0123456789", 10), 0);
    buf.b.pos = 9;
    // Pinning marks that offsets into the buffer are held elsewhere, so a compaction would leave
    // them pointing at the wrong bytes. It reports a shift of 0 even though nine bytes are
    // consumed.
    buf.b.pinned = 1;
    EXPECT_EQ(buffer_compact(&buf.b), 0);
    EXPECT_EQ(buf.b.pos, 9);
    EXPECT_EQ(buf.b.len, 10);
}

TEST(ByteBuffer, DecimalHasNoLeadingZeros) {
    Buffer buf;
    for (ssize v : {ssize{0}, ssize{7}, ssize{1234567890123}}) {
        // The buffer is emptied for each value, otherwise the digits would pile up behind the
        // previous number.
        buffer_reset(&buf.b);
        ASSERT_EQ(buffer_append_decimal(&buf.b, v), 0);
        EXPECT_EQ(buf.str(), std::to_string(v));
    }
}

// Installs an allocator that refuses every request while the object lives.
struct FailingAllocator {
    static inline int failures = 0;
    FailingAllocator() {
        // The count is static because the failure callback captures nothing, and it restarts with
        // each installed object.
        failures = 0;
        buffer_set_allocator(
            {[](void *, std::size_t) -> void * { return nullptr; }, std::free, [] { failures++; }});
    }
    // The allocator is global, so it has to be put back before another test allocates.
    ~FailingAllocator() { buffer_set_allocator({std::realloc, std::free, nullptr}); }
};

TEST(ByteBuffer, FailedGrowthLeavesTheBufferUnchanged) {
    Buffer buf;
    ASSERT_EQ(buffer_append(&buf.b, "keep", 4), 0);
    buf.b.pos = 1;
    char *const data = buf.b.data;
    const ssize cap = buf.b.cap;
    const std::string big(static_cast<size_t>(cap), '"');
    {
        FailingAllocator refuse;
        // Four bytes are held, so asking for a whole capacity more cannot fit and must reach the
        // refusing allocator.
        EXPECT_EQ(buffer_reserve(&buf.b, cap), -1);
        EXPECT_EQ(buffer_append(&buf.b, big.data(), cap), -1);
        // Each quote takes two bytes once escaped. With a capacity of 4096, 2049 quotes need 4098
        // bytes, so the call must grow although the unescaped source would fit.
        EXPECT_EQ(buffer_append_quoted(&buf.b, big.data(), cap / 2 + 1), -1);
        // The callback runs once for each refused call.
        EXPECT_EQ(FailingAllocator::failures, 3);
        // What fits needs no allocation and still works.
        EXPECT_EQ(buffer_append(&buf.b, "!", 1), 0);
    }
    EXPECT_EQ(buf.b.data, data);
    EXPECT_EQ(buf.b.cap, cap);
    EXPECT_EQ(buf.str(), "eep!");
}

TEST(ByteBuffer, SizesBeyondTheRangeFail) {
    Buffer buf;
    ASSERT_EQ(buffer_append(&buf.b, "x", 1), 0);
    // One byte is already held, so the sum would overflow ssize. The request must fail before any
    // capacity is computed from it.
    EXPECT_EQ(buffer_reserve(&buf.b, std::numeric_limits<ssize>::max()), -1);
    EXPECT_EQ(buf.b.cap, 4096);
    EXPECT_EQ(buffer_reserve(&buf.b, -5), 0);  // never grows
    EXPECT_EQ(buf.b.cap, 4096);
}

// Pages of a buffer's storage that are resident in memory.
ssize resident_pages(const ByteBuffer &b) {
    const long page = sysconf(_SC_PAGESIZE);
    // Rounded up, as mincore writes one byte for each page, including a partly used last one.
    const size_t pages = static_cast<size_t>((b.cap + page - 1) / page);
    std::vector<unsigned char> vec(pages);
    if (mincore(b.data, static_cast<size_t>(b.cap), vec.data()) != 0) {
        return -1;
    }
    ssize count = 0;
    for (unsigned char v : vec) {
        // Only the lowest bit tells whether the page is resident; the others carry no defined
        // meaning.
        count += v & 1;
    }
    return count;
}

TEST(ByteBuffer, LargeCapacitiesAreMappingsThatKeepContentAcrossGrowth) {
    Buffer buf;
    std::string content;
    for (int i = 0; i < 30000; i++) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    ASSERT_EQ(buffer_append(&buf.b, content.data(), static_cast<ssize>(content.size())), 0);
    EXPECT_EQ(buf.b.cap, 31104);
    EXPECT_EQ(buf.b.mapped, kStorageAllocator);
    buf.b.pos = 7;
    // The growth rule is the same on both sides of the threshold.
    ASSERT_EQ(buffer_reserve(&buf.b, 16000), 0);
    EXPECT_EQ(buf.b.cap, 46656);
    EXPECT_EQ(buf.b.mapped, kStorageMapped);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.b.data) %
                  static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)),
              0u);
    EXPECT_EQ(buf.str(), content.substr(7));
    // Untouched pages of the mapping cost nothing.
    EXPECT_EQ(resident_pages(buf.b), (30000 + 4095) / 4096);
    ASSERT_EQ(buffer_append(&buf.b, content.data(), static_cast<ssize>(content.size())), 0);
    EXPECT_EQ(buf.b.cap, 69984);
    EXPECT_EQ(buf.str(), content.substr(7) + content);
}

TEST(ByteBuffer, ReleasePagesOnlyOfAnIdleMapping) {
    Buffer buf;
    ASSERT_EQ(buffer_reserve(&buf.b, 32768), 0);
    ASSERT_EQ(buf.b.mapped, kStorageMapped);
    ASSERT_EQ(buffer_append(&buf.b, "GET / HTTP/1.1\r\n\r\n", 18), 0);
    const ssize cap = buf.b.cap;
    char *const data = buf.b.data;
    EXPECT_EQ(buffer_release_pages(&buf.b), 0);  // unconsumed bytes
    buf.b.pos = buf.b.len;
    buf.b.pinned = 1;
    EXPECT_EQ(buffer_release_pages(&buf.b), 0);  // retained offsets in use
    buf.b.pinned = 0;
    EXPECT_EQ(resident_pages(buf.b), 1);
    // The pages leave memory, but the address range and all the buffer's numbers stay, so pointers
    // and capacity remain valid.
    EXPECT_EQ(buffer_release_pages(&buf.b), 1);
    EXPECT_EQ(buf.b.mapped, kStorageReleased);
    EXPECT_EQ(resident_pages(buf.b), 0);
    EXPECT_EQ(buf.b.cap, cap);
    EXPECT_EQ(buf.b.data, data);
    EXPECT_EQ(buf.b.len, 18);
    EXPECT_EQ(buf.b.pos, 18);
    EXPECT_EQ(buffer_release_pages(&buf.b), 0);  // already given back
    // The next write takes the storage up again, in place.
    EXPECT_EQ(buffer_compact(&buf.b), 18);
    ASSERT_EQ(buffer_append(&buf.b, "next", 4), 0);
    EXPECT_EQ(buf.b.mapped, kStorageMapped);
    EXPECT_EQ(buf.b.data, data);
    EXPECT_EQ(buf.str(), "next");

    Buffer small;
    ASSERT_EQ(buffer_append(&small.b, "x", 1), 0);
    small.b.pos = 1;
    EXPECT_EQ(buffer_release_pages(&small.b), 0);  // heap storage is not given back
}

}  // namespace

namespace {

TEST(ByteBuffer, ReceiveBuffersTakeABlockAndGiveItBackWhenConsumed) {
    const std::size_t kept = buffer_block_pool().free_count();
    // The pool outlives each test and may already have blocks out, so use is measured as a
    // difference from this count.
    const std::size_t used = buffer_block_pool().in_use();
    Buffer buf;
    ASSERT_EQ(buffer_reserve_block(&buf.b, 32768), 0);
    EXPECT_EQ(buf.b.mapped, kStoragePooled);
    EXPECT_EQ(buf.b.cap, kBlockCapacity);
    EXPECT_EQ(buffer_block_pool().in_use(), used + 1);
    char *const block = buf.b.data;
    ASSERT_EQ(buffer_append(&buf.b, "GET / HTTP/1.1\r\n\r\n", 18), 0);
    EXPECT_EQ(buffer_give_back(&buf.b), 0);  // unconsumed bytes
    buf.b.pos = buf.b.len;
    buf.b.pinned = 1;
    EXPECT_EQ(buffer_give_back(&buf.b), 0);  // retained offsets in use
    buf.b.pinned = 0;
    // Unlike releasing pages, giving back takes the storage away altogether and leaves an empty
    // buffer that can reserve again.
    EXPECT_EQ(buffer_give_back(&buf.b), 1);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.cap, 0);
    EXPECT_EQ(buf.b.len, 0);
    EXPECT_EQ(buf.b.pos, 0);
    EXPECT_EQ(buffer_give_back(&buf.b), 0);  // nothing left to give
    EXPECT_EQ(buffer_block_pool().in_use(), used);
    // The next receive takes the same block again: no allocation.
    ASSERT_EQ(buffer_reserve_block(&buf.b, 32768), 0);
    EXPECT_EQ(buf.b.data, block);
    EXPECT_GE(buffer_block_pool().free_count(), kept);
}

TEST(ByteBuffer, APooledBufferOutgrowingItsBlockKeepsItsContent) {
    const std::size_t used = buffer_block_pool().in_use();
    Buffer buf;
    ASSERT_EQ(buffer_reserve_block(&buf.b, 32768), 0);
    std::string content;
    // The block is filled to its last byte, so the next append is sure to outgrow it.
    for (ssize i = 0; i < kBlockCapacity; i++) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    ASSERT_EQ(buffer_append(&buf.b, content.data(), kBlockCapacity), 0);
    EXPECT_EQ(buf.b.mapped, kStoragePooled);
    buf.b.pos = 3;
    // The block cannot be resized in place. The content has to be copied to the mapping before the
    // block returns to the pool, where another buffer could take it.
    ASSERT_EQ(buffer_append(&buf.b, "tail", 4), 0);  // growth: out of the pool
    EXPECT_EQ(buf.b.mapped, kStorageMapped);
    EXPECT_EQ(buf.b.cap, kBlockCapacity + kBlockCapacity / 2);
    EXPECT_EQ(buf.str(), content.substr(3) + "tail");
    EXPECT_EQ(buffer_block_pool().in_use(), used);  // the block went back
    // A need beyond a block never takes one.
    Buffer large;
    ASSERT_EQ(buffer_reserve_block(&large.b, kBlockCapacity + 1), 0);
    EXPECT_NE(large.b.mapped, kStoragePooled);
    // Heap storage is given back the same way.
    Buffer small;
    ASSERT_EQ(buffer_append(&small.b, "x", 1), 0);
    small.b.pos = 1;
    // Here the storage is freed and 1 returned, whereas releasing pages refuses heap storage
    // because it has no mapping to keep.
    EXPECT_EQ(buffer_give_back(&small.b), 1);
    EXPECT_EQ(small.b.cap, 0);
}

}  // namespace

namespace {

TEST(ByteBuffer, OutputBuffersTakeASmallBlockAndGrowAsTheHeapWould) {
    const std::size_t used = buffer_block_pool().in_use();
    const std::size_t small_used = buffer_small_block_pool().in_use();
    Buffer buf;
    ASSERT_EQ(buffer_reserve_small_block(&buf.b, 100), 0);
    EXPECT_EQ(buf.b.mapped, kStorageSmallPooled);
    EXPECT_EQ(buf.b.cap, kSmallBlockCapacity);  // the growth rule's first capacity
    EXPECT_EQ(buffer_small_block_pool().in_use(), small_used + 1);
    EXPECT_EQ(buffer_block_pool().in_use(), used);
    std::string content(4000, 'h');
    ASSERT_EQ(buffer_append(&buf.b, content.data(), 4000), 0);
    // The 4200 bytes exceed the small block's 4096, and growing by half gives 6144. The content
    // moves to allocator storage and the block returns to its pool.
    ASSERT_EQ(buffer_append(&buf.b, content.data(), 200), 0);  // 6144, as from the heap
    EXPECT_EQ(buf.b.cap, 6144);
    EXPECT_EQ(buf.b.mapped, kStorageAllocator);
    EXPECT_EQ(buf.str(), content + content.substr(0, 200));
    EXPECT_EQ(buffer_small_block_pool().in_use(), small_used);
    // Given back whole: a small block goes to its own pool.
    Buffer other;
    ASSERT_EQ(buffer_reserve_small_block(&other.b, 10), 0);
    // Dropping must look at the kind of storage, since handing a pooled block to the allocator or
    // to the other pool would corrupt the counts.
    buffer_drop(&other.b);
    EXPECT_EQ(other.b.cap, 0);
    EXPECT_EQ(buffer_small_block_pool().in_use(), small_used);
    // A need beyond a small block takes none.
    Buffer large;
    ASSERT_EQ(buffer_reserve_small_block(&large.b, kSmallBlockCapacity + 1), 0);
    EXPECT_EQ(large.b.mapped, kStorageAllocator);
    // One byte more than 4096 follows the ordinary growth rule to 6144.
    EXPECT_EQ(large.b.cap, 6144);
}

}  // namespace
