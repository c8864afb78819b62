// Moving bytes from one socket to another inside the kernel: splice(2)
// through a pipe, so that a body that is relayed unchanged never crosses
// into user space. A SplicePump takes at most `count` bytes from its source
// (exactly the body: bytes behind it stay in the socket for the next reader)
// or, without a count, everything until the source ends; it stops at the
// first side that cannot go on and says which. Pipes come from a bounded
// PipePool and go back to it empty. Python-free; the reactor's glue drives
// a pump from the readiness of both descriptors.
#pragma once

#include <cstddef>

namespace reactor {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    long long capacity = 0;  // bytes the pipe holds at most
    bool valid() const { return read_end >= 0; }
};

// Pipes for relays: at most `bound` exist at once (in use or kept idle), so
// descriptors and pipe memory stay bounded; past the bound the caller
// relays by copying. Idle pipes are kept for the next relay.
class PipePool {
public:
    // At most `bound` pipes, each asked to hold `size` bytes (the system's
    // default size stays when it refuses, as past its per-user pipe limit).
    PipePool(std::size_t bound, long long size) : bound_(bound), size_(size) {}
    PipePool(const PipePool &) = delete;
    PipePool &operator=(const PipePool &) = delete;
    ~PipePool();

    // An empty pipe, or an invalid one when the bound is reached or no pipe
    // can be made (errno then tells why).
    Pipe take();
    // Gives a pipe back. One that still holds bytes is closed, not kept:
    // its bytes belong to a relay that was cut short.
    void give(Pipe pipe, bool empty);

    std::size_t in_use() const { return in_use_; }
    std::size_t idle() const { return idle_count_; }

private:
    static constexpr std::size_t kIdleKept = 64;
    std::size_t bound_;
    long long size_;
    std::size_t in_use_ = 0;
    std::size_t idle_count_ = 0;
    Pipe idle_[kIdleKept];
};

// Why a pump stopped.
enum class PumpStop {
    kDone,          // `count` bytes moved and all given to the sink
    kSourceDry,     // the source has nothing now (EAGAIN): await its readiness
    kSinkFull,      // the sink takes nothing now (EAGAIN): await its readiness
    kSourceEnded,   // the source's end of stream, everything before it given to the sink
    kSourcePaused,  // the pipe is empty and the caller said not to read now
    kBudget,        // `budget` bytes went out in this run: others get their turn
    kSourceError,   // reading the source failed (`error` holds errno)
    kSinkError,     // writing the sink failed (`error` holds errno)
};

struct PumpRun {
    PumpStop stop;
    long long in;   // bytes taken from the source in this run
    long long out;  // bytes given to the sink in this run
    int error;      // errno of kSourceError / kSinkError, else 0
};

class SplicePump {
public:
    // From `from` to `to` through `pipe` (owned by the caller); `count`
    // bytes, or below 0 until the source ends.
    SplicePump(int from, int to, Pipe pipe, long long count)
        : from_(from), to_(to), pipe_(pipe), remaining_(count), until_end_(count < 0) {}

    // Moves bytes until a side cannot go on or `budget` bytes went out.
    // The pipe is always emptied into the sink before the source is read
    // again; with `may_read` false only the pipe is emptied. Never blocks
    // (both sockets must be non-blocking).
    PumpRun run(bool may_read, long long budget);

    // Bytes taken from the source and not yet given to the sink.
    long long held() const { return held_; }
    // Bytes still to take from the source (a count pump).
    long long remaining() const { return remaining_; }
    const Pipe &pipe() const { return pipe_; }

private:
    int from_;
    int to_;
    Pipe pipe_;
    long long remaining_;
    long long held_ = 0;
    bool until_end_;
    bool source_ended_ = false;
};

}  // namespace reactor
