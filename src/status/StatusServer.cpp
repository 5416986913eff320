#include "status/StatusServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/Exception.h"
#include "base/ServerSocket.h"
#include "config/Config.h"
#include "log/Log.h"
#include "status/Status.h"
#include "web/HTTPServer.h"

namespace pyrelle {

int StatusServer::retrySeconds = 10;

StatusServer::StatusServer(int p) : port(p) {}

// Whether the port can be bound now; ServerSocket itself would wait ten
// minutes in silence before it tells.
static bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

void StatusServer::run() {
    log.trace("StatusServer", "started");
    ServerSocket* server = nullptr;
    bool told = false;
    while (server == nullptr) {
        if (!portFree(port)) {
            // The main port keeps working; this thread tries again later.
            if (!told) log.log(1, scratch.append("StatusServer: cannot bind port ")->append(port)->append(", retrying in the background"));
            told = true;
            sleep(retrySeconds);
            continue;
        }
        try {
            server = new ServerSocket(port);
        } catch (Exception* e) {
            log.log(1, scratch.append("StatusServer: ")->append(e->message));
            delete e;
            sleep(retrySeconds);
        }
    }
    if (told) log.log(1, scratch.append("StatusServer: listening on port ")->append(port));
    for (int request = 1;; request++) {
        Socket* socket = nullptr;
        try {
            socket = server->accept();
            log.trace("StatusServer", "Status-Request %d accepted", request);
            HTTPServer::run(socket, true);
        } catch (Exception* e) {
            log.trace("StatusServer", "Exception: %s", e->message.cstr());
            delete e;
        }
        delete socket;  // the graceful close
        log.trace("StatusServer", "Status-Request %d terminated", request);
    }
}

void startStatus() {
    int port = config.getStatusPortNo();
    if (port == 0) return;
    StatusServer* thread = new StatusServer(port & 0xffff);
    int err = thread->start();
    if (err != 0) {
        log.log(1, scratch.append("StatusServer: cannot create thread, errno = ")->append(err));
        delete thread;
    }
}

}  // namespace pyrelle
