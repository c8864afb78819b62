/*
 * Sends bytes on a non-blocking basis and keeps, in one growing buffer, whatever the kernel did
 * not take. The live bytes lie between head_ and tail_: append adds at the tail through reserve,
 * while flush and consume advance the head. Once both meet, drained rewinds them and frees the
 * buffer. write goes to the socket directly only while nothing is queued, which keeps the byte
 * order.
 */
#include "reactor_core/write_queue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace reactor {

namespace {
constexpr std::size_t kMaxPieces = 64;
constexpr std::size_t kMinCapacity = 4096;
}  // namespace

long send_pieces(int fd, const iovec *pieces, std::size_t count) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(pieces);
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return -1;
    }
}

void WriteQueue::release() {
    if (empty() && data_ != nullptr) {
        std::free(data_);
        data_ = nullptr;
        cap_ = 0;
        head_ = tail_ = 0;
    }
}

void WriteQueue::drained() {
    head_ = tail_ = 0;
    release();
}

// Makes room behind tail_ in one of three ways: it is there already, the live bytes slide to the
// front, or a larger buffer replaces this one. On false the old buffer and its bytes are
// untouched.
bool WriteQueue::reserve(std::size_t more) {
    if (cap_ - tail_ >= more) {
        return true;
    }
    const std::size_t used = size();
    // Slides only when at most half the buffer is live, so little is copied for the room won. With
    // cap_ 4096, head_ 3000, tail_ 4000 and 500 wanted, 1000 bytes move to the front.
    if (head_ > 0 && cap_ - used >= more && used <= cap_ / 2) {
        std::memmove(data_, data_ + head_, used);
        head_ = 0;
        tail_ = used;
        return true;
    }
    std::size_t want = cap_ < kMinCapacity ? kMinCapacity : cap_;
    while (want - used < more) {
        // Stops before doubling could wrap around, which would leave a buffer smaller than its
        // contents.
        if (want > (static_cast<std::size_t>(-1) >> 2)) {
            return false;
        }
        want *= 2;
    }
    char *grown = static_cast<char *>(std::malloc(want));
    if (grown == nullptr) {
        return false;
    }
    if (used > 0) {
        std::memcpy(grown, data_ + head_, used);
    }
    std::free(data_);
    data_ = grown;
    cap_ = want;
    head_ = 0;
    tail_ = used;
    return true;
}

bool WriteQueue::append(const void *bytes, std::size_t n) {
    if (n == 0) {
        return true;
    }
    if (!reserve(n)) {
        return false;
    }
    // The source must not point into this queue, since reserve may have moved or freed the buffer.
    std::memcpy(data_ + tail_, bytes, n);
    tail_ += n;
    return true;
}

void WriteQueue::consume(std::size_t n) {
    head_ += n < size() ? n : size();
    if (empty()) {
        drained();
    }
}

SendResult WriteQueue::write(int fd, const iovec *pieces, std::size_t count) {
    std::size_t skip = 0;     // whole pieces sent
    std::size_t partial = 0;  // bytes sent of the first piece not sent whole
    if (empty()) {
        while (skip < count) {
            const std::size_t batch = count - skip < kMaxPieces ? count - skip : kMaxPieces;
            std::size_t want = 0;
            for (std::size_t i = 0; i < batch; ++i) {
                want += pieces[skip + i].iov_len;
            }
            const long sent = send_pieces(fd, pieces + skip, batch);
            if (sent < 0) {
                return SendResult::kError;
            }
            auto left = static_cast<std::size_t>(sent);
            // Pieces of 10, 20 and 30 bytes with 25 sent give skip 1 and partial 15: the last 5
            // bytes of the second piece and the whole third are queued. Empty pieces are passed
            // over.
            while (skip < count && left >= pieces[skip].iov_len) {
                left -= pieces[skip].iov_len;
                ++skip;
            }
            partial = left;
            // A short send means the socket is full, so another call would be wasted.
            if (static_cast<std::size_t>(sent) < want) {
                break;
            }
        }
    }
    if (skip == count) {
        return SendResult::kDone;
    }
    for (std::size_t i = skip; i < count; ++i) {
        const char *base = static_cast<const char *>(pieces[i].iov_base);
        const std::size_t off = i == skip ? partial : 0;
        if (!append(base + off, pieces[i].iov_len - off)) {
            return SendResult::kNoMemory;
        }
    }
    return SendResult::kBlocked;
}

SendResult WriteQueue::flush(int fd) {
    while (!empty()) {
        iovec piece{data_ + head_, size()};
        const long sent = send_pieces(fd, &piece, 1);
        if (sent < 0) {
            return SendResult::kError;
        }
        if (sent == 0) {
            return SendResult::kBlocked;
        }
        head_ += static_cast<std::size_t>(sent);
    }
    drained();
    return SendResult::kDone;
}

}  // namespace reactor
