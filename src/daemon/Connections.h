#pragma once
#include "base/ServerLinks.h"
#include <cstdint>

namespace pyrelle {

class Socket;

// Process-wide bookkeeping of connections, under one mutex: the connection
// numbers, the count of open native connections, and the reload that waits
// until none is open. The mutex is held during such a reload, so a
// connection that begins meanwhile waits for it in opened().
//
// Besides, every connection thread and the socket descriptor it serves are
// known here, so that the server can end: shutAll() shuts every socket down
// (blocked reads return, the threads unwind) and waitForThreads() gives them
// a bounded time to leave.
class Connections {
public:
    // A native connection object begins: counts it and returns its number.
    static int32_t opened();
    // A native connection object ends; true when a reload is pending.
    static bool closed();
    static int32_t openCount();
    // A connection that sent nothing within the greeting delay after its
    // greeting is silent: it counts towards a bound of its own and not
    // among the users whom maxOpenConnections limits, so that connections
    // that only hold a place do not keep clients out. becameSilent is false,
    // and nothing counted, when bound silent connections are there already;
    // spoke() ends the silence and returns the users then connected.
    static bool becameSilent(int32_t bound);
    static int32_t spoke();
    static int32_t silentCount();
    // Open native connections that are not silent.
    static int32_t userCount();
    static const int greetingDelayMs = ServerLinks::greetingDelayMs;
    static bool isReloadPending();
    static int32_t nextNumber();

    // A connection thread is made / has ended (its socket closed).
    static void threadBegins();
    static void threadEnds();
    static int32_t threadCount();
    // Waits until no connection thread is left or the time has passed;
    // true when none is left.
    static bool waitForThreads(int milliseconds);

    // The descriptor of a connection's socket, from its acceptance until
    // just before it is closed (by the socket, or by the native connection
    // object that took it over). forget() of an unknown descriptor does
    // nothing. After shutAll() every descriptor still known and every one
    // added later is shut down for reading and writing at once.
    static void track(int fd);
    static void forget(int fd);
    static void shutAll();

    // An HTTP connection begins: false, and nothing counted, when as many
    // HTTP connections are open as httpLimit() allows. httpEnds() for each
    // true answer.
    static bool httpBegins();
    static void httpEnds();
    static int32_t httpCount();
    // httpConnectionsPerNative times `maxOpenConnections` as of the last
    // reload (at least that factor; 10 times the default before the first).
    static int32_t httpLimit();
    static const int32_t httpConnectionsPerNative = 10;

};

// Reloads the configuration now when no native connection is open, and then
// has the server's objects (ServerObjects) replaced; else marks the reload
// pending for the last connection to leave.
void requestReload();

// Installs this process's bookkeeping, reloads and servers as the
// ServerLinks of the libraries; start-up runs it before any connection.
void installServerLinks();

// Runs the native protocol on the socket's descriptor until the client
// leaves. The connection object closes the descriptor; the socket is told
// so and leaves it alone.
void serveNative(Socket* socket);

}  // namespace pyrelle
