#include "devices/DriveCapabilities.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pyrelle {

namespace {

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A non-negative number of at most six digits at p; -1 when there is none.
long smallNumber(const char* p, const char** end) {
    if (*p < '0' || *p > '9') return -1;
    long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 6) return -1;
        v = v * 10 + (*p++ - '0');
    }
    if (end) *end = p;
    return v;
}

// The "NNx" factor after the word at "(CD " or ", DVD " in a speed line.
int32_t factorAfter(const char* line, const char* word) {
    const char* at = strstr(line, word);
    if (!at) return -1;
    const char* end;
    long v = smallNumber(skipBlanks(at + strlen(word)), &end);
    return v >= 0 && *end == 'x' ? (int32_t)v : -1;
}

}  // namespace

void DriveCapabilities::feed(const char* line) {
    const char* p = skipBlanks(line);
    if (startsWith(p, "Does write ")) {
        feedWriteLine(p + 11, true);
    } else if (startsWith(p, "Does not write ")) {
        feedWriteLine(p + 15, false);
    } else if (startsWith(p, "Maximum write speed")) {
        feedSpeedLine(p + 19, false);
    } else if (startsWith(p, "Write speed #")) {
        feedSpeedLine(p + 13, true);
    } else if (startsWith(p, "Profile:")) {
        feedProfileLine(skipBlanks(p + 8));
    } else if (startsWith(p, "Device seems to be:")) {
        feedClassLine(p + 19);
    } else if (startsWith(p, "Supported modes:")) {
        for (const char* mode : {" TAO", " SAO", " RAW", " PACKET"})
            if (strstr(p + 16, mode)) modesWrite = true;
    }
}

void DriveCapabilities::feedWriteLine(const char* rest, bool does) {
    // Only "<medium> media" counts: the feature lines of newer drives read
    // "Does write high  speed       CD-RW media".
    static const struct {
        const char* medium;
        bool DriveCapabilities::*flag;
    } media[] = {
        {"CD-R", &DriveCapabilities::writesCDR},
        {"CD-RW", &DriveCapabilities::writesCDRW},
        {"DVD-R", &DriveCapabilities::writesDVDR},
        {"DVD-RAM", &DriveCapabilities::writesDVDRAM},
    };
    for (const auto& m : media) {
        size_t n = strlen(m.medium);
        if (strncmp(rest, m.medium, n) != 0 || strncmp(rest + n, " media", 6) != 0) continue;
        if (*skipBlanks(rest + n + 6) != '\0') continue;
        this->*m.flag = does;
        sawWriteLine = true;
        return;
    }
}

// No CD is written faster than 56x (9878 kB/s): a faster figure is a DVD's.
const long FASTEST_CD_KB = 9878;

void DriveCapabilities::feedSpeedLine(const char* rest, bool table) {
    // "Maximum write speed:  7056 kB/s (CD  40x, DVD  5x)", and the table's
    // "Write speed # 0:  7056 kB/s CLV/PCAV (CD  40x, DVD  5x)"
    const char* colon = strchr(rest, ':');
    if (!colon) return;
    const char* end;
    long kB = smallNumber(skipBlanks(colon + 1), &end);
    if (kB > FASTEST_CD_KB) {
        int32_t dvd = (int32_t)((kB + 692) / 1385);
        if (dvd > maxDVDSpeed) maxDVDSpeed = dvd;
        return;
    }
    if (table) return;
    int32_t cd = factorAfter(rest, "(CD");
    // Older releases print kB/s alone: 1x CD is 176.4 kB/s.
    if (cd < 0 && kB > 0) cd = (int32_t)((kB * 10 + 882) / 1764);
    if (cd > 0) maxCDSpeed = cd;
}

void DriveCapabilities::feedClassLine(const char* rest) {
    // "Generic mmc2 DVD-R/DVD-RW/DVD-RAM.": the media are the words
    // between blanks, slashes and the final dot.
    std::string words(rest);
    for (char& c : words)
        if (c == '/' || c == '.') c = ' ';
    size_t at = 0;
    while (at < words.size()) {
        size_t start = words.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        size_t stop = words.find(' ', start);
        std::string word = words.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        at = stop == std::string::npos ? words.size() : stop;
        if (word == "CD-R" || word == "CD-RW") classCD = true;
        if (word == "DVD-R") classDVDR = true;
        if (word == "DVD-RW") classDVDR = classDVDRW = true;
    }
}

