/*
 * Tells the service manager about this process through datagrams. init() takes the socket address
 * and watchdog time from the environment into shared statics, which send() and watchdogMillis()
 * then read, so it must run first.
 */
#include "daemon/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pyrelle {

namespace {

struct sockaddr_un address;
socklen_t addressLength = 0;
int fd = -1;
int watchdogInterval = 0;

}  // namespace

void ServiceNotify::init() {
    if (fd >= 0) close(fd);
    fd = -1;
    watchdogInterval = 0;
    const char* path = getenv("NOTIFY_SOCKET");
    size_t length = path == nullptr ? 0 : strlen(path);
    if (length >= 2 && length < sizeof address.sun_path && (path[0] == '/' || path[0] == '@')) {
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path, length);
        if (path[0] == '@') address.sun_path[0] = '\0';
        // The exact length without a terminator, since every byte counts in an abstract name.
        addressLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    if (fd >= 0 && usec != nullptr && (pid == nullptr || atol(pid) == (long)getpid())) {
        long long micros = atoll(usec);
        // Half the timeout in milliseconds, at least 1: 30000000 gives 15000, 1500 gives 1.
        if (micros > 0) watchdogInterval = (int)(micros / 2000 > 0 ? micros / 2000 : 1);
    }
    // Child processes started later do not inherit these, and a second init() turns notification
    // off.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

bool ServiceNotify::send(const char* message) {
    if (fd < 0) return false;
    return sendto(fd, message, strlen(message), MSG_NOSIGNAL, (const struct sockaddr*)&address, addressLength) >= 0;
}

int ServiceNotify::watchdogMillis() {
    return watchdogInterval;
}

}  // namespace pyrelle
