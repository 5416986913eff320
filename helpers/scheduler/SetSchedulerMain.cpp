// setScheduler PID RR PRIORITY: gives a process of the caller round-robin
// real-time scheduling. Installed set-user-id root so that the server's
// recorders can get it without the server running as root.
#include "SchedulerRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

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

    std::ifstream status("/proc/" + std::to_string(request.pid) + "/status");
    std::ostringstream text;
    text << status.rdbuf();
    uid_t target;
    if (!status || !pyrelle::scheduler::realUidFromStatus(text.str(), target))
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
    return 0;
}
