#pragma once
#include <cstdint>

namespace pyrelle {

class Socket;

// What the web side uses of the server process, installed by the
// server at start so that the web and status libraries do not link it.
// Until then: no native protocol, no reloads, no connections.
struct ServerLinks {
    static void (*serveNative)(Socket* socket);
    static void (*requestReload)();
    static int32_t (*openConnections)();

    static void install(void (*native)(Socket*), void (*reload)(), int32_t (*open)());
    static void reload();
    static int32_t connections();
};

}  // namespace pyrelle
