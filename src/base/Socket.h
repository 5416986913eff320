#pragma once

#include "base/BufferedInputStream.h"
#include "base/String.h"

namespace pyrelle {

// One accepted connection. Destruction closes gracefully: shut down for
// writing, drain the peer for up to 10 s of silence, then close.
class Socket {
public:
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    BufferedInputStream* inputStream() { return input; }
    int fd() const { return sock; }
    // The descriptor was taken over by an owner that closes it: the
    // destructor then neither shuts it down nor closes it.
    void release() { sock = -1; }
    // The peer's dotted IPv4 address when known, else the previous text.
    const String& peerAddress();

    // Drain time of the graceful close, in seconds (tests shorten it).
    static int drainSeconds;

private:
    int sock;
    BufferedInputStream* input;
    String peer;
};

}  // namespace pyrelle
