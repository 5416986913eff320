#pragma once

#include "recording/CdrecordParser.h"
#include "tools/Process.h"

namespace pyrelle {

class DiscInfo;

// cdrecord run for one writer ("dev=" of its drive address first): every
// line read is parsed, so the queries tell what the run found. Lives on the
// stack of the operation that runs it.
class Cdrecord : public Process {
public:
    // writer: index of the drive; disc: where disc facts go, or nullptr.
    Cdrecord(int writer, DiscInfo* disc);

    // The next line, parsed; nullptr at the end. A line that ends the run
    // throws Exception*; for "may not fit" and "restartWithoutMulti" cdrecord
    // has been terminated and collected first.
    const char* readLine(int seconds) override;

    CdrecordParser& parser() { return state; }
    const CdrecordParser& parser() const { return state; }
    String* errorText() const { return state.errorText(); }
    void getProgress(int32_t& done, int32_t& total) const { state.getProgress(done, total); }
    bool unitReady() const { return state.unitReady(); }
    bool becomingReady() const { return state.becomingReady(); }
    bool noMedium() const { return state.noMedium(); }
    bool trayClosedOrReady() const { return state.trayClosedOrReady(); }

private:
    CdrecordParser state;
};

}  // namespace pyrelle
