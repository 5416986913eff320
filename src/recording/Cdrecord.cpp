/*
 * Runs cdrecord for one drive and feeds each line it prints to the parser in state before the
 * caller sees it, so parsed results advance only as the caller reads.
 */
#include "recording/Cdrecord.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"

namespace pyrelle {

Cdrecord::Cdrecord(int writer, DiscInfo* disc)
    : Process(config.getToolPath("cdrecord").cstr()), state(disc) {
    if (writer < 0 || writer >= deviceTable.getDeviceCount()) throw new Exception("no writer");
    addArg("dev=%s", deviceTable.getDevice(writer).devArg.cstr());
    // Queries and tray commands answer quickly; the writing runs set a longer limit.
    setIdleLimit(config.getActiveInt("queryIdleSeconds"), "cdrecord");
}

const char* Cdrecord::readLine(int seconds) {
    const char* line = Process::readLine(seconds);
    if (line == nullptr) return nullptr;
    try {
        state.feed(line);
    } catch (Exception*) {
        // Only a stop asked for by the parser ends the process here; other parse errors are just
        // passed on.
        if (state.stopRequested()) terminate();
        throw;
    }
    return line;
}

}  // namespace pyrelle
