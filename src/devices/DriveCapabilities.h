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
    // Without page 2A the inquiry still tells a writer: its drive class
    // names a writable medium ("Generic mmc CD-RW.", "Generic mmc2
    // DVD-R/DVD-RW.") or it lists writing modes ("Supported modes: TAO
    // PACKET SAO ..."). writes() then answers from the class, the modes and
    // the profile list.
    bool knownFromInquiry() const { return !sawWriteLine && (classCD || classDVDR || modesWrite); }
    // The drive writes some DVD medium (DVD-R or DVD-RAM on page 2A).
    // By whichever source is in force: page 2A's write lines, or else the
    // identification's class (as writes() decides).
    bool writesDVD() const { return knownFromInquiry() ? classDVDR : (writesDVDR || writesDVDRAM); }
    bool sawProfiles() const { return sawProfileList; }
    // Whether the drive writes the medium ("CD-R", "CD-RW", "DVD-R",
    // "DVD-RW", "DVD+R", "DVD+RW", "DVD-R-DL", "DVD+R-DL", "BD-R",
    // "BD-RE"): page 2A for CD-R, CD-RW and DVD-R; DVD-RW also needs the
    // profile list or the drive class to name it; DVD+R, DVD+RW, the
    // double-layer DVDs and the Blu-ray discs (which page 2A predates) need
    // a DVD writer whose profile list holds them.
    bool writes(const char* medium) const;
    // The speed a medium gets by default: the drive's maximum write speed
    // for its kind of medium, or the fixed 8 (CD-R), 4 (CD-RW), 2 (DVD)
    // when the drive did not say; 2 for a Blu-ray disc, whose speeds page
    // 2A does not know.
    int32_t defaultSpeed(const char* medium) const;

    bool writesCDR = false;
    bool writesCDRW = false;
    bool writesDVDR = false;
    bool writesDVDRAM = false;
    bool profileDVDRW = false;
    bool profileDVDPlusR = false;
    bool profileDVDPlusRW = false;
    bool profileDVDRDL = false;      // 0x15, 0x16
    bool profileDVDPlusRDL = false;  // 0x2B
    bool profileBDR = false;         // 0x41, 0x42
    bool profileBDRE = false;        // 0x43
    bool classDVDRW = false;  // "Device seems to be: Generic mmc2 DVD-R/DVD-RW."
    bool classDVDR = false;   // the class names DVD-R (or DVD-RW)
    bool classCD = false;     // the class names CD-R or CD-RW
    bool modesWrite = false;  // "Supported modes:" lists a writing mode
    // "x" factors of the write speeds; 0 unknown. The "(CD 40x, DVD 5x)"
    // after a speed restates one figure in both units, so a DVD speed is
    // taken only from a figure no CD is written at (a DVD medium's table).
    int32_t maxCDSpeed = 0;
    int32_t maxDVDSpeed = 0;

private:
    void feedWriteLine(const char* rest, bool does);
    void feedSpeedLine(const char* rest, bool table);
    void feedClassLine(const char* rest);
    void feedProfileLine(const char* rest);
    // The media that only the profile list names (double layer, Blu-ray).
    bool profileOnly(const char* medium) const;

    bool sawWriteLine = false;
    bool sawProfileList = false;
};

}  // namespace pyrelle
