// The bytes a socket transport owes its peer: what the kernel did not take
// when they were written, in order, sent again when the socket is writable.
//
// Writes try the socket first and only the remainder is copied here, so a
// peer that keeps up never costs a copy. The storage is given back whenever
// the queue drains: a connection that waits for its next request (an idle
// keep-alive client, a pooled origin connection) holds none. Python-free.
#pragma once

#include <cstddef>
#include <sys/uio.h>

namespace reactor {

enum class SendResult {
    kDone,      // everything was sent (the queue is empty)
    kBlocked,   // the kernel took what it could; the rest is queued
    kError,     // the socket failed: errno tells why; the queue is unchanged
    kNoMemory,  // the remainder could not be queued
};

class WriteQueue {
public:
    WriteQueue() = default;
    WriteQueue(const WriteQueue &) = delete;
    WriteQueue &operator=(const WriteQueue &) = delete;
    ~WriteQueue() { release(); }

    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    std::size_t capacity() const { return cap_; }

    // Sends `count` pieces after what is queued: straight to `fd` when the
    // queue is empty, the rest copied behind. Never blocks.
    SendResult write(int fd, const iovec *pieces, std::size_t count);

    // Sends what is queued until done or the socket would block.
    SendResult flush(int fd);

    // Copies bytes behind what is queued without sending. false: no memory.
    bool append(const void *bytes, std::size_t n);

    // The oldest queued byte, for a sender of its own (a TLS session), and
    // the count of bytes it took; the storage goes back once all are taken.
    const char *front() const { return data_ + head_; }
    void consume(std::size_t n);

    // Drops what is queued (the connection is gone) and gives the storage back.
    void clear() {
        head_ = tail_ = 0;
        release();
    }

    // Gives the storage back (only when empty).
    void release();

private:
    char *data_ = nullptr;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t cap_ = 0;

    bool reserve(std::size_t more);
    void drained();
};

// One sendmsg of `count` pieces without blocking and without SIGPIPE,
// retried on EINTR. Bytes sent; 0 when the socket would block; -1 with errno.
long send_pieces(int fd, const iovec *pieces, std::size_t count);

}  // namespace reactor
