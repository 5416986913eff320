#pragma once
#include <cstdint>

namespace pyrelle {

class Socket;

// What the libraries use of the server process: the protocol library counts
// its connection objects and asks for reloads here, the web library hands
// PYRL requests to the native protocol, the status library counts
// connections and serves its port's requests. The process installs them at
// start (installServerLinks), before any connection, so that none of these
// libraries depends on it. Until then: no native protocol, no reloads, no
// pages on the status port, and connections are neither numbered nor counted.
struct ServerLinks {
    static void (*serveNative)(Socket* socket);
    static void (*servePage)(Socket* socket, bool statusPort);
    static void (*requestReload)();
    static int32_t (*openConnections)();
    static int32_t (*connectionOpened)();
    static bool (*connectionClosed)();
    static void (*forgetSocket)(int fd);
    static bool (*connectionSilent)(int32_t bound);
    static int32_t (*connectionSpoke)();
    static int32_t (*userConnections)();

    // How long a new connection is given to speak first (a web client)
    // before it is greeted as a native one, and a greeted one to send its
    // first command before it counts as silent.
    static const int greetingDelayMs = 10000;

    static void reload();
    static int32_t connections();
    // A native connection object begins: its number (0 without a process).
    static int32_t opened();
    // A native connection object ends; true when a reload waits for it.
    static bool closed();
    // The descriptor is about to be closed: the process stops tracking it.
    static void forget(int fd);
    // Silent connections (greeted, no command yet) hold no user's place but
    // one of at most bound silent places: false when those are all taken.
    static bool becameSilent(int32_t bound);
    // A silent connection sent its first command: the users now connected.
    static int32_t spoke();
    // Open native connections that are not silent.
    static int32_t userCount();
};

}  // namespace pyrelle
