// The inquiry's line parser on any text: the name it collects only grows,
// by at most one line, and never ends in a blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/DeviceDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    pyrelle::String name;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        line = line.substr(0, line.find('\0'));
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        int32_t before = name.length();
        pyrelle::parseInquiryLine(line.c_str(), name);
        int32_t after = name.length();
        if (after < before || (size_t)(after - before) > line.size() + 1) std::abort();
        if (after > 0 && name.charAt(after - 1) == ' ') std::abort();
    }
    return 0;
}
