// The inquiry's line parser on any text: the name it collects only grows,
// by at most one line, and never ends in a blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "InputLines.h"
#include "devices/DeviceDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyrelle::String name;
    forEachLine(data, size, [&](const std::string& line) {
        int32_t before = name.length();
        pyrelle::parseInquiryLine(line.c_str(), name);
        int32_t after = name.length();
        if (after < before || (size_t)(after - before) > line.size() + 1) std::abort();
        if (after > 0 && name.charAt(after - 1) == ' ') std::abort();
    });
    return 0;
}
