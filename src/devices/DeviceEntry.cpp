/*
 * Maps each medium name to a speed field of one drive, so that callers can loop over indexes
 * instead of naming fields. MEDIA and the switch in speed() must keep the same order: index 4 is
 * "DVD-R" in the one and speedDVDR in the other. A new entry and a cleared one are in the same
 * state.
 */
#include "devices/DeviceEntry.h"

#include <cstring>

#include "base/Exception.h"

namespace pyrelle {

const char* const DeviceEntry::MEDIA[DeviceEntry::MEDIA_COUNT] = {
    "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW",
    "DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE"};

bool DeviceEntry::growisofsMedium(const char* medium) {
    return strncmp(medium, "DVD", 3) == 0 || strncmp(medium, "BD", 2) == 0;
}

bool DeviceEntry::bluRay(const char* medium) { return strncmp(medium, "BD-", 3) == 0; }

bool DeviceEntry::writesDVDOrBD() const {
    // Indexes 0 to 3 are the CDs and plain "DVD", so a drive with only those speeds gives false.
    for (int m = 4; m < MEDIA_COUNT; m++)
        if (speed(m) > 0) return true;
    return false;
}

DeviceEntry::DeviceEntry() { clear(); }

void DeviceEntry::clear() {
    devArg = "";
    modelKey = "";
    rawDevice = "";
    imageFile = "";
    name = "";
    media = "";
    speedCD = speedCDR = speedCDRW = 0;
    speedDVD = speedDVDR = speedDVDRW = 0;
    speedDVDPlusR = speedDVDPlusRW = 0;
    speedDVDRDL = speedDVDPlusRDL = speedBDR = speedBDRE = 0;
}

int32_t& DeviceEntry::speed(int index) {
    switch (index) {
        case 0: return speedCD;
        case 1: return speedCDR;
        case 2: return speedCDRW;
        case 3: return speedDVD;
        case 4: return speedDVDR;
        case 5: return speedDVDRW;
        case 6: return speedDVDPlusR;
        case 7: return speedDVDPlusRW;
        case 8: return speedDVDRDL;
        case 9: return speedDVDPlusRDL;
        case 10: return speedBDR;
        case 11: return speedBDRE;
    }
    throw new Exception("DeviceEntry::speed: index = %d", index);
}

int32_t DeviceEntry::speed(int index) const {
    // The cast only shares the switch; the field is returned by value and not changed.
    return const_cast<DeviceEntry*>(this)->speed(index);
}

}  // namespace pyrelle
