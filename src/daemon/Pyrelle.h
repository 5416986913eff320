#pragma once

#include "base/Socket.h"
#include "base/Thread.h"

namespace pyrelle {

// The thread of one native connection (or of any connection when the web
// pool cannot run); it owns the socket, whose deletion closes the connection
// gracefully.
class Pyrelle : public Thread {
public:
    // Takes over socket. native: the connection is known to speak the
    // native protocol already (it stayed silent, or asked for it with
    // PYRL), so no first word is waited for.
    explicit Pyrelle(Socket* socket, bool native = false);
    ~Pyrelle() override;
    void run() override;

    // The connection of the calling thread, taken over by the native
    // protocol from the web side (PYRL), stops counting as a web connection:
    // the native limit holds for it now.
    static void becameNative();

private:
    Socket* socket;
    bool native;
    bool countedAsHttp = false;  // holds one of the places of Connections::httpBegins
};

}  // namespace pyrelle
