/*
 * Tracks the highest percentage and the last error line while feed is called, so that failure can
 * judge the run once it has ended.
 */
#include "recording/DvdFormatOutput.h"

#include <cstring>

#include "recording/MediaInfoParser.h"

namespace pyrelle {

bool DvdFormatOutput::feed(const char* line, double& percent) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncmp(p, ":-(", 3) == 0 || strncmp(p, ":-[", 3) == 0) lastError = p;
    if (!MediaInfoParser::formatProgress(line, percent)) return false;
    if (percent > reached) reached = percent;
    return true;
}

String* DvdFormatOutput::failure(int status) const {
    // Both conditions count: exit status 0 after only 99.9 % is still a failure, and a recorded
    // error line takes precedence over the generic texts.
    if (status == 0 && reached >= 100) return nullptr;
    if (lastError.length() > 0) return scratch.append(lastError);
    if (status != 0) return scratch.append("dvd+rw-format failed (result ")->append((int32_t)status)->append(")");
    return scratch.append("the recorder ended without finishing the write");
}

}  // namespace pyrelle
