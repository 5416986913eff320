// The capability parser (-prcap's page 2A, the speeds, the profile list) on
// any text: what it concludes stays consistent with the rules it follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "InputLines.h"
#include "devices/DriveCapabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyrelle::DriveCapabilities caps;
    forEachLine(data, size, [&](const std::string& line) {
        caps.feed(line.c_str());
    });
    // DVD+ and DVD-RW only for a drive that writes DVDs.
    if ((caps.writes("DVD+R") || caps.writes("DVD+RW")) && !caps.writesDVD()) std::abort();
    if (caps.writes("DVD-RW") && !caps.writes("DVD-R")) std::abort();
    for (const char* m : {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
        if (caps.defaultSpeed(m) <= 0 || caps.defaultSpeed(m) > 999999) std::abort();
    if (caps.maxCDSpeed < 0 || caps.maxDVDSpeed < 0) std::abort();
    return 0;
}
