/*
 * Runs mpg123 as the only stage, reading standard input ("-"), so its raw output is already the
 * audio.
 */
#include "audio/MP3ToWAV.h"

#include "config/Config.h"
#include "tools/Process.h"

namespace pyrelle {

void MP3ToWAV::start() {
    Process* p = new Process(config.getToolPath("mpg123").cstr());
    static const char* const args[] = {"-q", "-r", "44100", "-s", "--stereo", "-"};
    for (const char* arg : args) p->addArg("%s", arg);
    startStages(p, nullptr);
}

}  // namespace pyrelle
