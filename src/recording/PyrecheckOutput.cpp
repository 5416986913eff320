/*
 * Turns the verify tool's lines into a percentage of the written size, an error count and the last
 * line that was not progress.
 */
#include "recording/PyrecheckOutput.h"

#include <cstdio>
#include <cstring>

#include "recording/DiscInfo.h"

namespace pyrelle {

PyrecheckOutput::PyrecheckOutput(const DiscInfo& disc) {
    int32_t used = disc.blocksCurrent > disc.blocksRemaining ? disc.blocksCurrent - disc.blocksRemaining : 0;
    // 2048-byte sectors make 2 kbytes a block. With nothing used, 102400 keeps the division in
    // feed from failing.
    totalKBytes = (disc.sectorSize / 512) * used / 2;
    if (totalKBytes <= 0) totalKBytes = 102400;
}

int PyrecheckOutput::feed(const char* line) {
    int mb = 0, other = 0;
    if (sscanf(line, "%d MB, %d", &mb, &other) == 2) {
        // 64 bits, as mb * 102400 passes the 32-bit range from 20972 MB on. With 600000 kbytes in
        // all, 293 MB gives 50.
        percent = (int32_t)((int64_t)mb * 102400 / totalKBytes);
        return PROGRESS;
    }
    lastLine = line;
    if (strncmp(line, "error:", 6) == 0) {
        errors++;
        return ERROR;
    }
    return OTHER;
}

}  // namespace pyrelle
