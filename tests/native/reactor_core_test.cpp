// The reactor's Python-free parts over real socket pairs: the epoll set's
// batches and budget, the deferred FIFO, and the write queue's partial
// sends, order and errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "reactor_core/event_core.h"
#include "reactor_core/write_queue.h"

namespace {

// Owns both ends of a connected, non-blocking stream pair. A test that closes an end itself must
// set it to -1, or the destructor would close that number again, possibly after the kernel has
// given it to another descriptor.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// Collects what is buffered now and then stops. This depends on the descriptor being non-blocking:
// with the peer open and nothing left, read returns -1 instead of hanging. End of stream and real
// errors stop the loop the same way, so the caller cannot tell them apart.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(EventCore, ReportsEachReadyDescriptorWithItsToken) {
    reactor::EventCore core;
    ASSERT_EQ(core.open(), 0);
    Pair p;
    // The address of this variable is the token; its value plays no part.
    int token = 0;
    ASSERT_EQ(core.add(p.a, &token), 0);
    ASSERT_EQ(core.poll(), 1);  // writable at once
    EXPECT_EQ(core.batch()[0].token, &token);
    EXPECT_EQ(core.batch()[0].events, reactor::kWritable);
    EXPECT_EQ(core.poll(), 0);  // edge-triggered: nothing new
    ASSERT_EQ(write(p.b, "x", 1), 1);
    ASSERT_EQ(core.poll(), 1);
    // Tested as a bit, not for equality, because the socket is still writable and the same event
    // may carry that bit too.
    EXPECT_TRUE(core.batch()[0].events & reactor::kReadable);
    close(p.b);
    p.b = -1;
    ASSERT_EQ(core.poll(), 1);
    EXPECT_TRUE(core.batch()[0].events & reactor::kHangup);
    ASSERT_EQ(core.remove(p.a), 0);
    EXPECT_EQ(core.poll(), 0);
}

TEST(EventCore, BudgetLeavesTheRestForTheNextBatch) {
    reactor::EventCore core;
    ASSERT_EQ(core.open(), 0);
    Pair pairs[5];
    int tokens[5];
    for (int i = 0; i < 5; ++i) {
        // One unread byte waits on each of the five before the first poll, so budgets of two give
        // batches of 2, 2 and 1. The bytes are never read, so the closing 0 shows that a reported
        // descriptor is not reported again for the same data.
        ASSERT_EQ(core.add_reader(pairs[i].a, &tokens[i]), 0);
        ASSERT_EQ(write(pairs[i].b, "x", 1), 1);
    }
    EXPECT_EQ(core.poll(2), 2);
    EXPECT_EQ(core.poll(2), 2);
    EXPECT_EQ(core.poll(2), 1);
    EXPECT_EQ(core.poll(2), 0);
}

// The core is never opened here, so the deferred queue has to work without the epoll set. Putting
// a back after taking it places it behind b, which gives the order a, b, a.
TEST(EventCore, DeferredTokensComeBackInOrder) {
    reactor::EventCore core;
    int a = 0, b = 0;
    EXPECT_FALSE(core.has_deferred());
    core.defer(&a);
    core.defer(&b);
    EXPECT_EQ(core.deferred_count(), 2u);
    EXPECT_EQ(core.take_deferred(), &a);
    core.defer(&a);
    EXPECT_EQ(core.take_deferred(), &b);
    EXPECT_EQ(core.take_deferred(), &a);
    EXPECT_FALSE(core.has_deferred());
}

TEST(EventCore, ClosedCoreRefusesWithEbadf) {
    reactor::EventCore core;
    int token = 0;
    EXPECT_EQ(core.add(0, &token), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(core.poll(), -1);
}

TEST(WriteQueue, SendsAtOnceWhenThePeerKeepsUp) {
    Pair p;
    reactor::WriteQueue q;
    iovec pieces[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    EXPECT_EQ(q.write(p.a, pieces, 2), reactor::SendResult::kDone);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.capacity(), 0u);  // nothing was copied
    EXPECT_EQ(drain(p.b), "abcd");
}

TEST(WriteQueue, QueuesWhatTheKernelDoesNotTakeAndKeepsOrder) {
    Pair p;
    // A small send buffer keeps the kernel from taking the whole 1 MiB in one go, which forces the
    // partial send this test needs.
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1 << 20, '\0');
    // Neighbouring bytes differ, so a shifted or repeated stretch shows up in the final
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    reactor::WriteQueue q;
    iovec piece{big.data(), big.size()};
    ASSERT_EQ(q.write(p.a, &piece, 1), reactor::SendResult::kBlocked);
    EXPECT_GT(q.size(), 0u);
    EXPECT_LT(q.size(), big.size());
    iovec tail{const_cast<char *>("tail"), 4};
    ASSERT_EQ(q.write(p.a, &tail, 1), reactor::SendResult::kBlocked);  // behind, unsent
    std::string got;
    // Reading comes first because flush can only progress once the peer has made room. kBlocked is
    // an expected answer here and only kError ends the test. The drain after the loop picks up
    // what the last flush sent.
    while (!q.empty()) {
        got += drain(p.b);
        const auto r = q.flush(p.a);
        ASSERT_NE(r, reactor::SendResult::kError);
    }
    got += drain(p.b);
    EXPECT_EQ(got, big + "tail");
    EXPECT_EQ(q.capacity(), 0u);  // the store is given back once drained
}

TEST(WriteQueue, GivesASmallStoreBackOnceDrained) {
    Pair p;
    reactor::WriteQueue q;
    ASSERT_TRUE(q.append("queued", 6));
    EXPECT_GT(q.capacity(), 0u);
    EXPECT_EQ(q.flush(p.a), reactor::SendResult::kDone);
    EXPECT_EQ(q.capacity(), 0u);  // an idle connection holds no send storage
    EXPECT_EQ(drain(p.b), "queued");
}

TEST(WriteQueue, ReportsASocketErrorAndKeepsTheQueue) {
    Pair p;
    close(p.b);
    p.b = -1;
    reactor::WriteQueue q;
    ASSERT_TRUE(q.append("queued", 6));
    // The peer is gone, so the send fails with EPIPE. The six queued bytes stay counted until
    // clear() drops them and gives the storage back.
    EXPECT_EQ(q.flush(p.a), reactor::SendResult::kError);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(q.size(), 6u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.capacity(), 0u);
}

}  // namespace
