#pragma once

#include "base/Socket.h"

namespace pyrelle {

// A listening TCP socket on all local addresses. Binding is retried once a
// second, 600 times, so a restarted server waits for its port to come free.
// The descriptor is kept for the life of the process.
class ServerSocket {
public:
    explicit ServerSocket(int port);  // throws Exception*
    // New Socket. A shortage of descriptors or memory is logged once and
    // waited out; any other failure of the listening socket (or shut())
    // throws Exception* "accept() failed on port <port>".
    Socket* accept();
    // Shuts the listening socket down: a pending or later accept() throws.
    void shut();
    int getFd() const { return fd; }
    int getPort() const { return port; }

    static int bindAttempts;      // 600; tests may lower it
    static int retryPauseMillis;  // pause before accept() tries again after a shortage

private:
    int port;
    int fd;
};

}  // namespace pyrelle
