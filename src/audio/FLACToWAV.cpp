#include "audio/FLACToWAV.h"

#include <cstring>
#include <string>

#include "config/Config.h"
#include "tools/Process.h"

namespace pyrelle {

void FLACToWAV::start() {
    Process* p = new Process(config.getToolPath("flac").cstr());
    // "-s": no banner and no progress, only the errors.
    static const char* const args[] = {"-d", "-c", "-s", "-"};
    for (const char* arg : args) p->addArg("%s", arg);
    startThroughSox(p);
}

namespace {

// The text of the line at line (up to its line feed) after skip bytes.
std::string rest(const char* line, size_t length, size_t skip) { return std::string(line + skip, length - skip); }

}  // namespace

String* FLACToWAV::reasonOf(const char* text) {
    // In order of preference: the last "<file>: ERROR ..." line (the file
    // name is "-" for a pipe, and of no use) with the decoder state of the
    // indented line after it; flac's sentence for a stream that is no FLAC;
    // the first frame error it reported.
    std::string error, notFLAC, frame;
    const char* line = text;
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        const char* next = end ? end + 1 : line + length;
        const char* at = (const char*)memmem(line, length, ": ERROR", 7);
        const char* code = (const char*)memmem(line, length, "*** Got error code ", 19);
        if (at != nullptr) {
            error = rest(line, length, (size_t)(at + 2 - line));
            const char* state = next;
            while (*state == ' ' || *state == '\t') state++;
            if (strncmp(state, "state = ", 8) == 0) {
                const char* stateEnd = strchr(state, '\n');
                error += ", " + std::string(state, stateEnd ? (size_t)(stateEnd - state) : strlen(state));
            }
        } else if (strncmp(line, "The input file is either not a FLAC file", 40) == 0) {
            const char* stop = (const char*)memchr(line, '.', length);
            notFLAC = rest(line, stop ? (size_t)(stop + 1 - line) : length, 0);
        } else if (code != nullptr && frame.empty()) {
            frame = rest(line, length, (size_t)(code + 4 - line));
        }
        line = next;
    }
    const std::string& reason = !error.empty() ? error : !notFLAC.empty() ? notFLAC : frame;
    if (reason.empty()) return nullptr;
    return scratch.append("flac: ")->append(reason.c_str());
}

String* FLACToWAV::failureMessage(const char* errorText) const {
    String* reason = reasonOf(errorText);
    return reason ? reason : AudioToWAV::failureMessage(errorText);
}

}  // namespace pyrelle
