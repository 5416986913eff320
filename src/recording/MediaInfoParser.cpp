#include "recording/MediaInfoParser.h"

#include <cstdio>
#include <cstring>

#include "recording/DiscInfo.h"

namespace pyrelle {

namespace {

// The double-layer DVDs and Blu-ray discs by the profile number that comes
// first ("2Bh, DVD+R Double Layer", "41h, BD-R SRM+POW"): the names after it
// vary between releases, and "DVD-R" is a part of several.
const char* largeMedium(const char* mounted) {
    const char* p = mounted + strlen("Mounted Media:");
    while (*p == ' ' || *p == '\t') p++;
    unsigned code;
    char h;
    if (sscanf(p, "%2x%c", &code, &h) != 2 || h != 'h') return nullptr;
    switch (code) {
        case 0x15:  // DVD-R dual layer sequential
        case 0x16:  // DVD-R dual layer jump
            return "DVD-R-DL";
        case 0x2B: return "DVD+R-DL";
        case 0x41:  // BD-R sequential recording (SRM, SRM+POW)
        case 0x42:  // BD-R random recording
            return "BD-R";
        case 0x43: return "BD-RE";
        default: return nullptr;
    }
}

const char* singleLayerMedium(const char* line) {
    if (strstr(line, "1Ah, DVD+RW") != nullptr) return "DVD+RW";
    if (strstr(line, "1Bh, DVD+R") != nullptr) return "DVD+R";
    if (strstr(line, "DVD-RW") != nullptr) return "DVD-RW";
    if (strstr(line, "DVD-R") != nullptr) return "DVD-R";
    // A CD in a DVD writer: told apart, so that a CD-RW asked for is found.
    if (strstr(line, "0Ah, CD-RW") != nullptr) return "CD-RW";
    if (strstr(line, "09h, CD-R") != nullptr) return "CD-R";
    return nullptr;
}

}  // namespace

// No disc is written faster than this; a larger figure (a damaged line) is no
// speed, and would not fit the integer it becomes.
static const double kFastestSpeed = 1000;

void MediaInfoParser::feed(const char* line) {
    int32_t blocks;
    double speed;
    const char* mounted = strstr(line, "Mounted Media:");
    if (mounted != nullptr) {
        const char* type = largeMedium(mounted);
        if (type == nullptr) type = singleLayerMedium(line);
        if (type != nullptr) {
            disc.mediumType = type;
            medium = true;
        }
    } else if (sscanf(line, " Free Blocks: %d*2KB", &blocks) == 1 && blocks >= 0) {
        // Each track prints its own; the next writable one comes last.
        disc.freeBlocks = blocks;
    } else if (sscanf(line, " Write Speed #%d: %lfx", &blocks, &speed) == 2 && speed > 0 && speed <= kFastestSpeed) {
        // "2.4x1385=3324KB/s": a fraction is not a speed growisofs takes whole.
        int32_t whole = speed < 1 ? 1 : (int32_t)speed;
        if (whole > disc.mediumSpeed) disc.mediumSpeed = whole;
    } else if (strstr(line, "Disc status:") != nullptr) {
        disc.isBlank = strstr(line, "blank") != nullptr ? 1 : 0;
    } else if (!capacities && strstr(line, "READ FORMAT CAPACITIES:") != nullptr) {
        capacities = true;
    } else if (capacities) {
        // The first descriptor is the disc's own: " unformatted:" or " formatted:".
        capacities = false;
        const char* p = line;
        while (*p == ' ') p++;
        if (strncmp(p, "unformatted:", 12) == 0) disc.formatted = 0;
        else if (strncmp(p, "formatted:", 10) == 0) disc.formatted = 1;
    }
}

bool MediaInfoParser::formatProgress(const char* line, double& percent) {
    return sscanf(line, "* formatting %lf", &percent) == 1 || sscanf(line, "* blanking %lf", &percent) == 1;
}

}  // namespace pyrelle
