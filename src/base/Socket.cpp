#include "base/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/SecureChannels.h"

namespace pyrelle {

int Socket::drainSeconds = 10;
int Socket::drainTotalSeconds = 30;

Socket::Socket(int fd) : sock(fd), input(new BufferedInputStream(fd, 4096)), peer("unknown") {}

Socket::~Socket() {
    delete input;
    input = nullptr;
    if (sock < 0) return;
    drain();
    ::close(sock);
    sock = -1;
}

void Socket::drain() {
    if (sock < 0 || drained) return;
    drained = true;
    // Shut down for writing so the peer sees the end of the reply, then
    // drain what it still sends: closing with unread input would reset the
    // connection and could destroy the reply before the peer read it.
    shutdown(sock, SHUT_WR);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char discard[4096];
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t passed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        int64_t left = (int64_t)drainTotalSeconds * 1000 - passed;
        if (left <= 0) break;
        int64_t wait = (int64_t)drainSeconds * 1000;
        if (wait > left) wait = left;
        struct pollfd p;
        p.fd = sock;
        p.events = POLLIN;
        p.revents = 0;
        int rc = poll(&p, 1, (int)wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n;
        do {
            n = ::read(sock, discard, sizeof discard);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
    }
}

const String& Socket::peerAddress() {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getpeername(sock, (struct sockaddr*)&addr, &len) == 0 && addr.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) peer.assign(text);
    } else {
        SecureChannels::peerOf(sock, peer);
    }
    return peer;
}

}  // namespace pyrelle
