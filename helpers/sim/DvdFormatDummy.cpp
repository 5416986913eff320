/*
 * Simulates the format utility: it parses the options, checks the disc in the virtual drive and
 * shows a paced percentage before it changes the stored disc. Two short locked sections frame the
 * run. The first closes the tray and uses up the armed format faults; the second, reached only
 * once the percentage has run to 100, drops the tracks, erases the disc's files and saves the new
 * format state. A refusal in between returns 1 and leaves the tracks as they were.
 */
#include "DvdFormatDummy.h"

#include "DeviceNames.h"
#include "Output.h"
#include "VirtualDisc.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

int DvdFormatDummy::run(int argc, char** argv)
{
    bool force = false, blankMode = false;
    std::string device, spare = "default";
    // An unknown option or a second path empties the device and ends the loop through i = argc, so
    // the usage text below answers these cases and a missing path alike.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-force" || a == "-force=full")
            force = true;
        else if (a == "-blank" || a == "-blank=full")
            blankMode = true;
        else if (a.rfind("-ssa=", 0) == 0)
            spare = a.substr(5);
        else if (a == "-lead-out" || a == "-ssa")
            continue;
        else if (a[0] != '-' && device.empty())
            device = a;
        else
            device.clear(), i = argc;
    }
    errf("* BD/DVD%sRW/-RAM format utility (Pyrelle simulation), version 7.1-sim.\n", "\xC2\xB1");
    if (device.empty()) {
        errf("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] [-ssa[=none|default|max]] /dev/dvd\n");
        return 1;
    }
    std::vector<Drive> drives;
    std::string error;
    if (!store_.ensure(error) || !store_.loadAll(drives, error)) {
        errf(":-( %s\n", error.c_str());
        return 1;
    }
    int index = deviceFileIndex(device);
    if (index < 0 || index >= int(drives.size())) {
        errf(":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
        return 1;
    }
    Drive d;
    bool stall = false, opcFails = false;
    {
        // The lock ends with this block, so it is not held during the slow percentage loop. Saving
        // here uses up the faults even if the run is refused further down.
        DriveLock lock(store_, index);
        if (!lock.load(d, error)) {
            errf(":-( %s\n", error.c_str());
            return 1;
        }
        d.trayOpen = false;
        stall = d.takeFault("format-stall");
        opcFails = d.takeFault("format-fails");
        lock.save(d, error);
    }
    if (!d.hasDisc() || d.hasFault("no-disc")) {
        errf(":-( no media mounted, exiting...\n");
        return 1;
    }
    // 0 marks an unknown name. It is refused for Blu-ray discs only; for a DVD the value is never
    // used.
    uint32_t bdBlocks = spare == "none" ? kBdBlocks
                        : spare == "min" ? kBdMinSpareBlocks
                        : spare == "max" ? kBdMaxSpareBlocks
                        : spare == "default" ? kBdDefaultSpareBlocks : 0;
    if (d.isBD() && bdBlocks == 0) {
        errf(":-( invalid spare area size %s\n", spare.c_str());
        return 1;
    }
    // This comes before the -force test, so a BD-R with tracks is refused whatever the options.
    if (d.medium == "BD-R" && !d.blank()) {
        errf(":-( BD-R media is not blank\n");
        return 1;
    }
    if (d.isBD()) {
        errf("* %.1fGB %s media detected.\n", double(kBdBlocks) * 2048 / 1e9, d.medium.c_str());
    } else if (d.medium != "DVD+RW" && d.medium != "DVD-RW") {
        errf(":-( mounted media (%s) doesn't appear to be DVD%sRW\n", d.medium.c_str(), "\xC2\xB1");
        return 1;
    } else {
        errf("* 4.7GB %s media%s detected.\n", d.medium.c_str(),
             d.medium == "DVD-RW" ? (d.formatted ? " in Restricted Overwrite mode" : " in Sequential mode") : "");
    }
    if (d.formatted && !force && !blankMode) {
        errf(":-( media is already formatted, give -force to format it again\n");
        return 1;
    }
    const char* verb = blankMode ? "blanking" : "formatting";
    // At pace 4 each of the 100 steps sleeps 60 / 4 / 100 = 0.15 seconds.
    double pace = store_.speed();
    // Formatting takes about a minute at 1x; unpaced runs only show the steps.
    double step = pace > 0 ? 60.0 / pace / 100.0 : 0;
    errf("* %s %5.1f%%", verb, 0.0);
    if (opcFails) {
        errf("\n:-[ PERFORM OPC failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output error\n");
        return 1;
    }
    for (int p = 1; p <= 100; ++p) {
        sleepSeconds(step);
        // Six backspaces cover exactly what %5.1f%% printed before, such as "  1.0%".
        errf("\b\b\b\b\b\b%5.1f%%", double(p));
        // The drive stops answering a third of the way through.
        if (stall && p == 37)
            hangForever();
    }
    errf("\n");

    // The state is loaded afresh because the lock was free meanwhile; saving the older copy would
    // undo changes made by others.
    DriveLock lock(store_, index);
    if (!lock.load(d, error)) {
        errf(":-( %s\n", error.c_str());
        return 1;
    }
    d.tracks.clear();
    d.closed = false;
    d.formatted = !blankMode;
    // Only a formatted Blu-ray disc keeps a capacity of its own; blanking and DVDs reset it to 0.
    d.formatBlocks = d.isBD() && !blankMode ? bdBlocks : 0;
    eraseDiscFiles(store_, index);
    if (!lock.save(d, error)) {
        errf(":-( %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace pyrelle::sim
