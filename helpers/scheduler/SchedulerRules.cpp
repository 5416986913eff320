/*
 * Turns text arguments and the text of a process status file into checked values. Reasons for
 * refusal come back as text, with an empty string meaning accepted; a request is filled in only
 * after all three arguments have passed, so a refused one leaves it unchanged.
 */
#include "SchedulerRules.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace pyrelle::scheduler {

namespace {

bool parsePositive(const std::string& text, long max, long& value)
{
    // Digits only, so a sign or space is refused; zero still passes here, and parseRequest rejects
    // it for the pid.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value <= max;
}

} // namespace

std::string parseRequest(const std::string& pid, const std::string& policy, const std::string& priority,
                         int minPriority, int maxPriority, Request& out)
{
    long p, prio;
    if (!parsePositive(pid, 0x7fffffffL, p) || p <= 0)
        return "invalid process id " + pid;
    if (policy != "RR")
        return "only the policy RR is supported, not " + policy;
    // 1000 only bounds the parsing; the range that counts is the one handed in.
    if (!parsePositive(priority, 1000, prio) || prio < minPriority || prio > maxPriority)
        return "priority " + priority + " is outside " + std::to_string(minPriority) + ".." + std::to_string(maxPriority);
    out.pid = pid_t(p);
    out.priority = int(prio);
    return "";
}

bool realUidFromStatus(const std::string& statusText, uid_t& uid)
{
    std::istringstream in(statusText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        // The line lists the real, effective, saved and file system uid in that order, so the
        // first number is the real one.
        std::istringstream fields(line.substr(4));
        unsigned long v;
        if (!(fields >> v))
            return false;
        uid = uid_t(v);
        return true;
    }
    return false;
}

std::string checkTarget(uid_t callerRealUid, uid_t targetRealUid)
{
    if (callerRealUid != targetRealUid)
        return "the process belongs to uid " + std::to_string(targetRealUid) + ", not to the caller ("
            + std::to_string(callerRealUid) + ")";
    return "";
}

} // namespace pyrelle::scheduler
