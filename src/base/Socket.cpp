#include "base/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pyrelle {

int Socket::drainSeconds = 10;

Socket::Socket(int fd) : sock(fd), input(new BufferedInputStream(fd, 4096)), peer("unknown") {}

Socket::~Socket() {
    delete input;
    input = nullptr;
    if (sock < 0) return;
    // Shut down for writing so the peer sees the end of the reply, then
    // drain what it still sends: closing with unread input would reset the
    // connection and could destroy the reply before the peer read it.
    shutdown(sock, SHUT_WR);
    char discard[4096];
    for (;;) {
        struct pollfd p;
        p.fd = sock;
        p.events = POLLIN;
        p.revents = 0;
        int rc = poll(&p, 1, drainSeconds * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n;
        do {
            n = ::read(sock, discard, sizeof discard);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
    }
    ::close(sock);
    sock = -1;
}

const String& Socket::peerAddress() {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getpeername(sock, (struct sockaddr*)&addr, &len) == 0 && addr.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) peer.assign(text);
    }
    return peer;
}

}  // namespace pyrelle
