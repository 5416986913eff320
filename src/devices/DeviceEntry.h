#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

// One CD/DVD drive as device discovery found it. The speeds are the active
// values of the Integer items modelKey + "." + medium; 0 means the drive does
// not handle that medium.
class DeviceEntry {
public:
    // The media of the speed items, in the order of the speed fields: the
    // eight of CDs and single-layer DVDs, then the double-layer DVDs and the
    // Blu-ray discs (one word each, as the protocol's medium words are).
    static const int MEDIA_COUNT = 12;
    static const char* const MEDIA[MEDIA_COUNT];  // "CD", "CD-R", ..., "DVD+RW", "DVD-R-DL", ..., "BD-RE"

    // The media written with growisofs (DVDs and Blu-ray discs): every
    // medium but a CD.
    static bool growisofsMedium(const char* medium);
    // A Blu-ray disc ("BD-R", "BD-RE").
    static bool bluRay(const char* medium);

    DeviceEntry();

    // Empty texts and all speeds 0, as a new entry.
    void clear();

    // The speed field of MEDIA[index]; an index outside MEDIA throws Exception*.
    int32_t& speed(int index);
    int32_t speed(int index) const;

    String devArg;     // "dev=" argument of cdrecord: "0,3,0", "ATAPI:0,0,0" or "/dev/hdc"
    String modelKey;   // "device." + model text + "-" + unit; prefix of the speed items
    String rawDevice;  // device file, "/dev/scd0", "/dev/sr0" or "/dev/hdc"
    String imageFile;  // spoolDir + "/cdimage" + index + ".iso"
    String name;       // vendor, product and revision for people
    String media;      // writable media joined by ", ", "-" when none

    int32_t speedCD;
    int32_t speedCDR;
    int32_t speedCDRW;
    int32_t speedDVD;
    int32_t speedDVDR;
    int32_t speedDVDRW;
    int32_t speedDVDPlusR;
    int32_t speedDVDPlusRW;
    int32_t speedDVDRDL;
    int32_t speedDVDPlusRDL;
    int32_t speedBDR;
    int32_t speedBDRE;

    // Whether the drive writes any medium of growisofs.
    bool writesDVDOrBD() const;
};

}  // namespace pyrelle
