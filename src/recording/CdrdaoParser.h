#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

class DiscInfo;

// cdrdao's output, one line at a time: progress of the copy, whether the
// source's first track holds data, and the last line that explains a
// failure. No I/O.
class CdrdaoParser {
public:
    explicit CdrdaoParser(DiscInfo* disc) : disc(disc) {}

    // Returns true for a progress line ("Wrote 120 of 600 MB (Buffer 95%)",
    // and cdrdao 1.2's "Wrote 1 of 18 MB (Buffers 100%  94%).").
    bool feed(const char* line);

    int32_t writtenMB() const { return written; }
    int32_t totalMB() const { return total; }
    int32_t buffer() const { return fill; }
    // written·100/total, 100 when total is 0.
    int32_t percent() const;
    // The last non-empty line that was not progress: a temporary (an Exception
    // takes it, or the caller deletes it); nullptr when there was none.
    String* lastLine() const;
    // Why the finished run failed, as a temporary (an Exception takes it, or
    // the caller deletes it); nullptr when it finished its write. The reason
    // is the first "ERROR:" line that names a cause; "Waiting … for
    // ejecting", "CD copying failed." and the like only follow it.
    String* failure(int status) const;

private:
    static bool isFollowUp(const char* line);

    DiscInfo* disc;
    int32_t written = 0;
    int32_t total = 0;
    int32_t fill = 100;
    String last;
    String cause;           // the first ERROR: line that is no follow-up
    bool finished = false;  // "… finished successfully."
};

}  // namespace pyrelle
