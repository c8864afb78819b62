/*
 * Relays bytes from one descriptor to another through a kernel pipe, and lends those pipes from a
 * bounded pool. SplicePump::run alternates two steps: it empties the pipe into the sink, and only
 * then takes more from the source, until something stops it. What the pipe holds, what is left to
 * read and whether the source ended outlive a run, so the caller resumes by calling run again.
 * Each valid pipe from take must come back through give, or it counts against the bound for good.
 */
#include "reactor_core/splice_pump.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace reactor {

namespace {

void close_pipe(Pipe pipe) {
    if (pipe.valid()) {
        ::close(pipe.read_end);
        ::close(pipe.write_end);
    }
}

// One splice, retried on EINTR. Bytes moved, 0 at the source's end, -1
// with errno.
long move(int from, int to, long long n) {
    for (;;) {
        const ssize_t moved = ::splice(from, nullptr, to, nullptr, static_cast<std::size_t>(n),
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved >= 0 || errno != EINTR) {
            return static_cast<long>(moved);
        }
    }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

PipePool::~PipePool() {
    for (std::size_t i = 0; i < idle_count_; ++i) {
        close_pipe(idle_[i]);
    }
}

Pipe PipePool::take() {
    if (idle_count_ > 0) {
        ++in_use_;
        return idle_[--idle_count_];
    }
    if (in_use_ + idle_count_ >= bound_) {
        errno = EMFILE;
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
        return {};
    }
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size_));
    // The size asked for may be refused, so the real one is read back: run never asks for more
    // than this per read.
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    ++in_use_;
    return {fds[0], fds[1], capacity > 0 ? capacity : 4096};
}

void PipePool::give(Pipe pipe, bool empty) {
    if (!pipe.valid()) {
        return;
    }
    --in_use_;
    if (empty && idle_count_ < kIdleKept) {
        idle_[idle_count_++] = pipe;
        return;
    }
    close_pipe(pipe);
}

PumpRun SplicePump::run(bool may_read, long long budget) {
    PumpRun r{PumpStop::kDone, 0, 0, 0};
    for (;;) {
        if (held_ > 0) {
            const long n = move(pipe_.read_end, to_, held_);
            if (n < 0) {
                r.stop = would_block() ? PumpStop::kSinkFull : PumpStop::kSinkError;
                r.error = r.stop == PumpStop::kSinkError ? errno : 0;
                return r;
            }
            held_ -= n;
            r.out += n;
            continue;
        }
        // Reached only with the pipe empty, so the end is reported after the last byte went out,
        // also when a count pump's source ends early.
        if (source_ended_) {
            r.stop = PumpStop::kSourceEnded;
            return r;
        }
        if (!until_end_ && remaining_ == 0) {
            r.stop = PumpStop::kDone;
            return r;
        }
        if (!may_read) {
            r.stop = PumpStop::kSourcePaused;
            return r;
        }
        // Checked between reads only, so a run may pass the budget by what the pipe held.
        if (r.out >= budget) {
            r.stop = PumpStop::kBudget;
            return r;
        }
        // Never more than the body: what follows it is the next reader's.
        const long long room = pipe_.capacity;
        // With a capacity of 65536 and 100000 bytes remaining, the first read asks for 65536 and
        // later ones for what is left.
        const long long want = until_end_ || remaining_ > room ? room : remaining_;
        const long n = move(from_, pipe_.write_end, want);
        if (n < 0) {
            r.stop = would_block() ? PumpStop::kSourceDry : PumpStop::kSourceError;
            r.error = r.stop == PumpStop::kSourceError ? errno : 0;
            return r;
        }
        if (n == 0) {
            source_ended_ = true;
            continue;
        }
        held_ += n;
        r.in += n;
        if (!until_end_) {
            remaining_ -= n;
        }
    }
}

}  // namespace reactor
