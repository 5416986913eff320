#pragma once
// What a drive says it writes, from the output of cdrecord's capability
// query: the "Does write ... media" lines of page 2A, the maximum write
// speed, the profile list of a verbose run and the drive class of the
// inquiry. Fed one line at a time, with no I/O.
#include <cstdint>

namespace pyrelle {

class DriveCapabilities {
public:
    void feed(const char* line);

    // A "Does write" or "Does not write" line for a medium was seen: the
    // drive's own word can replace the guess from its name.
    bool known() const { return sawWriteLine; }
    // The drive writes some DVD medium (DVD-R or DVD-RAM on page 2A).
    bool writesDVD() const { return writesDVDR || writesDVDRAM; }
    bool sawProfiles() const { return sawProfileList; }
    // Whether the drive writes the medium ("CD-R", "CD-RW", "DVD-R",
    // "DVD-RW", "DVD+R", "DVD+RW"): page 2A for CD-R, CD-RW and DVD-R;
    // DVD-RW also needs the profile list or the drive class to name it;
    // DVD+R and DVD+RW need a DVD writer whose profile list holds them.
    bool writes(const char* medium) const;
    // The speed a medium gets by default: the drive's maximum write speed
    // for its kind of medium, or the fixed 8 (CD-R), 4 (CD-RW), 2 (DVD)
    // when the drive did not say.
    int32_t defaultSpeed(const char* medium) const;

    bool writesCDR = false;
    bool writesCDRW = false;
    bool writesDVDR = false;
    bool writesDVDRAM = false;
    bool profileDVDRW = false;
    bool profileDVDPlusR = false;
    bool profileDVDPlusRW = false;
    bool classDVDRW = false;  // "Device seems to be: Generic mmc2 DVD-R/DVD-RW."
    int32_t maxCDSpeed = 0;   // "x" factors of "Maximum write speed"; 0 unknown
    int32_t maxDVDSpeed = 0;

private:
    void feedWriteLine(const char* rest, bool does);
    void feedSpeedLine(const char* rest);
    void feedProfileLine(const char* rest);

    bool sawWriteLine = false;
    bool sawProfileList = false;
};

}  // namespace pyrelle
