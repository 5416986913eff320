#pragma once
#include <sys/types.h>

#include "base/String.h"
#include "base/Thread.h"

typedef struct ssl_st SSL;

namespace pyrelle {

// One TLS connection: the handshake, then a local socket pair whose one end
// is handed to the server as if it had been accepted on the plain port, and
// a relay that decrypts what the peer sends into the pair and encrypts what
// the server writes. So both protocols are served over TLS exactly as on the
// plain port, by the same code. The pair end is registered in
// SecureChannels while the relay runs.
class TLSRelay : public Thread {
public:
    // What receives the server's end of the pair (it owns it from then on).
    typedef void (*Serve)(int fd);

    // Takes over ssl and tlsFd (the accepted TCP connection).
    TLSRelay(SSL* ssl, int tlsFd, const char* peer, Serve serve);
    ~TLSRelay() override;
    void run() override;

    // Relays running now; the server's end waits for them.
    static int running();
    static bool waitForAll(int milliseconds);
    // A peer has this long to finish the handshake (tests shorten it).
    static int handshakeMillis;
    // Where a failed handshake or pair is told (the server's log); base
    // itself logs nothing.
    static void (*report)(int level, const String& text);

private:
    bool handshake();
    void relay();

    SSL* ssl;
    int tlsFd;
    int plainFd = -1;
    ino_t channel = 0;
    String peer;
    Serve serve;
};

}  // namespace pyrelle
