#pragma once

#include "base/Socket.h"

namespace pyrelle {

// A listening TCP socket on all local addresses. Binding is retried once a
// second, 600 times, so a restarted server waits for its port to come free.
// The descriptor is kept for the life of the process.
class ServerSocket {
public:
    explicit ServerSocket(int port);  // throws Exception*
    Socket* accept();                 // new Socket; throws Exception*
    int getFd() const { return fd; }
    int getPort() const { return port; }

    static int bindAttempts;  // 600; tests may lower it

private:
    int port;
    int fd;
};

}  // namespace pyrelle