void DriveCapabilities::feedProfileLine(const char* rest) {
    // "Profile: 0x001B (DVD+R) (current)"
    if (!startsWith(rest, "0x") && !startsWith(rest, "0X")) return;
    char* end;
    errno = 0;
    long code = strtol(rest + 2, &end, 16);
    if (end == rest + 2 || errno != 0) return;
    sawProfileList = true;
    switch (code) {
        case 0x13:  // DVD-RW restricted overwrite
        case 0x14:  // DVD-RW sequential recording
        case 0x17:  // DVD-RW dual layer
            profileDVDRW = true;
            break;
        case 0x1A:  // DVD+RW
        case 0x2A:  // DVD+RW dual layer
            profileDVDPlusRW = true;
            break;
        case 0x15:  // DVD-R dual layer sequential recording
        case 0x16:  // DVD-R dual layer layer jump recording
            profileDVDRDL = true;
            break;
        case 0x1B:  // DVD+R
            profileDVDPlusR = true;
            break;
        case 0x2B:  // DVD+R dual layer: a drive writing it writes DVD+R too
            profileDVDPlusR = profileDVDPlusRDL = true;
            break;
        case 0x41:  // BD-R sequential recording
        case 0x42:  // BD-R random recording
            profileBDR = true;
            break;
        case 0x43:  // BD-RE
            profileBDRE = true;
            break;
        default:
            break;
    }
}

bool DriveCapabilities::writes(const char* medium) const {
    if (knownFromInquiry()) {
        // Every DVD writer writes CDs too.
        bool cd = classCD || classDVDR || modesWrite;
        // A reader lists the profiles it reads: only the class makes a DVD writer.
        bool dvdR = classDVDR;
        if (strcmp(medium, "CD-R") == 0 || strcmp(medium, "CD-RW") == 0) return cd;
        if (strcmp(medium, "DVD-R") == 0) return dvdR;
        if (strcmp(medium, "DVD-RW") == 0) return classDVDRW || (dvdR && profileDVDRW);
        if (strcmp(medium, "DVD+R") == 0) return dvdR && profileDVDPlusR;
        if (strcmp(medium, "DVD+RW") == 0) return dvdR && profileDVDPlusRW;
        return dvdR && profileOnly(medium);
    }
    if (strcmp(medium, "CD-R") == 0) return writesCDR;
    if (strcmp(medium, "CD-RW") == 0) return writesCDRW;
    if (strcmp(medium, "DVD-R") == 0) return writesDVDR;
    if (strcmp(medium, "DVD-RW") == 0) return writesDVDR && (profileDVDRW || classDVDRW);
    if (strcmp(medium, "DVD+R") == 0) return writesDVD() && profileDVDPlusR;
    if (strcmp(medium, "DVD+RW") == 0) return writesDVD() && profileDVDPlusRW;
    return writesDVD() && profileOnly(medium);
}

bool DriveCapabilities::profileOnly(const char* medium) const {
    if (strcmp(medium, "DVD-R-DL") == 0) return profileDVDRDL;
    if (strcmp(medium, "DVD+R-DL") == 0) return profileDVDPlusRDL;
    if (strcmp(medium, "BD-R") == 0) return profileBDR;
    if (strcmp(medium, "BD-RE") == 0) return profileBDRE;
    return false;
}

int32_t DriveCapabilities::defaultSpeed(const char* medium) const {
    if (startsWith(medium, "BD")) return 2;
    if (startsWith(medium, "DVD")) return maxDVDSpeed > 0 ? maxDVDSpeed : 2;
    if (maxCDSpeed > 0) return maxCDSpeed;
    return strcmp(medium, "CD-R") == 0 ? 8 : 4;
}

}  // namespace pyrelle
