/*
 * Turns the recorder's output into progress figures and, at the end, a reason for failure. feed()
 * takes the lines in order: progress lines set the figures and return early, while other lines may
 * become `last`, `cause` or the sign of success. failure() weighs these against the exit status,
 * so it is meant for after the last line.
 */
#include "recording/CdrdaoParser.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "recording/DiscInfo.h"

namespace pyrelle {

bool CdrdaoParser::feed(const char* line) {
    // The fill holds for one line only; a line that gives no buffer figure leaves it at 100.
    fill = 100;
    int a = 0, b = 0, c = 0;
    if (sscanf(line, "%d DATA %d", &a, &b) == 2) {
        if (disc != nullptr && a == 1) disc->firstTrackData = 1;
    } else if (sscanf(line, "Wrote %d of %d MB", &a, &b) == 2) {
        written = a;
        total = b;
        const char* buf = strstr(line, "(Buffer");
        if (buf != nullptr) {
            buf += 7;
            // Skips the plural "s"; of "(Buffers 100%  94%)" the first figure, 100, is then read.
            if (*buf == 's') ++buf;
            if (sscanf(buf, "%d", &c) == 1) fill = c;
        }
        return true;
    }
    const char* p = line;
    while (*p != '\0' && isspace((unsigned char)*p)) ++p;
    if (*p != '\0') last = p;
    if (strstr(p, "finished successfully") != nullptr) finished = true;
    if (cause.length() == 0 && strncmp(p, "ERROR:", 6) == 0 && !isFollowUp(p)) cause = p;
    return false;
}

// The lines cdrdao prints after the one that says why: the failed step as a
// whole, and what it does next.
bool CdrdaoParser::isFollowUp(const char* line) {
    static const char* const texts[] = {"copying failed", "Writing failed", "Simulation failed", "for ejecting",
                                        "Ejecting", "Aborted", "aborted", "Blanking failed"};
    for (const char* text : texts)
        if (strstr(line, text) != nullptr) return true;
    return false;
}

String* CdrdaoParser::failure(int status) const {
    // Success needs both signs: status 0 without the closing message still counts as a failure.
    if (status == 0 && finished) return nullptr;
    if (cause.length() > 0) return scratch.append(cause);
    if (status == 0) return scratch.append("the recorder ended without finishing the write");
    if (last.length() > 0) return scratch.append(last);
    return scratch.append("cdrdao failed");
}

int32_t CdrdaoParser::percent() const {
    if (total == 0) return 100;
    // The product is formed in 64 bits so that large sizes cannot overflow it; 120 of 600 gives
    // 20.
    return (int32_t)((int64_t)written * 100 / total);
}

String* CdrdaoParser::lastLine() const {
    if (last.length() == 0) return nullptr;
    return scratch.append(last);
}

}  // namespace pyrelle
