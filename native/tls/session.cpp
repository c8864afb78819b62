/*
 * Runs TLS over a non-blocking descriptor by turning the result of each OpenSSL call into a Step.
 * attach() must succeed first, since it makes the SSL object the other methods use and ties it to
 * a BIO. handshake(), read(), write() and shutdown() start from an empty error queue and a zero
 * errno, and hand failures to classify(). The BIO callbacks reach classify() only through retry
 * flags and errno, so nothing in between may disturb either.
 */
#include "tls/session.h"

#include <cerrno>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace tls {

namespace {

constexpr std::size_t kMaxCall = 1 << 30;  // SSL_read/SSL_write take an int

int io_read(BIO *bio, char *buf, int len) {
    auto *io = static_cast<Session::SocketIo *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(io->fd, buf, static_cast<std::size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        // A read that fills the buffer leaves the question open: 5 bytes got of 5 asked gives
        // false though the socket may now be empty, 3 of 5 gives true. End of stream, 0 bytes,
        // counts as short too.
        io->short_read = n < len;
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        io->short_read = true;
        // Without this flag SSL_get_error would report a failed system call, not a wait.
        BIO_set_retry_read(bio);
    }
    return -1;
}

// Without SIGPIPE: a peer gone is EPIPE.
int io_write(BIO *bio, const char *buf, int len) {
    auto *io = static_cast<Session::SocketIo *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(io->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

// Other commands answer 0, so the kTLS queries in ktls_send() and ktls_recv() come out false on
// this BIO.
long io_ctrl(BIO *, int cmd, long, void *) {
    // A flush has nothing to do: every write goes to the socket at once.
    return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0;
}

// The method, made once and shared by every session.
BIO_METHOD *socket_method() {
    // A failed creation is kept as well: the null stays for the life of the process, and attach()
    // then fails for sessions without kTLS.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellix socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, io_read);
            BIO_meth_set_write(m, io_write);
            BIO_meth_set_ctrl(m, io_ctrl);
        }
        return m;
    }();
    return method;
}

}  // namespace

// Frees the BIO along with the connection but leaves the descriptor open; a null ssl_ is accepted.
Session::~Session() { SSL_free(ssl_); }

bool Session::attach(SSL_CTX *ctx, int fd, Role role) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) {
        ERR_clear_error();
        return false;
    }
    io_.fd = fd;
    BIO *bio = nullptr;
    if ((SSL_get_options(ssl_) & SSL_OP_ENABLE_KTLS) != 0) {
        // io_.short_read is not updated on this path, so it stays false and drained() with it.
        bio = BIO_new_socket(fd, BIO_NOCLOSE);
    } else if (BIO_METHOD *method = socket_method(); method != nullptr) {
        bio = BIO_new(method);
        if (bio != nullptr) {
            // The BIO keeps this address, so the Session must stay in place while ssl_ lives.
            BIO_set_data(bio, &io_);
            BIO_set_init(bio, 1);
        }
    }
    if (bio == nullptr) {
        ERR_clear_error();
        return false;
    }
    SSL_set_bio(ssl_, bio, bio);  // the session owns it now
    if (role == Role::kClient) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    return true;
}

namespace {

// Before each call: SSL_get_error reads the thread's error queue, so it
// must start empty. classify() leaves it so, and so does the interpreter's
// ssl module; looking costs less than clearing its sixteen slots each time.
void start_call() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
    // classify() takes a zero errno to mean end of stream, so a value left by an earlier call
    // would turn a cut connection into a failure.
    errno = 0;
}

}  // namespace

// What a call that returned `ret` <= 0 needs. The thread's error queue is
// left empty: the interpreter's ssl module reads the same queue.
Step Session::classify(int ret) {
    const int err = SSL_get_error(ssl_, ret);
    const int saved_errno = errno;
    Step step;
    switch (err) {
    case SSL_ERROR_WANT_READ: step = Step::kWantRead; break;
    case SSL_ERROR_WANT_WRITE: step = Step::kWantWrite; break;
    case SSL_ERROR_ZERO_RETURN: step = Step::kClosed; break;
    case SSL_ERROR_SYSCALL:
        // No queued error and no errno: the stream ended without a close_notify. After a reset,
        // errno is ECONNRESET and the other branch keeps it for sys_errno().
        if (ERR_peek_error() == 0 && saved_errno == 0) {
            step = Step::kTruncated;
        } else {
            errno_ = saved_errno;
            reason_ = saved_errno != 0 ? std::strerror(saved_errno) : "system call failed";
            step = Step::kFailed;
        }
        break;
    case SSL_ERROR_SSL:
        // OpenSSL may also report the same cut stream as a protocol error, so both cases give one
        // Step.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            step = Step::kTruncated;
        } else {
            const unsigned long code = ERR_peek_error();
            const char *text = code != 0 ? ERR_reason_error_string(code) : nullptr;
            reason_ = text != nullptr ? text : "protocol error";
            errno_ = 0;
            step = Step::kFailed;
        }
        break;
    default:
        reason_ = "unexpected TLS state";
        step = Step::kFailed;
        break;
    }
    ERR_clear_error();
    return step;
}

Step Session::handshake() {
    start_call();
    const int ret = SSL_do_handshake(ssl_);
    return ret == 1 ? Step::kDone : classify(ret);
}

Step Session::read(void *buf, std::size_t n, std::size_t *got) {
    start_call();
    const int ret = SSL_read(ssl_, buf, static_cast<int>(n < kMaxCall ? n : kMaxCall));
    if (ret > 0) {
        *got = static_cast<std::size_t>(ret);
        return Step::kDone;
    }
    *got = 0;
    return classify(ret);
}

Step Session::write(const void *buf, std::size_t n, std::size_t *put) {
    start_call();
    const int ret = SSL_write(ssl_, buf, static_cast<int>(n < kMaxCall ? n : kMaxCall));
    if (ret > 0) {
        *put = static_cast<std::size_t>(ret);
        return Step::kDone;
    }
    *put = 0;
    return classify(ret);
}

Step Session::shutdown() {
    start_call();
    const int ret = SSL_shutdown(ssl_);
    if (ret == 1) {
        return Step::kDone;
    }
    // Zero means our close_notify went out and the peer's has not come. It is not an error, so
    // classify() is not asked.
    if (ret == 0) {
        return Step::kWantRead;
    }
    return classify(ret);
}

// Counts bytes of an incomplete record too, so true does not promise that read() yields plaintext.
bool Session::pending() const { return SSL_has_pending(ssl_) == 1; }

bool Session::reused() const { return SSL_session_reused(ssl_) == 1; }

bool Session::ktls_send() const { return BIO_get_ktls_send(SSL_get_wbio(ssl_)); }

bool Session::ktls_recv() const { return BIO_get_ktls_recv(SSL_get_rbio(ssl_)); }

const char *Session::version() const { return SSL_get_version(ssl_); }

const char *Session::cipher() const { return SSL_get_cipher_name(ssl_); }

int Session::cipher_bits() const { return SSL_get_cipher_bits(ssl_, nullptr); }

std::string Session::alpn() const {
    const unsigned char *data = nullptr;
    unsigned int len = 0;
    // The name is not null-terminated and belongs to OpenSSL, hence the copy by length.
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(data), len);
}

const char *Session::server_name() const {
    return SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
}

}  // namespace tls
