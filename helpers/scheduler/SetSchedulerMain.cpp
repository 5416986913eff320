// setScheduler PID RR PRIORITY: gives a process of the caller round-robin
// real-time scheduling. Installed set-user-id root so that the server's
// recorders can get it without the server running as root.
#include "SchedulerRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

// The text of a file below an open directory; empty when it cannot be read.
std::string readAt(int dir, const char* name)
{
    std::string text;
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, size_t(n));
    close(fd);
    return text;
}

int refuse(const std::string& why)
{
    std::fprintf(stderr, "setScheduler: refused: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: setScheduler PID RR PRIORITY\n");
        return 2;
    }
    pyrelle::scheduler::Request request;
    std::string why = pyrelle::scheduler::parseRequest(argv[1], argv[2], argv[3], sched_get_priority_min(SCHED_RR),
                                                       sched_get_priority_max(SCHED_RR), request);
    if (!why.empty())
        return refuse(why);

    // The process directory stays bound to the process it was opened for:
    // its files cannot be read once that process is gone, even when its pid
    // was given to another one meanwhile.
    int process = open(("/proc/" + std::to_string(request.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uid_t target;
    if (process < 0 || !pyrelle::scheduler::realUidFromStatus(readAt(process, "status"), target))
        return refuse("no process " + std::to_string(request.pid));
    why = pyrelle::scheduler::checkTarget(getuid(), target);
    if (!why.empty())
        return refuse(why);

    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = request.priority;
    if (sched_setscheduler(request.pid, SCHED_RR, &param) != 0) {
        std::fprintf(stderr, "setScheduler: cannot set RR %d for %d: %s\n", request.priority, int(request.pid),
                     std::strerror(errno));
        return 1;
    }
    // Still there afterwards: the pid named the checked process all along.
    if (readAt(process, "status").empty()) {
        std::fprintf(stderr, "setScheduler: process %d ended while it was changed\n", int(request.pid));
        return 1;
    }
    return 0;
}
