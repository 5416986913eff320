#include "web/ServerLinks.h"

#include "config/Config.h"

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
    if (requestReload)
        requestReload();
    else
        config.reload();
}

int32_t ServerLinks::connections() { return openConnections ? openConnections() : 0; }

}  // namespace pyrelle
