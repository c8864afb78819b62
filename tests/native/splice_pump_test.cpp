// The kernel relay's pump and its pipe pool over real loopback TCP pairs:
// a count is moved exactly (what follows stays in the source), a pump
// without one runs to the source's end, each side's stop is told apart,
// the pipe is always emptied before the source is read again, and the pool
// keeps to its bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "reactor_core/splice_pump.h"

namespace {

// Two connected non-blocking TCP sockets on loopback.
struct TcpPair {
    int a = -1, b = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        a = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(a, reinterpret_cast<sockaddr *>(&addr), len), 0);
        b = accept(listener, nullptr, nullptr);
        close(listener);
        fcntl(a, F_SETFL, O_NONBLOCK);
        fcntl(b, F_SETFL, O_NONBLOCK);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

void send_all(int fd, const std::string &bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, 0);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
}

// Sends `bytes` on a blocking duplicate of `fd` from a thread of its own,
// so that the test's thread can pump and read meanwhile.
struct Writer {
    std::thread thread;
    Writer(int fd, std::string bytes)
        : thread([fd = dup(fd), bytes = std::move(bytes)] {
              fcntl(fd, F_SETFL, 0);
              std::size_t at = 0;
              while (at < bytes.size()) {
                  const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                  if (n <= 0) break;
                  at += static_cast<std::size_t>(n);
              }
              close(fd);
          }) {}
    ~Writer() { thread.join(); }
};

std::string take(int fd, std::size_t want) {
    std::string out;
    char buf[65536];
    for (int idle = 0; out.size() < want && idle < 20000;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            idle = 0;
        } else if (n == 0) {
            break;
        } else {
            ++idle;
            usleep(50);
        }
    }
    return out;
}

// Runs the pump until it stops for something other than the source being
// dry for now (the bytes are on loopback, so it is never dry for long).
reactor::PumpRun pump_until(reactor::SplicePump &pump, long long *in, long long *out) {
    for (int turns = 0;; ++turns) {
        const reactor::PumpRun r = pump.run(true, 1LL << 40);
        *in += r.in;
        *out += r.out;
        if (r.stop != reactor::PumpStop::kSourceDry || turns > 20000) {
            return r;
        }
        usleep(100);
    }
}

TEST(SplicePump, MovesExactlyTheCountAndLeavesWhatFollows) {
    TcpPair origin, client;
    reactor::PipePool pool(4, 64 * 1024);
    const std::string body = pattern(3 << 20);
    const std::string next = "HTTP/1.1 200 OK\r\n";
    reactor::SplicePump pump(origin.b, client.a, pool.take(), static_cast<long long>(body.size()));
    Writer writer(origin.a, body + next);
    std::string got;
    long long in = 0, out = 0;
    reactor::PumpRun r{reactor::PumpStop::kSourceDry, 0, 0, 0};
    for (int i = 0; i < 200000 && r.stop != reactor::PumpStop::kDone; ++i) {
        r = pump.run(true, 1LL << 40);
        in += r.in;
        out += r.out;
        got += take(client.b, static_cast<std::size_t>(out) - got.size());
        if (r.stop == reactor::PumpStop::kSourceDry) usleep(50);
    }
    EXPECT_EQ(r.stop, reactor::PumpStop::kDone);
    EXPECT_EQ(in, static_cast<long long>(body.size()));
    EXPECT_EQ(out, in);
    EXPECT_TRUE(got == body);
    EXPECT_EQ(pump.remaining(), 0);
    EXPECT_EQ(pump.held(), 0);
    // What came behind the body is still the source's.
    EXPECT_TRUE(take(origin.b, next.size()) == next);
    pool.give(pump.pipe(), true);
}

TEST(SplicePump, WithoutACountRunsToTheSourcesEnd) {
    TcpPair origin, client;
    reactor::PipePool pool(1, 64 * 1024);
    const std::string body = pattern(200000);
    send_all(origin.a, body);
    shutdown(origin.a, SHUT_WR);
    reactor::SplicePump pump(origin.b, client.a, pool.take(), -1);
    long long in = 0, out = 0;
    const reactor::PumpRun r = pump_until(pump, &in, &out);
    EXPECT_EQ(r.stop, reactor::PumpStop::kSourceEnded);
    EXPECT_EQ(in, static_cast<long long>(body.size()));
    EXPECT_EQ(out, in);
    EXPECT_TRUE(take(client.b, body.size()) == body);
    pool.give(pump.pipe(), pump.held() == 0);
}

