#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

// One CD/DVD drive as device discovery found it. The speeds are the active
// values of the Integer items modelKey + "." + medium; 0 means the drive does
// not handle that medium.
class DeviceEntry {
public:
    // The eight media of the speed items, in the order of the speed fields.
    static const int MEDIA_COUNT = 8;
    static const char* const MEDIA[MEDIA_COUNT];  // "CD", "CD-R", ..., "DVD+RW"

    DeviceEntry();

    // Empty texts and all speeds 0, as a new entry.
    void clear();

    // The speed field of MEDIA[index]; index outside 0..7 throws Exception*.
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
};

}  // namespace pyrelle
