/*
 * Holds the process's hooks as plain function pointers and wraps most of them in calls that fall
 * back to a neutral answer while a hook is null. The pointers have no lock, so they must be set
 * before other threads use them.
 */
#include "base/ServerLinks.h"

namespace pyrelle {

// Null is a constant initialiser, so the pointers are already null before any constructor runs.
void (*ServerLinks::serveNative)(Socket*) = nullptr;
void (*ServerLinks::servePage)(Socket*, bool) = nullptr;
void (*ServerLinks::requestReload)() = nullptr;
int32_t (*ServerLinks::openConnections)() = nullptr;
int32_t (*ServerLinks::connectionOpened)() = nullptr;
bool (*ServerLinks::connectionClosed)() = nullptr;
void (*ServerLinks::forgetSocket)(int) = nullptr;
bool (*ServerLinks::connectionSilent)(int32_t) = nullptr;
int32_t (*ServerLinks::connectionSpoke)() = nullptr;
int32_t (*ServerLinks::userConnections)() = nullptr;

void ServerLinks::reload() {
    // Without a server (tests) there is nothing to reload with.
    if (requestReload) requestReload();
}

int32_t ServerLinks::connections() { return openConnections ? openConnections() : 0; }

int32_t ServerLinks::opened() { return connectionOpened ? connectionOpened() : 0; }

bool ServerLinks::closed() { return connectionClosed ? connectionClosed() : false; }

void ServerLinks::forget(int fd) {
    if (forgetSocket) forgetSocket(fd);
}

// True means a place was granted: without a process there is no limit to enforce.
bool ServerLinks::becameSilent(int32_t bound) { return connectionSilent ? connectionSilent(bound) : true; }

int32_t ServerLinks::spoke() { return connectionSpoke ? connectionSpoke() : 0; }

int32_t ServerLinks::userCount() { return userConnections ? userConnections() : 0; }

}  // namespace pyrelle
