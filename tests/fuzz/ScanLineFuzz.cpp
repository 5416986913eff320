// The bus scan's line parser on any text, one line per input line: it never
// reads past a line, and a drive it accepts has a well-formed address and a
// model key without blanks or "=".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "InputLines.h"
#include "devices/DeviceDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    forEachLine(data, size, [&](const std::string& line) {
        pyrelle::mentionsDrive(line.c_str());
        for (const char* prefix : {"", "ATAPI"}) {
            pyrelle::ScanLine scan;
            if (!pyrelle::parseScanLine(line.c_str(), prefix, scan)) continue;
            const char* key = scan.modelKey.cstr();
            if (strncmp(key, "device.", 7) != 0 || strpbrk(key, " =\t")) std::abort();
            const char* name = scan.name.cstr();
            size_t n = strlen(name);
            if (strstr(name, "  ") || (n > 0 && (name[0] == ' ' || name[n - 1] == ' '))) std::abort();
            if (*prefix && !scan.devArg.startsWith("ATAPI:")) std::abort();
        }
    });
    return 0;
}
