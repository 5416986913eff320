#include "recording/GrowisofsParser.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "recording/DiscInfo.h"
#include "tools/Process.h"

namespace pyrelle {

GrowisofsParser::GrowisofsParser(DiscInfo* discInfo, const char* rawDevice)
    : disc(discInfo),
      device(rawDevice),
      maxPercent(-1),
      percentBase(0),
      complete(false),
      fatal(false),
      fixating(false),
      finished(false) {}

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

// The text without its leading and trailing blanks.
static String trimmed(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    String s(text);
    int32_t n = s.length();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    return n == s.length() ? s : String(s.substring(0, n));
}

static bool mentions(const char* line, const char* const* texts) {
    for (; *texts != nullptr; ++texts)
        if (strstr(line, *texts) != nullptr) return true;
    return false;
}

// growisofs retries the close and the flush and reports every attempt; these
// lines come after the data and say nothing about the write itself, and
// neither does a failed reload of the tray at the very end.
static const char* const CLOSE_STEPS[] = {"CLOSE SESSION", "CLOSE TRACK", "CLOSE DISC", "FLUSH CACHE",
                                          "SYNCHRONIZE CACHE", "close session", "close track", "close disc",
                                          nullptr};
static const char* const RELOAD_STEPS[] = {"RELOAD", "reload", "START/STOP", nullptr};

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
        bool closing = mentions(marker, CLOSE_STEPS);
        bool after = closing || mentions(marker, RELOAD_STEPS);
        if (marker[2] == '(' && !after) fatal = true;
        if (marker[2] != '?') {
            if (closing) {
                if (closeError.length() == 0) closeError = trimmed(marker);
            } else if (!after && firstFatal.length() == 0) {
                firstFatal = trimmed(marker);
            }
        }
        if (strncmp(marker, ":-( unable to open64(", 21) == 0)
            throw new Exception(scratch.append("unable to open ")->append(device));
        if (strncmp(marker, ":-[ SENSE KEY=", 14) == 0 || strncmp(marker, ":-[ LBA=", 8) == 0)
            throw new Exception(scratch.append(firstFatal));
    }
    // growisofs gives this hint on a line of its own after the error that
    // made it refuse -M; the error is the reason, the hint follows it.
    const char* hint = strstr(line, "you most likely want to use -Z option");
    if (hint != nullptr) {
        if (marker != nullptr || firstFatal.length() == 0) throw new Exception(scratch.append(trimmed(line)));
        throw new Exception(scratch.append(firstFatal)->append("; ")->append(trimmed(hint)));
    }
    if (strstr(line, "reloading tray") != nullptr) out.reloadedTray = true;
    // A disc closed for good (a double-layer DVD written by a front end,
    // -dvd-compat) reads "closing disc" instead of "closing session".
    if (strstr(line, "writing lead-out") != nullptr || strstr(line, "closing session") != nullptr ||
        strstr(line, "closing disc") != nullptr) {
        out.fixating = true;
        fixating = true;
        complete = true;
    }
    if (strstr(line, "flushing cache") != nullptr || strstr(line, "closing track") != nullptr ||
        strstr(line, "closing session") != nullptr || strstr(line, "closing disc") != nullptr ||
        strstr(line, "writing lead-out") != nullptr)
        finished = true;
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
            if (out.percent > maxPercent) maxPercent = out.percent;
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

// The failing last write of a zeroing run: the drive refuses the block
// past the end of the disc.
static bool endOfDiscError(const String& line) {
    return line.indexOf("Invalid argument") >= 0 || line.indexOf("No space left on device") >= 0;
}

String* GrowisofsParser::failure(int status, bool zeroing, bool dryRun) const {
    if (zeroing && status != 0 && maxPercent >= 99 && endOfDiscError(firstFatal)) return nullptr;
    if (firstFatal.length() > 0) return scratch.append(firstFatal);
    if (closeError.length() > 0 && complete)
        return scratch.append("the data was written but the session could not be closed: ")->append(closeError);
    if (status == 0) {
        if (dryRun || finished || complete) return nullptr;
        return scratch.append("the recorder ended without finishing the write");
    }
    // The image builder's last line comes before growisofs has written its
    // bytes: a growisofs killed then did not finish, whatever it printed.
    if (status != 1 && status < Process::SIGNALLED && writeComplete()) return nullptr;
    if (errorLine.length() > 0) return scratch.append(trimmed(errorLine.cstr()));
    return scratch.append("growisofs failed");
}

}  // namespace pyrelle
