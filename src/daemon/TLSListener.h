#pragma once
#include "base/Thread.h"

namespace pyrelle {

class ServerSocket;
class TLSContext;

// The optional TLS port (tlsPortNo): one thread that accepts and starts a
// TLSRelay for each connection, which hands the decrypted connection to the
// same connection threads as the plain port's.
class TLSListener : public Thread {
public:
    // Neither is taken over: both live as long as the process.
    TLSListener(ServerSocket* listening, const TLSContext* context);
    void run() override;

    // At the server's end: the port is shut, the thread leaves.
    static void shut();
    // Relays (handshakes included) at once at most; more are refused.
    static int maxRelays;

private:
    ServerSocket* listening;
    const TLSContext* context;
};

}  // namespace pyrelle
