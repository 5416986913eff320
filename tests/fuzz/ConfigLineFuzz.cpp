// The configuration file reader on any text: it never crashes, and every
// item's line for the generated file stays one line.
#include <cstdlib>
#include <cstring>

#include "MemoryFile.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile* file = [] {
        pyrelle::log.setLevel(0);
        return new MemoryFile();
    }();
    file->set(data, size);
    try {
        pyrelle::config.readFile(file->name(), true);
    } catch (pyrelle::Exception* e) {
        delete e;
    }
    for (int i = 0; i < pyrelle::config.itemCount(); i++) {
        pyrelle::String* line = pyrelle::config.itemLine(i);
        if (strchr(line->cstr(), '\n') != nullptr) abort();
        delete line;
    }
    return 0;
}
