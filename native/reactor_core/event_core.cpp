/*
 * Wraps an epoll set and a queue of postponed tokens. A descriptor is registered with a token,
 * poll() copies the ready events into batch_ with their bits translated, and the caller reads them
 * from there. The deferred queue is independent of epoll: poll() neither fills nor drains it.
 * open() has to succeed first, otherwise registration and polling fail with EBADF.
 */
#include "reactor_core/event_core.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace reactor {

EventCore::~EventCore() { close(); }

int EventCore::open() {
    if (epfd_ >= 0) {
        return 0;
    }
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    return epfd_ < 0 ? -1 : 0;
}

void EventCore::close() {
    if (epfd_ >= 0) {
        ::close(epfd_);
        epfd_ = -1;
    }
    batch_.clear();
    deferred_.clear();
    deferred_head_ = 0;
}

namespace {

int control(int epfd, int op, int fd, std::uint32_t events, void *token) {
    if (epfd < 0) {
        errno = EBADF;
        return -1;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = token;
    return epoll_ctl(epfd, op, fd, &ev);
}

}  // namespace

int EventCore::add(int fd, void *token) {
    // Edge-triggered, so readiness is announced on change: the user has to read or write until
    // EAGAIN, or remember the unfinished work itself.
    return control(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, token);
}

int EventCore::add_reader(int fd, void *token) {
    return control(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, token);
}

int EventCore::remove(int fd) { return control(epfd_, EPOLL_CTL_DEL, fd, 0, nullptr); }

// Errors and hangups wake both directions, so whichever is tried next meets the failure. EPOLLIN |
// EPOLLRDHUP gives kReadable | kHangup, 1 | 4 = 5.
std::uint32_t translate_events(std::uint32_t e) {
    std::uint32_t out = 0;
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        out |= kReadable;
    }
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
        out |= kWritable;
    }
    if (e & (EPOLLRDHUP | EPOLLHUP)) {
        out |= kHangup;
    }
    return out;
}

int EventCore::poll(int budget) {
    batch_.clear();
    if (epfd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (budget <= 0) {
        return 0;
    }
    epoll_event events[kDefaultBudget];
    // Bounded by the stack array: a budget of 500 still takes at most 128.
    const int cap = budget < kDefaultBudget ? budget : kDefaultBudget;
    int n;
    do {
        n = epoll_wait(epfd_, events, cap, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -1;
    }
    batch_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        batch_.push_back({events[i].data.ptr, translate_events(events[i].events)});
    }
    return n;
}

void *EventCore::take_deferred() {
    // Advancing the head avoids shifting the vector at each take. Storage is reset once the last
    // token is out.
    void *token = deferred_[deferred_head_++];
    if (deferred_head_ == deferred_.size()) {
        deferred_.clear();
        deferred_head_ = 0;
    }
    return token;
}

}  // namespace reactor