TEST(SplicePump, AnEndBeforeTheCountIsTheSourcesEnd) {
    TcpPair origin, client;
    reactor::PipePool pool(1, 64 * 1024);
    send_all(origin.a, pattern(1000));
    shutdown(origin.a, SHUT_WR);
    reactor::SplicePump pump(origin.b, client.a, pool.take(), 5000);
    long long in = 0, out = 0;
    EXPECT_EQ(pump_until(pump, &in, &out).stop, reactor::PumpStop::kSourceEnded);
    EXPECT_EQ(out, 1000);
    EXPECT_EQ(pump.remaining(), 4000);
    pool.give(pump.pipe(), true);
}

TEST(SplicePump, AFullSinkStopsTheReadingUntilThePipeDrains) {
    TcpPair origin, client;
    reactor::PipePool pool(1, 64 * 1024);
    // More than the client's connection buffers while it reads nothing.
    const std::string body = pattern(32 << 20);
    reactor::SplicePump pump(origin.b, client.a, pool.take(), static_cast<long long>(body.size()));
    Writer writer(origin.a, body);
    long long in = 0, out = 0;
    reactor::PumpRun r{};
    for (int i = 0; i < 200000; ++i) {
        r = pump.run(true, 1LL << 40);
        in += r.in;
        out += r.out;
        if (r.stop == reactor::PumpStop::kSinkFull) break;
        usleep(20);
    }
    ASSERT_EQ(r.stop, reactor::PumpStop::kSinkFull);
    EXPECT_GT(pump.held(), 0);
    // Nothing more is taken from the source while the pipe holds bytes.
    const long long before = in;
    r = pump.run(true, 1LL << 40);
    EXPECT_EQ(r.stop, reactor::PumpStop::kSinkFull);
    EXPECT_EQ(in + r.in, before);
    // Paused for reading, the pump only empties the pipe.
    std::string got = take(client.b, static_cast<std::size_t>(out));
    for (int i = 0; i < 20000 && pump.held() > 0; ++i) {
        r = pump.run(false, 1LL << 40);
        out += r.out;
        EXPECT_EQ(r.in, 0);
        got += take(client.b, static_cast<std::size_t>(out) - got.size());
    }
    EXPECT_EQ(pump.held(), 0);
    EXPECT_EQ(pump.run(false, 1LL << 40).stop, reactor::PumpStop::kSourcePaused);
    // Then it all goes through, in order.
    for (int i = 0; i < 200000 && r.stop != reactor::PumpStop::kDone; ++i) {
        r = pump.run(true, 1LL << 40);
        out += r.out;
        got += take(client.b, static_cast<std::size_t>(out) - got.size());
        if (r.stop == reactor::PumpStop::kSourceDry) usleep(50);
    }
    EXPECT_EQ(r.stop, reactor::PumpStop::kDone);
    EXPECT_TRUE(got == body);
    pool.give(pump.pipe(), true);
}

TEST(SplicePump, ABudgetEndsARunAndAFailedSinkIsTold) {
    TcpPair origin, client;
    reactor::PipePool pool(1, 64 * 1024);
    send_all(origin.a, pattern(1 << 20));
    reactor::SplicePump pump(origin.b, client.a, pool.take(), 1 << 20);
    std::string got;
    reactor::PumpRun r = pump.run(true, 128 * 1024);
    EXPECT_EQ(r.stop, reactor::PumpStop::kBudget);
    EXPECT_GE(r.out, 128 * 1024);
    EXPECT_LT(r.out, 1 << 20);
    // The client goes away with a reset: the next write fails on the sink's side.
    const linger zero{1, 0};
    setsockopt(client.b, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    close(client.b);
    client.b = -1;
    for (int i = 0; i < 1000; ++i) {
        r = pump.run(true, 1LL << 40);
        if (r.stop == reactor::PumpStop::kSinkError) break;
        usleep(100);
    }
    EXPECT_EQ(r.stop, reactor::PumpStop::kSinkError);
    EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << r.error;
    pool.give(pump.pipe(), pump.held() == 0);
}

TEST(PipePool, KeepsToItsBoundAndReusesEmptyPipes) {
    reactor::PipePool pool(2, 64 * 1024);
    const reactor::Pipe first = pool.take();
    const reactor::Pipe second = pool.take();
    ASSERT_TRUE(first.valid() && second.valid());
    EXPECT_GE(first.capacity, 4096);
    EXPECT_FALSE(pool.take().valid());  // past the bound: the caller copies
    pool.give(first, true);
    EXPECT_EQ(pool.idle(), 1u);
    const reactor::Pipe again = pool.take();
    EXPECT_EQ(again.read_end, first.read_end);  // the idle one, reused
    pool.give(again, false);                    // still holding bytes: closed, not kept
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(fcntl(first.read_end, F_GETFD), -1);
    pool.give(second, true);
    EXPECT_EQ(pool.in_use(), 0u);
}

}  // namespace
