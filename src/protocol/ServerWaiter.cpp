#include "protocol/ServerWaiter.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "protocol/Server.h"
#include "queues/QueuedJobs.h"
#include "queues/StartPredictor.h"

namespace pyrelle {

DriveHolder ServerWaiter::holder() { return server.driveHolder(); }

int32_t ServerWaiter::connectionNumber() { return server.connectionNumber; }

bool ServerWaiter::isOffline() { return server.offline; }

static int64_t nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool ServerWaiter::waitForInput(int32_t ms) {
    server.flushReplies();  // the client sees why it waits
    if (server.inStream == nullptr || server.fd < 0) return true;  // nothing to wait on: a read fails at once
    if (server.inputBuffered()) return true;
    int64_t end = nowMs() + ms;
    for (;;) {
        int64_t left = end - nowMs();
        if (left < 0) left = 0;
        // poll rather than select: a descriptor may be above FD_SETSIZE.
        struct pollfd p;
        p.fd = server.fd;
        p.events = POLLIN;
        p.revents = 0;
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR) continue;
        // A failed wait, a hang-up or an error count as input: the following
        // read tells what happened.
        return n != 0;
    }
}

int32_t ServerWaiter::filterCancel(bool inputReady) { return server.filterCancel(inputReady ? 1 : 0); }

void ServerWaiter::hint(String* tmp) { server.toClient("HINT", tmp); }

void ServerWaiter::waiting(int32_t number) {
    if (!forecast || !server.showStart) return;
    double left = StartPredictor::startsIn(number);
    if (left < 0) return;
    double t = QueuedJobs::now();
    if (told >= 0) {
        double expected = told - (t - toldAt);
        double off = left - expected;
        if (off < 0) off = -off;
        // Small drifts are the clock's own; the client counts down itself.
        if (off < 5 || off < expected * 0.1) return;
    }
    told = left;
    toldAt = t;
    server.toClient("HINT", "startsIn %lld", (long long)(left + 0.5));
}

void ServerWaiter::setDrive(int index, bool reading) {
    if (reading) {
        server.readerIndex = index;
    } else {
        server.writerIndex = index;
    }
}

}  // namespace pyrelle
