#include "recording/GrowisofsParser.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "recording/DiscInfo.h"

namespace pyrelle {

GrowisofsParser::GrowisofsParser(DiscInfo* discInfo, const char* rawDevice)
    : disc(discInfo), device(rawDevice), percentBase(0), complete(false), fatal(false), fixating(false) {}

int64_t GrowisofsParser::percentOf(int64_t written, int64_t total) {
    int64_t divisor = total / 1024;
    if (divisor <= 0) return -1;
    return (written / 1024) * 100 / divisor;
}

String* GrowisofsParser::lastError() const {
    if (errorLine.length() == 0) return nullptr;
    return scratch.append(errorLine);
}

// Front ends glue other text before growisofs's own lines, so its markers
// are looked for anywhere in the line.
static const char* findMarker(const char* line) {
    for (const char* p = strstr(line, ":-"); p != nullptr; p = strstr(p + 2, ":-"))
        if (p[2] == '(' || p[2] == '[' || p[2] == '?') return p;
    return nullptr;
}

// Numbers beyond a petabyte are no DVD's: such a line is not taken as one.
static const int64_t LIMIT = (int64_t)1 << 50;

static int32_t clampInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

static int32_t blocksLess(int32_t total, int64_t used) { return clampInt32((int64_t)total - used); }

GrowisofsParser::Line GrowisofsParser::feed(const char* line) {
    Line out;
    const char* marker = findMarker(line);
    if (marker != nullptr) {
        errorLine = marker;
        if (marker[2] == '(') fatal = true;
        if (strncmp(marker, ":-( unable to open64(", 21) == 0)
            throw new Exception(scratch.append("unable to open ")->append(device));
        if (strncmp(marker, ":-[ SENSE KEY=", 14) == 0 || strncmp(marker, ":-[ LBA=", 8) == 0)
            throw new Exception("%s", marker);
    }
    if (strstr(line, "you most likely want to use -Z option") != nullptr) throw new Exception("%s", line);
    if (strstr(line, "reloading tray") != nullptr) out.reloadedTray = true;
    if (strstr(line, "writing lead-out") != nullptr || strstr(line, "closing session") != nullptr) {
        out.fixating = true;
        fixating = true;
        complete = true;
    }
    const char* c = strstr(line, " -C ");
    int first = 0, start = 0;
    if (c != nullptr && sscanf(c, " -C %d,%d", &first, &start) == 2) {
        if (disc != nullptr) disc->blocksCurrent = blocksLess(disc->blocksTotal, start);
        percentBase = -1;
        out.inUseMB = start / 512;
    }
    long long written = 0, total = 0;
    if (sscanf(line, "%lld/%lld", &written, &total) == 2 && total > 0 && total < LIMIT && written >= 0 &&
        written < LIMIT) {
        int64_t p = percentOf(written, total);
        if (p >= 0) {
            out.hasPercent = true;
            out.percent = (double)p;
        }
        if (disc != nullptr) disc->blocksRemaining = blocksLess(disc->blocksTotal, total / 2048);
        if (written >= total) complete = true;
    }
    // A number at the start of the line: mkisofs's extents line, its
    // kilobytes, or a percentage of mkisofs's progress.
    char* end = nullptr;
    errno = 0;
    long n = strtol(line, &end, 10);
    if (end == line || errno == ERANGE || n <= -LIMIT || n >= LIMIT) return out;
    if (strncmp(end, " extents written", 16) == 0) {
        out.done = true;
        int32_t kb = clampInt32(2 * (int64_t)n);
        if (disc != nullptr) {
            disc->imageKBytes = kb;
            disc->blocksRemaining = blocksLess(disc->blocksTotal, n);
        }
        out.extentsMB = kb / 1024;
        complete = true;
    }
    if (*end == ' ') {
        out.hasKBytes = true;
        out.kbytes = 2 * n;
    } else if (*end == '.') {
        double p = 0;
        if (sscanf(line, "%lf", &p) == 1) {
            if (percentBase < 0) percentBase = p;
            if (percentBase < 100) p = (p - percentBase) * 100 / (100 - percentBase);
            out.hasPercent = true;
            out.percent = p;
        }
    }
    return out;
}

}  // namespace pyrelle
