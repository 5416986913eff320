/*
 * Counts the native connections and holds back a configuration reload until none is open. One
 * mutex guards the numbers, the count and the pending flag, so no connection can be counted while
 * a reload replaces the run-time objects. closed() merely reports the flag; the postponed reload
 * itself takes another requestReload() call.
 */
#include "server/Connections.h"

#include <mutex>

#include "base/Socket.h"
#include "config/Config.h"
#include "protocol/ServerPro.h"
#include "server/Startup.h"

namespace pyrelle {

static std::mutex connectionLock;
static int32_t nextConnectionNumber = 1;
static int32_t openConnections = 0;
static bool reloadPending = false;

int32_t Connections::opened() {
    std::lock_guard<std::mutex> guard(connectionLock);
    openConnections++;
    return nextConnectionNumber++;
}

bool Connections::closed() {
    std::lock_guard<std::mutex> guard(connectionLock);
    openConnections--;
    return reloadPending;
}

int32_t Connections::openCount() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return openConnections;
}

bool Connections::isReloadPending() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return reloadPending;
}

int32_t Connections::nextNumber() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return nextConnectionNumber;
}

void requestReload() {
    std::lock_guard<std::mutex> guard(connectionLock);
    if (openConnections > 0) {
        reloadPending = true;
        return;
    }
    // The mutex is not recursive, so nothing called here may enter Connections on this thread. An
    // exception leaves the flag unchanged.
    config.reload(reloadChecks());
    applyConfiguration();
    reloadPending = false;
}

void serveNative(Socket* socket) {
    int fd = socket->fd();
    // From here the connection object owns the descriptor.
    socket->release();
    ServerPro connection(fd);
    connection.run();
}

}  // namespace pyrelle
