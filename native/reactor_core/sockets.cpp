/*
 * Creates non-blocking, close-on-exec TCP sockets and the addresses they use. resolve() turns a
 * host and port into Address values, which open_listener() binds or start_connect() dials;
 * accept_connection() then takes peers from a listener. The socket calls report failure as -1 with
 * errno, while resolve() and socket_error() return the error code itself.
 */
#include "reactor_core/sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace reactor {

// A non-zero result is a getaddrinfo code, not an errno value. Addresses are appended, so `out`
// may already hold those of another host.
int resolve(const char *host, int port, bool passive, std::vector<Address> &out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    // A null host yields the wildcard address when passive and loopback otherwise.
    if (host != nullptr && *host == '\0') {
        host = nullptr;
    }
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        return rc;
    }
    for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            continue;
        }
        Address a{};
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        bool seen = false;
        for (const Address &b : out) {
            // Compares against earlier contents of `out` too, so two names for one address leave a
            // single entry and a listener isn't bound twice.
            seen = seen || (b.len == a.len && std::memcmp(&b.storage, &a.storage, a.len) == 0);
        }
        if (!seen) {
            out.push_back(a);
        }
    }
    freeaddrinfo(found);
    return 0;
}

namespace {

int fail_and_close(int fd) {
    // close() may overwrite errno, and the caller needs the original cause.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace

int open_listener(const Address &addr, int backlog, bool reuse_port) {
    const int family = addr.storage.ss_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return fail_and_close(fd);
    }
    if (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
        return fail_and_close(fd);
    }
    // Keeps the IPv6 wildcard from claiming IPv4 as well, so separate listeners for both families
    // can share a port.
    if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        return fail_and_close(fd);
    }
    set_nodelay(fd);  // inherited by the accepted sockets
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr.storage), addr.len) < 0 ||
        listen(fd, backlog) < 0) {
        return fail_and_close(fd);
    }
    return fd;
}

// With `*in_progress` true, wait until the descriptor is writable, then ask socket_error() for the
// outcome. False means the connection is already established.
int start_connect(const Address &addr, bool *in_progress) {
    const int fd =
        socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    set_nodelay(fd);
    *in_progress = false;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr.storage), addr.len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (errno != EINPROGRESS) {
            return fail_and_close(fd);
        }
        *in_progress = true;
    }
    return fd;
}

// Returns 0 when no error is pending. Reading SO_ERROR also clears it, so keep the result.
int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        return errno;
    }
    return err;
}

int accept_connection(int listener, Address *peer) {
    for (;;) {
        // accept4 overwrites the length with the peer's real size, so the full capacity is
        // restored before each try.
        peer->len = sizeof peer->storage;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer->storage), &peer->len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        // An empty queue also ends here, as -1 with EAGAIN.
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Failure is ignored because the option affects latency, not correctness.
void set_nodelay(int fd) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace reactor
