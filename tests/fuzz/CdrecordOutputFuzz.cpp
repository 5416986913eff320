// The recorder's output parser on arbitrary text: split into lines as the
// line reader splits them (line feed, carriage return, backspace), every
// line is parsed; the parser may throw its messages but never crashes, and
// its answers stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "recording/CdrecordParser.h"
#include "recording/DiscInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyrelle::DiscInfo disc;
    pyrelle::CdrecordParser parser(size > 0 && (data[0] & 1) ? nullptr : &disc);
    parser.setOverburn(size > 0 && (data[0] & 2));
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\n\r\b", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('\0'));
        int32_t blocks = 0;
        if (pyrelle::CdrecordParser::tocLeadOut(line.c_str(), blocks) && blocks < 0) std::abort();
        try {
            int kind = parser.feed(line.c_str());
            if (kind < pyrelle::CdrecordParser::OTHER || kind > pyrelle::CdrecordParser::PROGRESS) std::abort();
        } catch (pyrelle::Exception* e) {
            if (e->message.length() == 0) std::abort();
            delete e;
        }
        start = end + 1;
    }
    pyrelle::String* reason = parser.errorText();
    if (reason != nullptr && reason->length() > pyrelle::CdrecordParser::TEXT_SIZE &&
        parser.getFirstFailedCommand() >= 0) {
        std::abort();
    }
    delete reason;
    // A finished run is judged for every status: a failure always has words.
    for (int status : {0, 1, 255}) {
        for (pyrelle::String* failure : {parser.writeFailure(status), parser.blankFailure(status)}) {
            if (status != 0 && failure == nullptr) std::abort();
            if (failure != nullptr && failure->length() == 0 && parser.getFirstFailedCommand() < 0) std::abort();
            delete failure;
        }
    }
    int32_t done = 0, total = 0;
    parser.getProgress(done, total);
    (void)parser.unitReady();
    (void)parser.trayClosedOrReady();
    return 0;
}
