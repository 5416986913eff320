#pragma once
// The decisions of setScheduler, apart from the set-user-id program: only
// round-robin scheduling, only a priority in the valid range, and only for a
// process of the caller's own real uid.
#include <string>
#include <sys/types.h>

namespace pyrelle::scheduler {

struct Request {
    pid_t pid = 0;
    int priority = 0;
};

// Parses "PID RR PRIORITY"; empty on success, else the reason.
std::string parseRequest(const std::string& pid, const std::string& policy, const std::string& priority,
                         int minPriority, int maxPriority, Request& out);

// Real uid from the text of /proc/PID/status; false when there is none.
bool realUidFromStatus(const std::string& statusText, uid_t& uid);

// Empty when the caller may change the target, else the reason.
std::string checkTarget(uid_t callerRealUid, uid_t targetRealUid);

} // namespace pyrelle::scheduler
