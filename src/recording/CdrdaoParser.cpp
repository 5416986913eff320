#include "recording/CdrdaoParser.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "recording/DiscInfo.h"

namespace pyrelle {

bool CdrdaoParser::feed(const char* line) {
    fill = 100;
    int a = 0, b = 0, c = 0;
    if (sscanf(line, "%d DATA %d", &a, &b) == 2) {
        if (disc != nullptr && a == 1) disc->firstTrackData = 1;
    } else if (sscanf(line, "Wrote %d of %d MB", &a, &b) == 2) {
        written = a;
        total = b;
        const char* buf = strstr(line, "(Buffer");
        if (buf != nullptr) {
            buf += 7;
            if (*buf == 's') ++buf;
            if (sscanf(buf, "%d", &c) == 1) fill = c;
        }
        return true;
    }
    const char* p = line;
    while (*p != '\0' && isspace((unsigned char)*p)) ++p;
    if (*p != '\0') last = line;
    return false;
}

int32_t CdrdaoParser::percent() const {
    if (total == 0) return 100;
    return (int32_t)((int64_t)written * 100 / total);
}

String* CdrdaoParser::lastLine() const {
    if (last.length() == 0) return nullptr;
    return scratch.append(last);
}

}  // namespace pyrelle
