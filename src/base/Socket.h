#pragma once

#include "base/BufferedInputStream.h"
#include "base/String.h"

namespace pyrelle {

// One accepted connection. Destruction closes gracefully: shut down for
// writing, drain the peer for up to 10 s of silence (30 s in all), then close.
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
    // The first half of the graceful close: shut down for writing and read
    // what the peer still sends, until it is silent for drainSeconds, closes,
    // or drainTotalSeconds have passed. The descriptor stays open until the
    // destructor; a second call does nothing.
    void drain();

    // Drain times of the graceful close, in seconds (tests shorten them):
    // the silence that ends it, and its total limit, so that a peer sending
    // a byte now and then cannot hold the connection for ever.
    static int drainSeconds;
    static int drainTotalSeconds;

private:
    bool drained = false;
    int sock;
    BufferedInputStream* input;
    String peer;
};

}  // namespace pyrelle
