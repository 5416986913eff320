#include "devices/ToolQuery.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "log/Log.h"

namespace pyrelle {

int ToolQuery::limitMilliseconds = 5000;

ToolQuery::ToolQuery(const char* tool, const char* path, const char* hint)
    : process(path), tool(tool), path(path), hint(hint), startedAt() {}

void ToolQuery::start() {
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) throw new Exception("ToolQuery: cannot open /dev/null");
    process.setStdin(devNull);  // closed by start
    clock_gettime(CLOCK_MONOTONIC, &startedAt);
    process.start(nullptr, false);
}

long long ToolQuery::millisecondsLeft() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long used = (long long)(now.tv_sec - startedAt.tv_sec) * 1000 + (now.tv_nsec - startedAt.tv_nsec) / 1000000;
    return (long long)limitMilliseconds - used;
}

const char* ToolQuery::readLine() {
    // Waited for here, up to the limit: a child of the tool may hold its
    // output open after the tool itself ended. The reader waits a second at
    // most for the rest of a line that has begun.
    for (;;) {
        long long left = millisecondsLeft();
        if (left <= 0) overTime();
        if (!process.hasLine()) {
            struct pollfd p = {process.getOutFd(), POLLIN, 0};
            int n = poll(&p, 1, (int)(left < 1000 ? left : 1000));
            if (n == 0 || (n < 0 && errno == EINTR)) continue;
        }
        try {
            return process.readLine(1);
        } catch (Exception* e) {
            if (!e->message.equals("timeout")) throw;
            delete e;
        }
    }
}

int ToolQuery::getResult() {
    // Looked at without reaping it: Process reaps its own child.
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int pid = process.getPid();
        if (pid <= 0) return process.getResult();
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return process.getResult();
        }
        if (millisecondsLeft() <= 0) overTime();
        usleep(10000);
    }
}

void ToolQuery::overTime() {
    if (process.getPid() > 0) kill(process.getPid(), SIGKILL);
    process.getResult();
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", limitMilliseconds / 1000.0);
    log.log(1, scratch.append("ToolQuery: killed ")->append(path)->append(" after ")->append(seconds)
                   ->append(" seconds"));
    throw new Exception(scratch.append("The tool ")->append(tool)->append(" (")->append(path)->append(
                            ") did not finish within ")->append(seconds)->append(" seconds"),
                        scratch.append(hint));
}

}  // namespace pyrelle
