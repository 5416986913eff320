#include "web/ServerLinks.h"

namespace pyrelle {

void (*ServerLinks::serveNative)(Socket*) = nullptr;
void (*ServerLinks::requestReload)() = nullptr;
int32_t (*ServerLinks::openConnections)() = nullptr;

void ServerLinks::install(void (*native)(Socket*), void (*reload)(), int32_t (*open)()) {
    serveNative = native;
    requestReload = reload;
    openConnections = open;
}

void ServerLinks::reload() {
    // Without a server (tests) there is nothing to reload with.
    if (requestReload) requestReload();
}

int32_t ServerLinks::connections() { return openConnections ? openConnections() : 0; }

}  // namespace pyrelle
