#include "devices/DeviceEntry.h"

#include "base/Exception.h"

namespace pyrelle {

const char* const DeviceEntry::MEDIA[DeviceEntry::MEDIA_COUNT] = {
    "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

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
    }
    throw new Exception("DeviceEntry::speed: index = %d", index);
}

int32_t DeviceEntry::speed(int index) const {
    return const_cast<DeviceEntry*>(this)->speed(index);
}

}  // namespace pyrelle
