#include "base/ServerSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/BaseLog.h"
#include "base/Exception.h"

namespace pyrelle {

int ServerSocket::bindAttempts = 600;
int ServerSocket::retryPauseMillis = 100;

ServerSocket::ServerSocket(int portNo) : port(portNo), fd(-1) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw new Exception("socket() failed");

    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
        BaseLog::log(1, "SO_REUSEADDR activated");
    } else {
        int e = errno;
        BaseLog::log(1, scratch.append("set SO_REUSEADDR: errno = ")->append(e)->append(" <")
                       ->append(strerror(e))->append(">"));
    }

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    // A restarted server waits here until the old one's port comes free.
    bool bound = false;
    for (int attempt = 0; attempt < bindAttempts; attempt++) {
        if (attempt > 0) sleep(1);
        if (bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
            bound = true;
            break;
        }
        // Said at once and then once a minute, so that the administrator
        // does not wait in silence; at start-up the log is not open yet, so
        // standard error gets it too.
        if (attempt % 60 == 0) {
            int e = errno;
            String line;
            line.append("cannot bind socket to port ")->append(port)->append(": ")->append(strerror(e));
            if (attempt + 1 < bindAttempts) line.append(", trying again once a second");
            fprintf(stderr, "Pyrelle: %s\n", line.cstr());
            BaseLog::log(1, scratch.append(line));
        }
    }
    if (!bound) {
        ::close(fd);
        fd = -1;
        throw new Exception("cannot bind socket to port %d", port);
    }
    if (port == 0) {
        // Port 0 asks the system for a free port; record the one it chose.
        socklen_t len = sizeof addr;
        if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0) port = ntohs(addr.sin_port);
    }
    // A backlog beyond the system's limit is cut to that limit: bursts of
    // clients then wait in the kernel instead of for its retransmissions.
    if (listen(fd, INT_MAX) != 0) {
        ::close(fd);
        fd = -1;
        throw new Exception("listen() failed");
    }
}

Socket* ServerSocket::accept() {
    bool shortage = false;
    for (;;) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Replies are whole when written: Nagle's wait for the peer's
            // delayed acknowledgement would only add 40 ms to each.
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return new Socket(client);
        }
        int e = errno;
        switch (e) {
            // Interruptions and connections that failed before being picked
            // up concern that one peer, not the listening socket.
            case EINTR:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;
            // Short of descriptors or memory, or the peer gave up: the
            // connection waits in the queue until there is room again. Told
            // once per burst.
            case ECONNABORTED:
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                if (!shortage) {
                    BaseLog::log(1, scratch.append("accept() failed on port ")->append((int32_t)port)
                                   ->append(": ")->append(strerror(e))->append(", retrying"));
                    shortage = true;
                }
                if (e != ECONNABORTED) usleep(retryPauseMillis * 1000);
                continue;
            default:
                throw new Exception("accept() failed on port %d", port);
        }
    }
}

void ServerSocket::shut() {
    // Wakes an accept() blocked in another thread; it then fails.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace pyrelle
