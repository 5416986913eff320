#include "recording/MkisofsOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pyrelle {

int MkisofsOutput::feed(const char* line) {
    int blocks = 0;
    if (sscanf(line, "Total extents scheduled to be written = %d", &blocks) == 1) {
        imageBlocks = blocks;
        sizeKnown = true;
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return OTHER;
    char* end;
    long n = strtol(p, &end, 10);
    if (strncmp(end, " extents written", 16) == 0) {
        kbytes = (int32_t)(2 * n);
        return EXTENTS_WRITTEN;
    }
    if (*end == ' ') {
        kbytes = (int32_t)(2 * n);
        return KBYTES;
    }
    if (*end == '.') {
        double value;
        if (sscanf(line, "%lf", &value) == 1) {
            percent = value;
            return PERCENT;
        }
    }
    return OTHER;
}

}  // namespace pyrelle
