#include "daemon/Connections.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/Exception.h"
#include "base/ServerLinks.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "config/ConfigReaders.h"
#include "protocol/ServerPro.h"
#include "daemon/Pyrelle.h"
#include "daemon/ServerObjects.h"
#include "daemon/Startup.h"
#include "web/HTTPServer.h"

namespace pyrelle {

namespace {

std::mutex connectionLock;
int32_t nextConnectionNumber = 1;
int32_t openConnections = 0;
int32_t silentConnections = 0;
bool reloadPending = false;

// The threads and sockets, under a mutex of their own: a thread ends while
// a reload holds the connection mutex.
std::mutex socketLock;
std::condition_variable threadsLeft;
int32_t threads = 0;
int32_t httpConnections = 0;
std::set<int> descriptors;
bool shutting = false;
std::atomic<int32_t> httpConnectionLimit{Connections::httpConnectionsPerNative * 10};

}  // namespace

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

bool Connections::becameSilent(int32_t bound) {
    std::lock_guard<std::mutex> guard(connectionLock);
    if (silentConnections >= bound) return false;
    silentConnections++;
    return true;
}

int32_t Connections::spoke() {
    std::lock_guard<std::mutex> guard(connectionLock);
    if (silentConnections > 0) silentConnections--;
    return openConnections - silentConnections;
}

int32_t Connections::silentCount() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return silentConnections;
}

int32_t Connections::userCount() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return openConnections - silentConnections;
}

bool Connections::isReloadPending() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return reloadPending;
}

int32_t Connections::nextNumber() {
    std::lock_guard<std::mutex> guard(connectionLock);
    return nextConnectionNumber;
}

void Connections::threadBegins() {
    std::lock_guard<std::mutex> guard(socketLock);
    threads++;
}

void Connections::threadEnds() {
    std::lock_guard<std::mutex> guard(socketLock);
    threads--;
    if (threads == 0) threadsLeft.notify_all();
}

int32_t Connections::threadCount() {
    std::lock_guard<std::mutex> guard(socketLock);
    return threads;
}

bool Connections::waitForThreads(int milliseconds) {
    std::unique_lock<std::mutex> guard(socketLock);
    return threadsLeft.wait_for(guard, std::chrono::milliseconds(milliseconds), [] { return threads == 0; });
}

void Connections::track(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(socketLock);
    descriptors.insert(fd);
    if (shutting) shutdown(fd, SHUT_RDWR);
}

void Connections::forget(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(socketLock);
    descriptors.erase(fd);
}

void Connections::shutAll() {
    // Under the mutex: a descriptor is forgotten before it is closed, so none
    // shut here can be one that was meanwhile closed and reused.
    std::lock_guard<std::mutex> guard(socketLock);
    shutting = true;
    for (int fd : descriptors) shutdown(fd, SHUT_RDWR);
}

bool Connections::httpBegins() {
    int32_t limit = httpLimit();
    std::lock_guard<std::mutex> guard(socketLock);
    if (httpConnections >= limit) return false;
    httpConnections++;
    return true;
}

void Connections::httpEnds() {
    std::lock_guard<std::mutex> guard(socketLock);
    httpConnections--;
}

int32_t Connections::httpCount() {
    std::lock_guard<std::mutex> guard(socketLock);
    return httpConnections;
}

int32_t Connections::httpLimit() { return httpConnectionLimit.load(); }

namespace {

// Read by web connections at any time, also while a reload that a web
// connection started rewrites the configuration: so taken from it only
// under the connection mutex, right after each reload.
void refreshHttpLimit() {
    int32_t natives = 1;
    try {
        natives = config.getActiveInt("maxOpenConnections");
    } catch (Exception* e) {
        delete e;
    }
    if (natives < 1) natives = 1;
    int32_t per = Connections::httpConnectionsPerNative;
    httpConnectionLimit.store(natives > INT32_MAX / per ? INT32_MAX : natives * per);
}

}  // namespace

void requestReload() {
    // Pages being made finish first; none starts while the reload runs.
    std::unique_lock<std::shared_mutex> pages(configReaders());
    std::lock_guard<std::mutex> guard(connectionLock);
    if (openConnections > 0) {
        reloadPending = true;
        return;
    }
    config.reload(reloadChecks());
    refreshHttpLimit();
    // The one place where the objects that depend on the configuration are
    // replaced: here no native connection can be open.
    if (ServerObjects* owner = ServerObjects::current()) owner->apply();
    reloadPending = false;
}

void installServerLinks() {
    ServerLinks::serveNative = serveNative;
    ServerLinks::servePage = HTTPServer::run;
    ServerLinks::requestReload = requestReload;
    ServerLinks::openConnections = Connections::openCount;
    ServerLinks::connectionOpened = Connections::opened;
    ServerLinks::connectionClosed = Connections::closed;
    ServerLinks::forgetSocket = Connections::forget;
    ServerLinks::connectionSilent = Connections::becameSilent;
    ServerLinks::connectionSpoke = Connections::spoke;
    ServerLinks::userConnections = Connections::userCount;
}

void serveNative(Socket* socket) {
    int fd = socket->fd();
    // From here the connection object owns the descriptor (it forgets it in
    // the bookkeeping before it closes it).
    socket->release();
    Pyrelle::becameNative();
    ServerPro connection(fd);
    connection.run();
}

}  // namespace pyrelle
