// The reactor's event core: one edge-triggered epoll set over many
// descriptors, drained in bounded batches, and a FIFO of tokens whose work
// was left for the next batch (a socket still readable when its read budget
// ran out, or one that became readable while its reading was paused).
//
// Nothing here knows what a token stands for; the glue registers each
// descriptor with a pointer of its own and gets that pointer back with the
// ready events. No interpreter types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reactor {

// Event bits reported for a descriptor, a subset of the epoll ones.
enum : std::uint32_t {
    kReadable = 1u << 0,  // data, end of stream, or an error to read
    kWritable = 1u << 1,  // send space, or an error to meet at the next send
    kHangup = 1u << 2,    // the peer closed or reset (reading will tell which)
};

struct ReadyEvent {
    void *token;
    std::uint32_t events;  // kReadable | kWritable | kHangup
};

class EventCore {
public:
    // The most events one batch takes from the kernel. What is left stays
    // ready in the kernel's list, so the epoll descriptor stays readable
    // and the loop calls again.
    static constexpr int kDefaultBudget = 128;

    EventCore() = default;
    EventCore(const EventCore &) = delete;
    EventCore &operator=(const EventCore &) = delete;
    ~EventCore();

    // Creates the epoll set. 0, or -1 with errno.
    int open();
    // Closes the epoll set (idempotent). Registered descriptors stay open.
    void close();
    int fd() const { return epfd_; }

    // Watches `fd` for reading and writing, edge-triggered, reporting
    // `token`. 0, or -1 with errno.
    int add(int fd, void *token);
    // Watches `fd` for reading only (listening sockets). 0, or -1 with errno.
    int add_reader(int fd, void *token);
    // Stops watching `fd`. 0, or -1 with errno.
    int remove(int fd);

    // Takes up to `budget` ready events from the kernel without waiting.
    // The batch is valid until the next call. -1 with errno on failure.
    int poll(int budget = kDefaultBudget);
    const std::vector<ReadyEvent> &batch() const { return batch_; }

    // Work left for later, in FIFO order.
    void defer(void *token) { deferred_.push_back(token); }
    bool has_deferred() const { return deferred_head_ < deferred_.size(); }
    std::size_t deferred_count() const { return deferred_.size() - deferred_head_; }
    // Takes the oldest deferred token (has_deferred() must hold).
    void *take_deferred();

private:
    int epfd_ = -1;
    std::vector<ReadyEvent> batch_;
    std::vector<void *> deferred_;
    std::size_t deferred_head_ = 0;
};

// Maps epoll's event bits to the core's.
std::uint32_t translate_events(std::uint32_t epoll_events);

}  // namespace reactor
