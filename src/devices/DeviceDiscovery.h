#pragma once
#include <cstdint>
#include <ctime>

#include "base/String.h"

namespace pyrelle {

class Config;
class DeviceEntry;
class DeviceTable;
class DriveCapabilities;
class Process;

// Finds the drives at a reload: cdrecord's bus scans, the IDE device list
// of the set-uid helper and each drive's inquiry fill the drive table, and
// the drives' speed items are made in the configuration it reads.
class DeviceDiscovery {
public:
    DeviceDiscovery(Config& config, DeviceTable& table) : config(config), table(table) {}

    // Runs the scans, asks every drive found what it writes and rebuilds
    // the table; throws Exception* on failure.
    void detectDevices();
    // Asks drive index for vendor, product and revision and sets its name.
    void inquireDevice(int index);
    // Reads the lines of a running bus scan; one entry per drive line.
    void parseScanLines(Process& process, const char* prefix);
    String rawDevicePath(int bus, int target, int lun, int scanIndex, const char* prefix) const;
    // Directory under which rawDevicePath looks for "/proc/ide/..." and
    // "/dev/..." ("" for the system's); the names it returns stay unprefixed.
    static void setDeviceFileRoot(const char* root);

private:
    // The active value of the speed item modelKey + "." + medium, created
    // with value when no line made it.
    int32_t ensureSpeedItem(const String& modelKey, const char* medium, int32_t value);
    // The drive's capability query (-prcap, and its identification when
    // the profile list is still missing); false when it failed or printed
    // no capability, so that the name has to be guessed from.
    bool queryCapabilities(const DeviceEntry& d, DriveCapabilities& caps);
    bool runQuery(const DeviceEntry& d, const char* what, DriveCapabilities& caps);
    // Makes the speed items of the media the drive writes (caps, or the
    // guess from its name when null) and fills its speeds and media.
    void fillSpeeds(DeviceEntry& d, const DriveCapabilities* caps);

    Config& config;
    DeviceTable& table;
    String scanReason;  // what the last scan said besides its drive lines
    time_t runStart = 0;  // names of the per-run output files
    int runCounter = 0;
    static const char* deviceFileRoot;
};

// The pure halves of drive discovery: each takes one line of cdrecord's
// output and updates what it is given, with no I/O, so that real captured
// output can be fed to them directly.

// What one drive line of a bus scan ("\t0,3,0\t  3) 'VENDOR' 'PRODUCT' 'REV' Removable CD-ROM") says.
struct ScanLine {
    int bus = 0;
    int target = 0;
    int lun = 0;
    String devArg;    // "0,3,0", or "ATAPI:0,3,0" for the ATAPI scan
    String name;      // vendor and product as printed, quotes dropped
    String modelKey;  // "device." + vendor and product without blanks and "="
};

// True for the lines of a scan that may name a drive (they mention a CD-ROM or WORM unit).
bool mentionsDrive(const char* line);

// Fills out from a drive line of a scan run with the given prefix ("" or
// "ATAPI"); false when the line names no drive (no address, no quote).
bool parseScanLine(const char* line, const char* prefix, ScanLine& out);

// One line of an inquiry ("dev=... -inq"): appends the vendor, product or
// revision it carries to name, one blank apart. Both spellings of the
// product line are taken ("Identifikation" and "Identification"). True when
// the line was one of these.
bool parseInquiryLine(const char* line, String& name);

// True when a drive's name suggests that it writes CDs.
bool looksLikeCDWriter(const String& name);

}  // namespace pyrelle
