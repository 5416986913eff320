#include "audio/OggToWAV.h"

#include "config/Config.h"
#include "tools/Process.h"

namespace pyrelle {

void OggToWAV::start() {
    Process* p = new Process(config.getToolPath("ogg123").cstr());
    // A WAV stream rather than raw samples, so that sox learns the rate and
    // channel count from its header.
    static const char* const args[] = {"-d", "wav", "-f", "-", "-q", "-"};
    for (const char* arg : args) p->addArg("%s", arg);
    startThroughSox(p);
}

}  // namespace pyrelle
