#include "status/StatusServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/Exception.h"
#include "base/ServerLinks.h"
#include "base/ServerSocket.h"
#include "base/Shutdown.h"
#include "config/Config.h"
#include "log/Log.h"
#include "status/Status.h"

namespace pyrelle {

int StatusServer::retrySeconds = 10;

namespace {

// What stop() shuts, under a mutex: a descriptor is forgotten before it is
// closed, so the one shut is never a reused one.
std::mutex stateLock;
std::condition_variable left;
bool running = false;
int listeningFd = -1;
int requestFd = -1;

void setFd(int& which, int fd) {
    std::lock_guard<std::mutex> guard(stateLock);
    which = fd;
    if (fd >= 0 && Shutdown::requested()) shutdown(fd, SHUT_RDWR);
}

// Sleeps seconds, or less when the server is asked to end.
void pause(int seconds) {
    for (int i = 0; i < seconds * 10 && !Shutdown::requested(); i++) usleep(100000);
}

}  // namespace

void StatusServer::shut() {
    std::lock_guard<std::mutex> guard(stateLock);
    if (listeningFd >= 0) shutdown(listeningFd, SHUT_RDWR);
    if (requestFd >= 0) shutdown(requestFd, SHUT_RDWR);
}

bool StatusServer::waitForEnd(int milliseconds) {
    std::unique_lock<std::mutex> guard(stateLock);
    return left.wait_for(guard, std::chrono::milliseconds(milliseconds), [] { return !running; });
}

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
    while (server == nullptr && !Shutdown::requested()) {
        if (!portFree(port)) {
            // The main port keeps working; this thread tries again later.
            if (!told) log.log(1, scratch.append("StatusServer: cannot bind port ")->append(port)->append(", retrying in the background"));
            told = true;
            pause(retrySeconds);
            continue;
        }
        try {
            server = new ServerSocket(port);
        } catch (Exception* e) {
            log.log(1, scratch.append("StatusServer: ")->append(e->message));
            delete e;
            pause(retrySeconds);
        }
    }
    if (server != nullptr) {
        setFd(listeningFd, server->getFd());
        if (told) log.log(1, scratch.append("StatusServer: listening on port ")->append(port));
    }
    for (int request = 1; server != nullptr && !Shutdown::requested(); request++) {
        Socket* socket = nullptr;
        try {
            socket = server->accept();
            setFd(requestFd, socket->fd());
            log.trace("StatusServer", "Status-Request %d accepted", request);
            // The web server, installed by the process.
            if (ServerLinks::servePage != nullptr) ServerLinks::servePage(socket, true);
        } catch (Exception* e) {
            log.trace("StatusServer", "Exception: %s", e->message.cstr());
            delete e;
        }
        if (socket != nullptr) {
            socket->drain();  // while stop() can still cut it short
            setFd(requestFd, -1);
        }
        delete socket;  // the graceful close
        log.trace("StatusServer", "Status-Request %d terminated", request);
    }
    setFd(listeningFd, -1);
    delete server;
    std::lock_guard<std::mutex> guard(stateLock);
    running = false;
    left.notify_all();
}

void startStatus() {
    int port = config.getStatusPortNo();
    if (port == 0) return;
    StatusServer* thread = new StatusServer(port & 0xffff);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        running = true;
    }
    int err = thread->start();
    if (err != 0) {
        {
            std::lock_guard<std::mutex> guard(stateLock);
            running = false;
        }
        log.log(1, scratch.append("StatusServer: cannot create thread, errno = ")->append(err));
        delete thread;
    }
}

}  // namespace pyrelle
