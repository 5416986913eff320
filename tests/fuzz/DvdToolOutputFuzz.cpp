// growisofs, dvd+rw-mediainfo, dvd+rw-format and cdrdao output, one line at a
// time as the process runner hands it on: no input may crash a parser or
// leave the disc facts inconsistent with what the parsers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "recording/CdrdaoParser.h"
#include "recording/DiscInfo.h"
#include "recording/DvdFormatOutput.h"
#include "recording/GrowisofsParser.h"
#include "recording/MediaInfoParser.h"

using namespace pyrelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    DiscInfo disc;
    disc.blocksTotal = disc.blocksCurrent = GrowisofsParser::DVD_BLOCKS;
    GrowisofsParser growisofs(&disc, "/dev/sr0");
    MediaInfoParser mediainfo(disc);
    CdrdaoParser cdrdao(&disc);
    DvdFormatOutput format;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('\0'));
        try {
            GrowisofsParser::Line l = growisofs.feed(line.c_str());
            if (l.hasKBytes && l.kbytes % 2 != 0) abort();
        } catch (Exception* e) {
            delete e;
        }
        mediainfo.feed(line.c_str());
        double percent;
        MediaInfoParser::formatProgress(line.c_str(), percent);
        format.feed(line.c_str(), percent);
        cdrdao.feed(line.c_str());
        cdrdao.percent();
        start = end + 1;
    }
    delete growisofs.lastError();
    delete cdrdao.lastLine();
    // A non-zero status is never a success, except a zeroing run's end.
    for (int status : {0, 1, 5}) {
        String* failures[] = {growisofs.failure(status, false, false), growisofs.failure(status, true, false),
                              growisofs.failure(status, false, true), format.failure(status), cdrdao.failure(status)};
        if (status != 0 && (failures[3] == nullptr || failures[4] == nullptr)) abort();
        if (status == 1 && failures[0] == nullptr) abort();
        for (String* f : failures) delete f;
    }
    if (disc.isBlank != -1 && disc.isBlank != 0 && disc.isBlank != 1) abort();
    return 0;
}
