#include "protocol/UsageRecords.h"

#include <ctime>
#include <mutex>
#include <string>

#include "config/Config.h"
#include "protocol/Server.h"

namespace pyrelle {

static std::mutex connectsLock;

// hh:mm:ss of a duration taken as a time of day in UTC, so a day or more wraps.
static void durationText(time_t seconds, char* buffer, size_t size) {
    struct tm t;
    gmtime_r(&seconds, &t);
    snprintf(buffer, size, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

void UsageRecords::recordConnect(const Server& c) {
    std::lock_guard<std::mutex> guard(connectsLock);
    String* path = scratch.append(config.getActiveValue("logDir"))->append("/connects");
    FILE* f = fopen(path->cstr(), "ae");
    String::free(path);
    if (f == nullptr) return;
    char start[32];
    char duration[32];
    timeStampText(c.startTime, start, sizeof start);
    durationText(time(nullptr) - c.startTime, duration, sizeof duration);
    // A decoded control byte in the name must not split the record's line.
    std::string user = c.user.cstr();
    for (char& ch : user) {
        if ((unsigned char)ch < 32) ch = '_';
    }
    fprintf(f, "%s %-20s %s %10d\n", start, user.c_str(), duration, c.bytesAnnounced);
    fclose(f);
}

}  // namespace pyrelle
