#pragma once
#include <cstdint>

namespace pyrelle {

class Socket;

// Process-wide bookkeeping of native connections, under one mutex: the
// connection numbers, the count of open connections, and the reload that
// waits until none is open. The mutex is held during such a reload, so a
// connection that begins meanwhile waits for it in opened().
class Connections {
public:
    // A native connection object begins: counts it and returns its number.
    static int32_t opened();
    // A native connection object ends; true when a reload is pending.
    static bool closed();
    static int32_t openCount();
    static bool isReloadPending();
    static int32_t nextNumber();
};

// Reloads the configuration now when no native connection is open, else
// marks the reload pending for the last connection to leave.
void requestReload();

// Runs the native protocol on the socket's descriptor until the client
// leaves. The connection object closes the descriptor; the socket is told
// so and leaves it alone.
void serveNative(Socket* socket);

}  // namespace pyrelle
