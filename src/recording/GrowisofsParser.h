#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

class DiscInfo;

// Turns growisofs's output (its own lines and those of the mkisofs it runs),
// one line at a time, into progress, disc facts and failures. No I/O.
class GrowisofsParser {
public:
    // Capacity of a single-layer DVD in 2048-byte blocks.
    static const int32_t DVD_BLOCKS = 2295104;

    // What one line asks the caller to do.
    struct Line {
        bool fixating = false;      // "fixating" hint, longer time limit
        bool reloadedTray = false;  // the drive reloaded the disc itself
        bool hasPercent = false;    // "percentDone" with percent
        double percent = 0;
        bool done = false;          // "percentDone 100"
        bool hasKBytes = false;     // "KByte" with kbytes
        long kbytes = 0;
        int32_t inUseMB = -1;       // a session is added after this much data
        int32_t extentsMB = -1;     // mkisofs finished: the image's MB
    };

    // disc: where disc facts go (may be null); rawDevice names the drive in
    // the "unable to open" message.
    GrowisofsParser(DiscInfo* disc, const char* rawDevice);

    // Parses one line. Throws Exception* for the lines that end a run.
    Line feed(const char* line);

    // True when the output showed the write through to its end (progress at
    // the end, mkisofs's extents line, or the closing lines) and no fatal
    // ":-(" line: a non-zero exit after that is not a failed write.
    bool writeComplete() const { return complete && !fatal; }
    bool fixatingStarted() const { return fixating; }
    // Why a finished run failed, as a temporary (an Exception takes it, or
    // the caller deletes it); nullptr when it did its job. status: the coded
    // result of the run; zeroing: the run overwrote the disc with /dev/zero,
    // whose last write fails at the end of the disc on every real drive;
    // dryRun: growisofs only showed what it would do.
    String* failure(int status, bool zeroing, bool dryRun) const;
    // The last error line (":-(", ":-[" or ":-?"): a temporary (an Exception takes it,
    // or the caller deletes it);
    // nullptr when there was none.
    String* lastError() const;

    // (written/1024)·100/(total/1024) in 64-bit integers; -1 when total is
    // below 1024 (no divisor).
    static int64_t percentOf(int64_t written, int64_t total);

private:
    DiscInfo* disc;
    String device;
    String errorLine;
    String firstFatal;   // the first error line that is no close or reload retry
    String closeError;   // the first failure to close the track, session or disc
    double maxPercent;   // of growisofs's own byte counts
    double percentBase;
    bool complete;
    bool fatal;
    bool fixating;
    bool finished;       // the closing lines of a write
};

}  // namespace pyrelle
