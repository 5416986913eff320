#include "recording/MediaInfoParser.h"

#include <cstdio>
#include <cstring>

#include "recording/DiscInfo.h"

namespace pyrelle {

void MediaInfoParser::feed(const char* line) {
    if (strstr(line, "Mounted Media:") != nullptr) {
        const char* type = nullptr;
        if (strstr(line, "1Ah, DVD+RW") != nullptr) type = "DVD+RW";
        else if (strstr(line, "1Bh, DVD+R") != nullptr) type = "DVD+R";
        else if (strstr(line, "DVD-RW") != nullptr) type = "DVD-RW";
        else if (strstr(line, "DVD-R") != nullptr) type = "DVD-R";
        // A CD in a DVD writer: told apart, so that a CD-RW asked for is found.
        else if (strstr(line, "0Ah, CD-RW") != nullptr) type = "CD-RW";
        else if (strstr(line, "09h, CD-R") != nullptr) type = "CD-R";
        if (type != nullptr) {
            disc.mediumType = type;
            medium = true;
        }
    } else if (strstr(line, "Disc status:") != nullptr) {
        disc.isBlank = strstr(line, "blank") != nullptr ? 1 : 0;
    }
}

bool MediaInfoParser::formatProgress(const char* line, double& percent) {
    return sscanf(line, "* formatting %lf", &percent) == 1 || sscanf(line, "* blanking %lf", &percent) == 1;
}

}  // namespace pyrelle
