// Drive discovery: cdrecord's bus scans, the IDE device list of the set-uid
// helper and each drive's inquiry build the device table at every reload.
#include "devices/DeviceDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "devices/DriveCapabilities.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

namespace {

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool hasPrefix(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

// The text with blank runs made one blank and no blanks at either end: the
// scan pads vendor and product to fixed widths.
String* withSingleBlanks(const String& text) {
    // The caller owns the returned String: it hands it to take() or deletes it.
    String* out = new String();
    const char* p = text.cstr();
    bool blank = false;
    for (; *p; p++) {
        if (*p == ' ' || *p == '\t') {
            blank = true;
            continue;
        }
        // A blank run is written only when a later character follows it and something is already
        // in out, so blanks at either end vanish: "  AB   C " becomes "AB C".
        if (blank && out->length() > 0) out->append(' ');
        blank = false;
        out->append(*p);
    }
    return out;
}

// Lines of a scan that say nothing about why it failed: banner, library and
// bus lines, warnings.
bool isScanChatter(const char* line) {
    static const char* const starts[] = {"Cdrecord", "Wodim", "Linux sg driver", "Using libscg", "Using libusal",
                                         "scsidev:", "devname:", "scsibus", "Warning:"};
    while (*line == ' ' || *line == '\t') line++;
    // An empty line counts as chatter, so it adds nothing to the failure text.
    if (!*line) return true;
    for (const char* s : starts)
        if (hasPrefix(line, s)) return true;
    int bus, target, lun;
    // A line with a bus address is chatter too. parseScanLines has already picked out the lines
    // that mention a drive, so an address here belongs to a slot without one.
    return strstr(line, "Copyright") || strstr(line, "Warning: ") || sscanf(line, "%d,%d,%d", &bus, &target, &lun) == 3;
}

}  // namespace

bool mentionsDrive(const char* line) { return strstr(line, "CD-ROM") || strstr(line, "WORM"); }

// out is written only after both the address and a quote have been found, so a false return leaves
// it as it was.
bool parseScanLine(const char* line, const char* prefix, ScanLine& out) {
    int bus, target, lun;
    if (sscanf(line, "%d,%d,%d", &bus, &target, &lun) != 3) return false;
    const char* quote = strchr(line, '\'');
    if (!quote) return false;
    out.bus = bus;
    out.target = target;
    out.lun = lun;
    out.devArg = "";
    if (*prefix) out.devArg.append(prefix)->append(":");
    out.devArg.append(bus)->append(",")->append(target)->append(",")->append(lun);
    // Vendor and product are each quoted: passing three more quotes covers
    // the vendor, the gap and the product, and stops before the revision.
    out.name = "";
    String model;
    int quotes = 0;
    // Starting behind the first quote, 'VENDOR' 'PRODUCT' 'REV' meets quote 1 at the end of
    // VENDOR, quote 2 before PRODUCT and quote 3 after it, where the loop ends. The name becomes
    // "VENDOR PRODUCT" and the model "VENDORPRODUCT". A line that ends early gives what was read
    // so far.
    for (const char* p = quote + 1; *p && quotes < 3; p++) {
        // Unsigned, so that bytes above 127 compare greater than the blank below and stay in the
        // model key whatever the sign of plain char.
        unsigned char c = (unsigned char)*p;
        if (c == '\'') {
            quotes++;
            continue;
        }
        out.name.append((char)c);
        if (c > ' ' && c != '=') model.append((char)c);
    }
    out.modelKey = "device.";
    out.modelKey.append(model);
    out.name.take(withSingleBlanks(out.name));
    return true;
}

// Called once per output line with the same name, it gathers the fields in the order they are
// printed: three lines with 'VENDOR ', 'PRODUCT' and 'REV' leave "VENDOR PRODUCT REV". True means
// the line was recognised, even when it had no quote or an empty field and name is unchanged.
bool parseInquiryLine(const char* line, String& name) {
    if (!hasPrefix(line, "Vendor_info") && !hasPrefix(line, "Identifikation") &&
        !hasPrefix(line, "Identification") && !hasPrefix(line, "Revision"))
        return false;
    const char* start = strchr(line, '\'');
    if (!start) return true;
    start++;
    const char* end = strchr(start, '\'');
    // Without a closing quote the field runs to the end of the line.
    if (!end) end = start + strlen(start);
    while (end > start && end[-1] == ' ') end--;
    if (end == start) return true;  // an empty field adds no blank
    if (name.length() > 0) name.append(" ");
    for (const char* p = start; p < end; p++) name.append(*p);
    return true;
}

bool looksLikeCDWriter(const String& name) {
    // This test has to come before the hints: "CDROM" contains the hint "CDR" and "CD-ROM"
    // contains "CD-R", so read-only drives would otherwise pass as writers.
    if (name.indexOf("CDROM") >= 0 || name.indexOf("CD-ROM") >= 0) return false;
    static const char* const hints[] = {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"};
    for (const char* h : hints)
        if (name.indexOf(h) >= 0) return true;
    return false;
}

// ---- the device table

const char* DeviceDiscovery::deviceFileRoot = "";

void DeviceDiscovery::setDeviceFileRoot(const char* root) { deviceFileRoot = root; }

// The given value counts only when the item does not exist yet; an item already in the
// configuration keeps its own setting, and that is what is returned. For model key
// "device.VENDORPRODUCT-1" and medium "CD" the item is "device.VENDORPRODUCT-1.CD". An item that
// is not an integer throws.
int32_t DeviceDiscovery::ensureSpeedItem(const String& modelKey, const char* medium, int32_t value) {
    String key(modelKey);
    key.append(".")->append(medium);
    int i = config.findItem(key.cstr());
    if (i < 0) i = config.addItem(new ConfigItem(key.cstr(), value));
    const ConfigItem* item = config.getItem(i);
    if (!item->isInteger()) throw new Exception("invalid item in getActiveInt");
    return ConfigItem::intOf(item->activeValue);
}

// The address plays no part: the path follows from the prefix and from scanIndex, the drive's
// place among those its scan has added, counted from 0. An ATAPI drive with no match in the IDE
// list falls through to the scd and sr names.
String DeviceDiscovery::rawDevicePath(int bus, int target, int lun, int scanIndex, const char* prefix) const {
    (void)bus;
    (void)target;
    (void)lun;
    String root(deviceFileRoot);
    if (strcmp(prefix, "ATAPI") == 0) {
        // The n-th IDE unit whose media is "cdrom" is the n-th ATAPI drive.
        int found = 0;
        for (char letter = 'a'; letter <= 'z'; letter++) {
            String media(root);
            media.append("/proc/ide/hd")->append(letter)->append("/media");
            FILE* in = fopen(media.cstr(), "re");
            if (!in) continue;
            char text[1024];
            size_t n = fread(text, 1, sizeof text - 1, in);
            fclose(in);
            text[n] = '\0';
            // The count rises only for units whose text starts with "cdrom", because && stops
            // before ++found for the others. With a disk at hda and cdrom units at hdb and hdd,
            // scanIndex 1 gives "/dev/hdd".
            if (strncmp(text, "cdrom", 5) == 0 && ++found == scanIndex + 1) {
                String device("/dev/hd");
                device.append(letter);
                return device;
            }
        }
    }
    String scd("/dev/scd");
    scd.append(scanIndex);
    String sr("/dev/sr");
    sr.append(scanIndex);
    // The root is put before the probed path only; the returned name stays without it.
    String probe(root);
    probe.append(scd);
    if (fileExists(probe.cstr())) return scd;
    probe = root;
    probe.append(sr);
    if (fileExists(probe.cstr())) return sr;
    // Neither file exists: the scd name is returned all the same, so the result is not empty.
    return scd;
}

// A drive or bus that hangs must not hold the reload (and so the server's
// start) for ever: every run of the discovery has the queries' idle limit.
static void limitQuery(Process& p, Config& settings, const char* tool) {
    p.setIdleLimit(settings.getActiveInt("queryIdleSeconds"), tool);
}

// Appends to the table without clearing it; detectDevices empties it before the first scan.
// scanReason starts afresh at each call, so a caller that needs the text of an earlier scan has to
// copy it first.
void DeviceDiscovery::parseScanLines(Process& process, const char* prefix) {
    int scanIndex = 0;
    scanReason = "";
    for (;;) {
        const char* line;
        try {
            line = process.readLine(0);
        } catch (Exception* e) {
            // Stopped at the idle limit: the scan failed, and this says why.
            if (scanReason.length() > 0) scanReason.append(" ");
            scanReason.append(e->message);
            delete e;
            break;
        }
        if (line == nullptr) break;
        if (!mentionsDrive(line)) {
            // Kept for the problem text, should the scan fail.
            if (!isScanChatter(line) && scanReason.length() < 1000) {
                String* text = withSingleBlanks(String(line));
                if (scanReason.length() > 0) scanReason.append(" ");
                scanReason.append(*text);
                delete text;
            }
            continue;
        }
        log.log(3, line);
        ScanLine scan;
        if (!parseScanLine(line, prefix, scan)) continue;
        log.log(5, scratch.append(scan.modelKey));

        // Same model twice: the second unit gets its own speed items.
        String modelKey;
        int unit = 1;
        bool known = false;
        modelKey.take(scratch.append(scan.modelKey)->append("-")->append(unit));
        // Looks for the first free unit number. With "device.X-1" in the table a second X becomes
        // "device.X-2". Each new key may match an entry already passed, so the search restarts
        // from the top (i = -1, then i++). The table is finite, so a free number is reached.
        for (int i = 0; i < table.getDeviceCount(); i++) {
            if (!table.getDevice(i).modelKey.equals(modelKey)) continue;
            // An ATAPI address whose key belongs to an entry with another kind of address is taken
            // for the same drive and not entered twice.
            if (scan.devArg.startsWith("ATAPI") && !table.getDevice(i).devArg.startsWith("ATAPI")) {
                known = true;
                break;
            }
            unit++;
            modelKey.take(scratch.append(scan.modelKey)->append("-")->append(unit));
            i = -1;
        }
        if (known) continue;
        // Must stand before the entry is written below, since that uses the slot just past the
        // current count.
        if (table.getDeviceCount() >= DeviceTable::MAX_DEVICES) {
            log.log(1, scratch.append("Config::parseScanLines: no room for ")->append(scan.devArg));
            continue;
        }

        // The active value decides, not the 16: a drive whose CD item is configured as 0 does not
        // switch reading on. One drive with a positive speed is enough, as nothing here sets the
        // flag back.
        if (ensureSpeedItem(modelKey, "CD", 16) > 0) config.setCanReadCDs(true);

        DeviceEntry& d = table.getDevice(table.getDeviceCount());
        d.clear();
        d.devArg = scan.devArg;
        d.modelKey = modelKey;
        d.name = scan.name;
        d.rawDevice = rawDevicePath(scan.bus, scan.target, scan.lun, scanIndex, prefix);
        // A placeholder until fillSpeeds lists the writable media.
        d.media = "-";
        // The count is raised last, when the entry is filled, so the table does not count a
        // half-made drive.
        table.setDeviceCount(table.getDeviceCount() + 1);
        scanIndex++;
    }
}

void DeviceDiscovery::detectDevices() {
    table.setDeviceCount(0);
    for (int i = 0; i < DeviceTable::MAX_DEVICES; i++) table.getDevice(i).rawDevice = "";
    config.setCanReadCDs(false);
    // fillSpeeds only ever raises this, so it has to start low at each reload.
    config.setMaxSpeed(1);
    config.setWriterDevArgs("");
    // Start time and counter together name the output files of this reload's queries; runQuery
    // raises the counter for each run.
    runStart = time(nullptr);
    runCounter = 0;

    const String& cdrecord = config.getToolPath("cdrecord");
    int scanResult;
    String reason;
    {
        Process scan(cdrecord.cstr());
        limitQuery(scan, config, "cdrecord");
        scan.addArg("-scanbus");
        scan.start(nullptr, false);
        parseScanLines(scan, "");
        scanResult = scan.getResult();
        // Copied now, because the ATAPI scan below overwrites scanReason.
        reason = scanReason;
    }
    // Also the place where the IDE list below starts to fill in device files. It equals the device
    // count when the plain scan found drives, so their entries stay untouched; it is 0 when the
    // table holds only drives of the ATAPI scan.
    int found = table.getDeviceCount();
    if (found == 0) {
        Process scan(cdrecord.cstr());
        limitQuery(scan, config, "cdrecord");
        scan.addArg("dev=ATAPI");
        scan.addArg("-scanbus");
        scan.start(nullptr, false);
        parseScanLines(scan, "ATAPI");
        scan.getResult();
        // What the plain scan said takes precedence; the ATAPI scan's text is used only when there
        // was none.
        if (reason.length() == 0) reason = scanReason;
        // Drives of the ATAPI scan are as good as those of the plain one.
        if (scanResult != 0 && table.getDeviceCount() > 0) {
            log.log(2, scratch.append("cdrecord -scanbus failed, using the drives of dev=ATAPI: ")->append(reason));
            scanResult = 0;
        }
    }

    // ATAPI drives get their device files from the IDE list, in order.
    {
        Process lift(config.getActiveValue("rootGatePath").cstr());
        limitQuery(lift, config, "Pyrelift");
        lift.addArg("-listIDEDevices");
        lift.start(nullptr, false);
        for (;;) {
            const char* line;
            try {
                line = lift.readLine(0);
            } catch (Exception* e) {
                // Logged where it was stopped; the drives keep the names of their scan.
                delete e;
                break;
            }
            if (line == nullptr) break;
            log.log(5, line);
            // A field is at most a line long.
            std::vector<char> device(4097), media(4097), driver(4097);
            if (sscanf(line, "%4096s %4096s %4096s", device.data(), media.data(), driver.data()) != 3) continue;
            if (strcmp(media.data(), "cdrom") != 0 || strcmp(driver.data(), "ide-cd") != 0) continue;
            log.log(3, scratch.append(media.data())->append(": ")->append(device.data()));
            if (found < table.getDeviceCount()) {
                log.log(3, scratch.append("ATAPI: ")->append(device.data()));
                table.getDevice(found).rawDevice = device.data();
                // This has to happen before the addresses are joined and the drives queried below,
                // as both use devArg.
                if (config.getActiveBoolean("ATAPIRawDeviceSupport")) table.getDevice(found).devArg = device.data();
                found++;
            }
        }
        lift.getResult();
    }

    log.log(2, scratch.append("writers = ")->append(table.getDeviceCount()));
    String devArgs;
    for (int i = 0; i < table.getDeviceCount(); i++) {
        if (i > 0) devArgs.append(";");
        devArgs.append(table.getDevice(i).devArg);
    }
    // Set before the checks that can throw, so the list is stored even when the scan is then
    // reported as failed. Two drives give for example "0,3,0;0,4,0".
    config.setWriterDevArgs(devArgs);
    if (scanResult != 0) {
        // cdrecord's own words say what the administrator has to mend.
        String* message = scratch.append("Error running \"cdrecord -scanbus\"");
        if (reason.length() > 0) message->append(": ")->append(reason);
        throw new Exception(message);
    }
    if (table.getDeviceCount() == 0) throw new Exception("Cannot autodetect a writer.");

    String spoolDir(config.getActiveValue("spoolDir"));
    // A lone "/" is kept. "/var/spool//" is cut to "/var/spool", which makes
    // "/var/spool/cdimage0.iso" for the first drive.
    while (spoolDir.length() > 1 && spoolDir.endsWith("/")) {
        String* cut = spoolDir.substring(0, spoolDir.length() - 1);
        spoolDir = *cut;
        delete cut;
    }
    for (int i = 0; i < table.getDeviceCount(); i++) {
        DeviceEntry& d = table.getDevice(i);
        if (d.rawDevice.length() == 0) throw new Exception(scratch.append("Cannot find writer ")->append(d.devArg));
        d.imageFile.take(scratch.append(spoolDir)->append("/cdimage")->append(i)->append(".iso"));
        log.log(2, scratch.append("writer = ")->append(d.devArg)->append(", writerRawDevice = ")->append(d.rawDevice));
    }
    // A loop of its own, so that every drive has passed the device file check before the first
    // query is run.
    for (int i = 0; i < table.getDeviceCount(); i++) {
        DriveCapabilities caps;
        bool known = queryCapabilities(table.getDevice(i), caps);
        fillSpeeds(table.getDevice(i), known ? &caps : nullptr);
    }
}

// What the lines say is added to caps, so several runs for one drive build on each other. A run
// stopped at the idle limit throws out of readLine, and queryCapabilities catches it.
bool DeviceDiscovery::runQuery(const DeviceEntry& d, const char* what, DriveCapabilities& caps) {
    Process query(config.getToolPath("cdrecord").cstr());
    limitQuery(query, config, "cdrecord");
    query.addArg(scratch.append("dev=")->append(d.devArg));
    query.addArg("-v");
    query.addArg("%s", what);
    String* file = Process::outputFileName(config.getActiveValue("logDir").cstr(), "reload", runStart, ++runCounter);
    query.logOutputTo(file->cstr());
    delete file;
    query.logCommandLine();
    query.start(nullptr, false);
    while (const char* line = query.readLine(0)) caps.feed(line);
    // caps keeps what was read even when the exit status makes this false.
    return query.getResult() == 0;
}

// Three stages: -prcap, then the class and modes from -checkdrive, then false, upon which
// detectDevices passes null to fillSpeeds and the name decides. A query that throws does not end
// the reload; it leads to the next stage.
bool DeviceDiscovery::queryCapabilities(const DeviceEntry& d, DriveCapabilities& caps) {
    bool ok;
    try {
        ok = runQuery(d, "-prcap", caps);
        // Page 2A never names DVD+R or DVD+RW; the profile list of the
        // drive's identification does, should -prcap not have printed it.
        if (ok && caps.writesDVD() && !caps.sawProfiles()) runQuery(d, "-checkdrive", caps);
    } catch (Exception* e) {
        log.log(2, scratch.append("DeviceDiscovery::queryCapabilities: ")->append(e->message));
        delete e;
        ok = false;
    }
    if (ok && caps.known()) return true;
    // The identification still tells a writer by its class and modes.
    try {
        // The exit status is ignored: what counts is whether the lines fed to caps tell the media.
        runQuery(d, "-checkdrive", caps);
    } catch (Exception* e) {
        delete e;
    }
    if (caps.knownFromInquiry()) {
        log.log(2, scratch.append("no capabilities from dev=")->append(d.devArg)->append(", the inquiry names the media"));
        return true;
    }
    log.log(2, scratch.append("no capabilities from dev=")->append(d.devArg)->append(", guessing from the name ")
                   ->append(d.name));
    return false;
}

// Works in two passes: first items with useful defaults are made for the media the drive is
// believed to write, then all speeds are read back from the configuration. A speed set there
// therefore wins over both the drive's report and the guess.
void DeviceDiscovery::fillSpeeds(DeviceEntry& d, const DriveCapabilities* caps) {
    const String& modelKey = d.modelKey;
    bool dvd = config.getActiveBoolean("DVDSupport");
    if (caps) {
        for (int m = 1; m < DeviceEntry::MEDIA_COUNT; m++) {
            const char* medium = DeviceEntry::MEDIA[m];
            if (m == 3 || !caps->writes(medium)) continue;
            if (DeviceEntry::growisofsMedium(medium) && !dvd) continue;
            ensureSpeedItem(modelKey, medium, caps->defaultSpeed(medium));
        }
    } else {
        // A name can match several groups: one with "DVD-RW" also contains the hint "RW", so it
        // gets the CD items as well as, with DVDSupport on, the DVD-R and DVD-RW ones.
        if (looksLikeCDWriter(d.name)) {
            ensureSpeedItem(modelKey, "CD-R", 8);
            ensureSpeedItem(modelKey, "CD-RW", 4);
        }
        if (dvd) {
            if (d.name.indexOf("DVD-RW") >= 0) {
                ensureSpeedItem(modelKey, "DVD-R", 2);
                ensureSpeedItem(modelKey, "DVD-RW", 2);
            }
            if (d.name.indexOf("DVD+") >= 0) {
                ensureSpeedItem(modelKey, "DVD+R", 2);
                ensureSpeedItem(modelKey, "DVD+RW", 2);
            }
            // Blu-ray writers name themselves so ("BD-RE BH16NS40", "BD-RW BDR-209D").
            if (d.name.indexOf("BD-RE") >= 0 || d.name.indexOf("BD-RW") >= 0) {
                ensureSpeedItem(modelKey, "BD-R", 2);
                ensureSpeedItem(modelKey, "BD-RE", 2);
            }
        }
    }
    // Media without an item get one with speed 0, meaning not writable. This must follow the code
    // above: an item made here first would keep its 0 and the defaults would have no effect.
    for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) d.speed(m) = ensureSpeedItem(modelKey, DeviceEntry::MEDIA[m], 0);
    // The writable media, for people.
    d.media = "";
    for (int m = 1; m < DeviceEntry::MEDIA_COUNT; m++) {
        // Judged by the active speed, so setting an item to 0 takes that medium off the list even
        // if the drive can write it.
        if (m == 3 || d.speed(m) <= 0) continue;
        if (d.media.length() > 0) d.media.append(", ");
        d.media.append(DeviceEntry::MEDIA[m]);
    }
    if (d.media.length() == 0) d.media = "-";
    if (d.speedCDR > config.getMaxSpeed()) config.setMaxSpeed(d.speedCDR);
}

void DeviceDiscovery::inquireDevice(int index) {
    DeviceEntry& d = table.getDevice(index);
    String name;
    Process inq(config.getToolPath("cdrecord").cstr());
    limitQuery(inq, config, "cdrecord");
    inq.addArg(scratch.append("dev=")->append(d.devArg));
    inq.addArg("-inq");
    inq.start(nullptr, false);
    while (const char* line = inq.readLine(0)) parseInquiryLine(line, name);
    // Checked before the name is stored, so a failed inquiry leaves the drive's old name in place.
    if (inq.getResult() != 0)
        throw new Exception(scratch.append("Error running cdrecord dev=")->append(d.devArg)->append(" -inq"));
    // An inquiry that printed no usable field keeps the name from the scan. Otherwise the new name
    // also carries the revision, which the scan's name leaves out.
    if (name.length() > 0) d.name = name;
}

}  // namespace pyrelle
