#include "base/ServerLinks.h"

namespace pyrelle {

void (*ServerLinks::serveNative)(Socket*) = nullptr;
void (*ServerLinks::servePage)(Socket*, bool) = nullptr;
void (*ServerLinks::requestReload)() = nullptr;
int32_t (*ServerLinks::openConnections)() = nullptr;
int32_t (*ServerLinks::connectionOpened)() = nullptr;
bool (*ServerLinks::connectionClosed)() = nullptr;
void (*ServerLinks::forgetSocket)(int) = nullptr;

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

}  // namespace pyrelle
