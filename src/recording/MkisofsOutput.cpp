/*
 * Sorts each line of the image builder's output into a size, an amount written or a percentage,
 * stores the number and returns which kind it was. The tests run from the most specific form to
 * the loosest, and their order matters. Members keep their values until a later line replaces
 * them.
 */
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
    // xorrisofs, which builds the sessions with large files: its progress,
    // its written size and, alone on a line, the size of a -print-size run.
    double value;
    // %n is not counted by sscanf, so matched above 0 is the proof that "% done" followed the
    // number.
    int matched = 0;
    if (sscanf(line, "xorriso : UPDATE : %lf%% done%n", &value, &matched) == 1 && matched > 0) {
        percent = value;
        return PERCENT;
    }
    if (sscanf(line, "Written to medium : %d sectors", &blocks) == 1) {
        // A sector is 2048 bytes, so 1500 sectors are 3000 kbytes.
        kbytes = (int32_t)(2 * blocks);
        return EXTENTS_WRITTEN;
    }
    if (line[0] != '\0' && strspn(line, "0123456789") == strlen(line)) {
        imageBlocks = atoi(line);
        sizeKnown = true;
        return OTHER;
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return OTHER;
    char* end;
    long n = strtol(p, &end, 10);
    // Must come before the test for a lone space, which this text would pass too.
    if (strncmp(end, " extents written", 16) == 0) {
        kbytes = (int32_t)(2 * n);
        return EXTENTS_WRITTEN;
    }
    if (*end == ' ') {
        kbytes = (int32_t)(2 * n);
        return KBYTES;
    }
    if (*end == '.') {
        // strtol stopped at the point, so " 12.34% done" is read again as 12.34.
        if (sscanf(line, "%lf", &value) == 1) {
            percent = value;
            return PERCENT;
        }
    }
    return OTHER;
}

}  // namespace pyrelle
