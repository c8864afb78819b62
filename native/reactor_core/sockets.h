// Socket set-up for the reactor: listening sockets, non-blocking connects,
// accepts. Python-free; every call reports errno on failure.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace reactor {

struct Address {
    sockaddr_storage storage;
    socklen_t len;
};

// Resolves host and port (numeric port; host NULL or "" = every local
// address when `passive`). 0, or a getaddrinfo error code (EAI_*).
int resolve(const char *host, int port, bool passive, std::vector<Address> &out);

// A non-blocking, close-on-exec TCP socket bound to `addr` and listening.
// SO_REUSEADDR always, SO_REUSEPORT on request, IPV6_V6ONLY for IPv6, and
// TCP_NODELAY, which Linux copies to every connection it accepts.
// The descriptor, or -1 with errno.
int open_listener(const Address &addr, int backlog, bool reuse_port);

// Starts a non-blocking connect of a new TCP socket to `addr`. The
// descriptor (connected or connecting: `*in_progress` tells), or -1 with errno.
int start_connect(const Address &addr, bool *in_progress);

// The pending error of a connecting socket (0 when it connected).
int socket_error(int fd);

// Accepts one connection, non-blocking and close-on-exec. Its socket options
// are the listener's (TCP_NODELAY included): none is set per connection.
// The descriptor, or -1 with errno (EAGAIN when none is waiting).
int accept_connection(int listener, Address *peer);

// Sets TCP_NODELAY (errors ignored: not every socket is TCP).
void set_nodelay(int fd);

}  // namespace reactor
