#pragma once

#include "base/Socket.h"
#include "base/Thread.h"

namespace pyrelle {

// The thread of one accepted connection; it owns the socket, whose deletion
// closes the connection gracefully.
class Pyrelle : public Thread {
public:
    explicit Pyrelle(Socket* socket);  // takes over socket
    ~Pyrelle() override;
    void run() override;

    // The connection of the calling thread, taken over by the native
    // protocol from the web side (PYRL), stops counting as a web connection:
    // the native limit holds for it now.
    static void becameNative();

private:
    Socket* socket;
    bool countedAsHttp = false;  // holds one of the places of Connections::httpBegins
};

}  // namespace pyrelle
