// One TLS connection (server or client) over a non-blocking socket: OpenSSL reads and
// writes the descriptor itself (through a BIO of ours over recv and send),
// so a record costs no copy between buffers of ours; every call returns at
// once with what it needs next. The BIO remembers whether the socket's last
// read came up short, which tells the caller the socket is drained without
// one more read. A context with kTLS on gets OpenSSL's own socket BIO
// instead, the one that can hand the keys to the kernel; its reads do not
// say when the socket is drained, so the caller reads until kWantRead.
// Python-free; the caller drives it from readiness events.
#pragma once

#include <cstddef>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tls {

enum class Step {
    kDone,       // the call did its work
    kWantRead,   // wait until the socket is readable, then call again
    kWantWrite,  // wait until the socket is writable, then call again
    kClosed,     // the peer's close_notify arrived: it sends nothing more
    kTruncated,  // the stream ended without close_notify
    kFailed,     // a protocol or socket error: reason() and sys_errno() tell
};

class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    enum class Role { kServer, kClient };

    // A session of `ctx` on `fd` (which stays the caller's), accepting or
    // connecting. False when OpenSSL has no memory for it.
    bool attach(SSL_CTX *ctx, int fd, Role role = Role::kServer);
    // The connection itself, for the set-up a client needs before its
    // handshake (client_context.h).
    SSL *handle() const { return ssl_; }

    Step handshake();
    // Plaintext into `buf`; `*got` bytes on kDone.
    Step read(void *buf, std::size_t n, std::size_t *got);
    // Plaintext from `buf`; `*put` bytes taken on kDone (maybe fewer than n).
    // After kWantRead/kWantWrite the same bytes (or more) are offered again.
    Step write(const void *buf, std::size_t n, std::size_t *put);
    // Sends close_notify. kDone once both sides' were sent; kWantRead when
    // ours is sent and the peer's awaited (read() then sees kClosed).
    Step shutdown();
    // Whether OpenSSL holds bytes read from the socket and not yet given out.
    bool pending() const;
    // Whether every byte the socket had was read: its last read came up
    // short (or would have blocked) and OpenSSL holds none of them.
    bool drained() const { return io_.short_read && !pending(); }

    // What the BIO works on (socket_bio.cpp's callbacks use it).
    struct SocketIo {
        int fd = -1;
        bool short_read = false;
    };

    const std::string &reason() const { return reason_; }
    int sys_errno() const { return errno_; }

    bool reused() const;
    // Whether the kernel encrypts what is sent / decrypts what is received
    // (kTLS took the keys).
    bool ktls_send() const;
    bool ktls_recv() const;
    const char *version() const;
    const char *cipher() const;
    int cipher_bits() const;
    // The protocol chosen by ALPN, or empty.
    std::string alpn() const;
    // The name the client asked for by SNI, or NULL.
    const char *server_name() const;

private:
    SSL *ssl_ = nullptr;
    SocketIo io_;
    std::string reason_;
    int errno_ = 0;

    Step classify(int ret);
};

}  // namespace tls
