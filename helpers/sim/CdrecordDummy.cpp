/*
 * Plays cdrecord or wodim on virtual drives: parseArgs turns the command line into members, run
 * answers what needs no drive, and withDrive picks one drive and carries out one main action on
 * it. A write first sizes the tracks, prints the expected reports, moves the data through
 * writeTrack and only then adds the tracks to the stored drive. Other processes may use the same
 * store, so state is loaded afresh under a DriveLock before it is changed. Named faults kept with
 * a drive steer the simulated errors.
 */
#include "CdrecordDummy.h"

#include "DeviceNames.h"
#include "DiscEdit.h"
#include "Output.h"
#include "VirtualDisc.h"

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace pyrelle::sim {

namespace {

constexpr double kCdBytesPerSecond = 153600;   // 1x CD: 75 blocks of 2048 bytes
constexpr double kDvdBytesPerSecond = 1385000; // 1x DVD
constexpr uint64_t kMB = 1 << 20;

// cdrecord's number syntax: bytes, or a suffix s (2048-byte sectors), k, m, g, b (512).
bool parseSize(const std::string& text, long long& bytes)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll stops behind the digits, and what follows must be exactly one known suffix or
    // nothing: "16s" gives 32768 and "650m" 681574400, while "16kb" is refused. bytes is set on
    // success only, so refused text leaves the old value.
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || v < 0)
        return false;
    std::string suffix(end);
    long long mul = 1;
    if (suffix == "s" || suffix == "S")
        mul = 2048;
    else if (suffix == "k" || suffix == "K")
        mul = 1024;
    else if (suffix == "m" || suffix == "M")
        mul = 1024 * 1024;
    else if (suffix == "g" || suffix == "G")
        mul = 1024LL * 1024 * 1024;
    else if (suffix == "b" || suffix == "B")
        mul = 512;
    else if (!suffix.empty())
        return false;
    bytes = v * mul;
    return true;
}

// Takes whole numbers from 0 to 100000 with nothing after them. Text without digits fails too,
// because end then still points at its first character. value is written on success only.
bool parseInt(const std::string& text, int& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 100000)
        return false;
    value = int(v);
    return true;
}

// Minutes, seconds and frames of a block address; the ATIP prints "mm:ss/ff".
std::string msf(long lba, char frameSep = ':')
{
    // The address is shifted by 150 frames, the two seconds before block 0. Addresses in the
    // lead-in wrap at 100 minutes: -11634 becomes -11484, then 438516, and prints as 97:26/66 with
    // '/' as the separator.
    long f = lba + 150;
    if (f < 0)
        f += 450000;
    return strf("%02ld:%02ld%c%02ld", f / 4500, (f / 75) % 60, frameSep, f % 75);
}

// Cuts or fills to exactly width, since the identification fields have fixed sizes: 8 for the
// vendor, 16 for the product and 4 for the revision.
std::string padded(const std::string& s, size_t width)
{
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

bool endsWith(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    // The length test comes first: without it a short name would make s.size() - n wrap round to a
    // huge position, and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The upper limit for speed= and also the speed used when none is given. blank and write take the
// smaller of request and limit, so speed=24 on a CD-RW becomes 10.
int maxSpeedOf(const Drive& d)
{
    if (d.isDVDOrBD())
        return 16;
    return d.medium == "CD-RW" ? 10 : 52;
}

} // namespace

CdrecordDummy::CdrecordDummy(SimStore& store, std::string name) : store_(store), name_(std::move(name)) {}

// Hands back the status it was given, so that a caller can report and return in one statement;
// where a function returns bool, the status is dropped.
int CdrecordDummy::fail(const std::string& message, int status)
{
    errf("%s: %s\n", name_.c_str(), message.c_str());
    return status;
}

// cdrecord has no code for DVD+ media and none for Blu-ray discs: it finds
// no size of a BD and gives up (as wodim does on a BD writer).
int CdrecordDummy::refuseMedium(const Drive& drive)
{
    if (drive.medium.rfind("DVD+", 0) == 0)
        return fail("Found DVD+ media but DVD+R/DVD+RW support code is missing.");
    // 0 means that the medium is acceptable and the caller goes on; atip, blank and write return
    // any other value as their own status.
    if (!drive.isBD())
        return 0;
    fail("Cannot get next writable address for 'invisible' track.");
    fail("This means that we are checking recorded media.");
    fail("This media cannot be written in streaming mode anymore.");
    fail("If you like to write to 'preformatted' RW media, try to blank the media first.");
    return fail("Cannot write more than remaining DVD capacity.");
}

// Returns 0 for either stream. After a bad option parseArgs ignores that value, and its false
// makes run end with 255, while -help ends with 0.
int CdrecordDummy::usage(bool toError)
{
    FILE* f = toError ? stderr : stdout;
    std::fprintf(f, "Usage: %s [options] track1...trackn\n", name_.c_str());
    std::fprintf(f, "Options:\n");
    static const char* const lines[] = {
        "\t-version\tprint version information and exit",
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder (b,t,l or /dev/scdN)",
        "\tgracetime=#\tset the grace time before starting to write to #.",
        "\t-verbose,-v\tincrement general verbose level by one",
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one",
        "\tdriveropts=opt\ta comma separated list of driver specific options",
        "\t-inq\t\tdo an inquiry for the drive and exit",
        "\t-prcap\t\tprint drive capabilities for MMC compliant drives",
        "\t-checkdrive\tcheck if a driver for the drive is present",
        "\t-scanbus\tscan the SCSI and IDE buses and exit",
        "\t-overburn\tallow to write more than the official size of a medium",
        "\t-ignsize\tignore the known size of a medium (may cause problems)",
        "\tspeed=#\t\tset speed of drive",
        "\tblank=type\tblank a CD-RW disc (see blank=help)",
        "\t-load\t\tload the disk and exit (works only with tray loader)",
        "\t-eject\t\teject the disk after doing the work",
        "\t-dummy\t\tdo everything with laser turned off",
        "\t-msinfo\t\tretrieve multi-session info for mkisofs",
        "\t-toc\t\tretrieve and print TOC/PMA data",
        "\t-atip\t\tretrieve and print ATIP data",
        "\t-multi\t\tgenerate a TOC that allows multi session",
        "\t-waiti\t\twait until input is available before opening SCSI",
        "\t-tao\t\tWrite disk in TAO mode.",
        "\t-dao\t\tWrite disk in SAO mode.",
        "\ttsize=#\t\tLength of valid data in next track",
        "\tpadsize=#\tAmount of padding for next track",
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)",
        "\t-isosize\tUse iso9660 file system size for next data track",
        "\t-pad\t\tPad data tracks with 15 zeroed sectors",
        "\t\t\tPad audio tracks to a multiple of 2352 bytes",
        "\t-nopad\t\tDo not pad data tracks (default)",
        "This recorder is simulated: the discs live in the state directory of pyrelle-sim.",
        nullptr};
    for (const char* const* l = lines; *l; ++l)
        std::fprintf(f, "%s\n", *l);
    return 0;
}

// Walks the arguments once from left to right. Options such as tsize=, padsize=, pregap= and -pad
// gather in next and apply to the file name that follows; -audio and -data hold until changed;
// what is stored in members counts for the whole run, wherever it stands. False means that the
// error has already been printed.
bool CdrecordDummy::parseArgs(const std::vector<std::string>& args)
{
    bool audio = false, explicitData = false;
    TrackArg next;
    // Matches a key at the start of the argument and hands out the text behind it: "speed=8" with
    // the key "speed=" gives "8". v is untouched without a match, so the tests can be chained.
    auto value = [](const std::string& a, const char* key, std::string& v) {
        size_t n = std::strlen(key);
        if (a.compare(0, n, key) != 0)
            return false;
        v = a.substr(n);
        return true;
    };
    for (const std::string& a : args) {
        std::string v;
        if (a == "-version" || a == "--version") {
            doVersion_ = true;
        } else if (a == "-help" || a == "--help" || a == "-h") {
            doHelp_ = true;
        } else if (value(a, "dev=", v)) {
            dev_ = v;
        } else if (a == "-v" || a == "-verbose") {
            ++verbose_;
        } else if (a == "-V" || a == "-Verbose") {
            ++scsiVerbose_;
        } else if (a == "-vv") {
            verbose_ += 2;
        } else if (value(a, "speed=", v)) {
            // The comma discards the status of fail: the message is printed and parseArgs returns
            // false.
            if (!parseInt(v, speed_))
                return fail("Bad speed option: '" + v + "'.", 255), false;
        } else if (value(a, "gracetime=", v)) {
            if (!parseInt(v, gracetime_))
                return fail("Bad gracetime option: '" + v + "'.", 255), false;
        } else if (value(a, "driveropts=", v) || value(a, "fs=", v) || value(a, "timeout=", v)
                   || value(a, "driver=", v) || value(a, "ts=", v)) {
            // accepted; they change nothing on a virtual drive
        } else if (value(a, "blank=", v)) {
            blankMode_ = v;
        } else if (value(a, "tsize=", v)) {
            if (!parseSize(v, next.tsize))
                return fail("Bad tsize option: '" + v + "'.", 255), false;
        } else if (value(a, "padsize=", v)) {
            if (!parseSize(v, next.padsize))
                return fail("Bad padsize option: '" + v + "'.", 255), false;
        } else if (value(a, "pregap=", v)) {
            if (!parseInt(v, next.pregap) || next.pregap < 0)
                return fail("Bad pregap option: '" + v + "'.", 255), false;
        } else if (value(a, "defpregap=", v)) {
            if (!parseInt(v, defpregap_) || defpregap_ < 0)
                return fail("Bad defpregap option: '" + v + "'.", 255), false;
        } else if (a == "-text") {
            text_ = true;
        } else if (a == "-useinfo") {
            useinfo_ = true;
        } else if (a == "-dummy") {
            dummy_ = true;
        } else if (a == "-multi") {
            multi_ = true;
        } else if (a == "-dao" || a == "-sao") {
            dao_ = true;
        } else if (a == "-tao") {
            dao_ = false;
        } else if (a == "-overburn") {
            overburn_ = true;
        } else if (a == "-audio") {
            audio = true;
        } else if (a == "-data" || a == "-xa" || a == "-xa1" || a == "-mode2") {
            audio = false;
            // Stays set for the rest of the command line, so after one of these options a .wav
            // name counts as data until -audio is given.
            explicitData = true;
        } else if (a == "-pad") {
            next.pad = true;
        } else if (a == "-nopad") {
            next.pad = false;
        } else if (a == "-isosize") {
            next.isosize = true;
        } else if (a == "-scanbus") {
            doScanbus_ = true;
        } else if (a == "-inq") {
            doInq_ = true;
        } else if (a == "-prcap") {
            doPrcap_ = true;
        } else if (a == "-sim-image") {
            doSimImage_ = true;
        } else if (a == "-checkdrive") {
            doCheckdrive_ = true;
        } else if (a == "-toc") {
            doToc_ = true;
        } else if (a == "-atip") {
            doAtip_ = true;
        } else if (a == "-msinfo") {
            doMsinfo_ = true;
        } else if (a == "-eject") {
            doEject_ = true;
        } else if (a == "-load" || a == "-lock") {
            // -lock is treated like -load: it closes the tray, and nothing is locked.
            doLoad_ = true;
        } else if (a == "-waiti" || a == "-ignsize" || a == "-immed" || a == "-force" || a == "-fix" || a == "-nofix"
                   || a == "-s" || a == "-silent" || a == "-copy" || a == "-nocopy" || a == "-preemp"
                   || a == "-nopreemp" || a == "-shorttrack" || a == "-noshorttrack"
                   || a == "-raw" || a == "-raw96r" || a == "-raw96p" || a == "-raw16" || a == "-swab") {
            // accepted; no visible effect in the simulation
        } else if (a == "-" || a[0] != '-') {
            // An unknown key=value is taken for a mistyped option and not for a file. A file with
            // '=' in its name needs a leading '/' or '.': "a=b" is refused, "./a=b" is a track.
            if (a.find('=') != std::string::npos && a[0] != '/' && a[0] != '.')
                return fail("Bad Option: " + a + ".", 255), false;
            TrackArg t = next;
            t.path = a;
            // cdrecord takes .wav and .au files as audio unless told otherwise.
            t.audio = audio || (!explicitData && (endsWith(a, ".wav") || endsWith(a, ".au")));
            tracks_.push_back(t);
            // Track options count for one file only: "-pad a b" pads a but not b.
            next = TrackArg();
            next.pad = false;
        } else {
            fail("Bad Option: " + a + ".", 255);
            usage(true);
            return false;
        }
    }
    return true;
}

void CdrecordDummy::printBanner()
{
    // cdrecord names itself and its libraries first; wodim does not.
    if (speaksWodim())
        return;
    outf("Cdrecord-Clone 2.01.01a03-sim (x86_64-pc-linux-gnu) Copyright (C) 1995-2006 the Pyrelle simulation kit\n");
    outf("Linux sg driver version: 3.5.34\n");
    outf("Using libscg version 'schily-0.9'.\n");
}

void CdrecordDummy::printInquiry(const Drive& d)
{
    outf("Device type    : Removable CD-ROM\n");
    outf("Version        : %d\n", d.inquiryVersion);
    // Drives with a version below 3 are shown in the older form, with response format 1 and no
    // capabilities line.
    bool old = d.inquiryVersion < 3;
    outf("Response Format: %d\n", old ? 1 : 2);
    if (!old)
        outf("Capabilities   : \n");
    // The label itself varies: a spelling stored with the drive wins, else it follows the tool
    // being played. The %-15s below keeps the colon in the same column for both built-in forms.
    std::string spelling = d.spelling.empty() ? (speaksWodim() ? "Identification" : "Identifikation") : d.spelling;
    outf("Vendor_info    : '%s'\n", padded(d.vendor, 8).c_str());
    outf("%-15s: '%s'\n", spelling.c_str(), padded(d.product, 16).c_str());
    outf("Revision       : '%s'\n", padded(d.revision, 4).c_str());
    // The more specific test comes first; otherwise a drive that writes DVD-RW could match the
    // general DVD test and be shown as DVD-R only.
    if (d.canWrite("DVD-RW"))
        outf("Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
    else if (d.writesDVD())
        outf("Device seems to be: Generic mmc2 DVD-R.\n");
    else
        outf("Device seems to be: Generic mmc CD-RW.\n");
    if (verbose_)
        printProfiles(d);
}

void CdrecordDummy::printProfiles(const Drive& d)
{
    // What a verbose identification prints: the medium in the drive, then
    // every profile the drive supports, DVD profiles first.
    static const struct {
        unsigned code;
        const char* name;
        const char* medium;  // written as, or null for a reading profile
    } profiles[] = {
        {0x0043, "BD-RE", "BD-RE"},
        {0x0042, "BD-R random recording", "BD-R"},
        {0x0041, "BD-R sequential recording", "BD-R"},
        {0x0040, "BD-ROM", nullptr},
        {0x0011, "DVD-R sequential recording", "DVD-R"},
        {0x0015, "DVD-R/DL sequential recording", "DVD-R-DL"},
        {0x0014, "DVD-RW sequential recording", "DVD-RW"},
        {0x0013, "DVD-RW restricted overwrite", "DVD-RW"},
        {0x001A, "DVD+RW", "DVD+RW"},
        {0x001B, "DVD+R", "DVD+R"},
        {0x002B, "DVD+R/DL", "DVD+R-DL"},
        {0x0010, "DVD-ROM", nullptr},
        {0x0009, "CD-R", "CD-R"},
        {0x000A, "CD-RW", "CD-RW"},
        {0x0008, "CD-ROM", nullptr},
    };
    const char* current = nullptr;
    unsigned currentCode = 0;
    // The first matching row wins, so the order of the table matters: a DVD-RW is shown as 0x0014
    // and not 0x0013, a BD-R as 0x0042. Rows without a medium are reading profiles and cannot be
    // current. With no disc, or with the tray open, the code stays 0.
    for (const auto& p : profiles)
        if (d.hasDisc() && !d.trayOpen && p.medium && d.medium == p.medium && !current) {
            current = p.name;
            currentCode = p.code;
        }
    // Older cdrecord releases print the bare codes, without the names.
    bool bare = d.inquiryVersion < 3;
    if (bare)
        outf("Current: 0x%04X\n", currentCode);
    else
        outf("Current: 0x%04X (%s)\n", currentCode, current ? current : "Reserved/Unknown");
    for (const auto& p : profiles) {
        bool dvd = std::strncmp(p.name, "DVD", 3) == 0, bd = std::strncmp(p.name, "BD", 2) == 0;
        // A writing profile is listed when the drive can write its medium. Of the reading
        // profiles, DVD-ROM needs a DVD writer and BD-ROM a BD writer, while CD-ROM is listed for
        // every drive.
        if (p.medium ? !d.canWrite(p.medium) : ((dvd && !d.writesDVD()) || (bd && !d.writesBD())))
            continue;
        const char* mark = p.code == currentCode && current ? "(current)" : "";
        if (bare)
            outf("Profile: 0x%04X %s\n", p.code, mark);
        else
            outf("Profile: 0x%04X (%s) %s\n", p.code, p.name, mark);
    }
}

void CdrecordDummy::printDriver(const Drive& d)
{
    if (d.isDVDOrBD())
        outf("Found DVD media: using cdr_mdvd.\n");
    outf("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    outf("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    outf("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    outf("Drive buf size : 1966080 = 1920 KB\n");
}

void CdrecordDummy::printAtip(const Drive& d)
{
    // Leaving here lets blank and write call this for whatever disc is loaded, without asking for
    // its kind first.
    if (d.isDVDOrBD())
        return;
    bool rw = d.medium == "CD-RW";
    outf("ATIP info from disk:\n");
    outf("  Indicated writing power: %d\n", rw ? 5 : 4);
    if (rw)
        outf("  Reference speed: 6\n");
    outf("  Is not unrestricted\n");
    outf("  Is %serasable\n", rw ? "" : "not ");
    outf("  Disk sub type: %s\n", rw ? "High speed Rewritable (CAV) media (1)" : "Medium Type A, low Beta category (A-) (2)");
    outf("  ATIP start of lead in:  -11634 (%s)\n", msf(-11634, '/').c_str());
    outf("  ATIP start of lead out: %u (%s)\n", kCdBlocks, msf(long(kCdBlocks), '/').c_str());
    outf("Disk type:    %s\n", rw ? "Phase change" : "Long strategy type (Cyanine, AZO or similar)");
    outf("Manuf. index: %d\n", rw ? 3 : 22);
    outf("Manufacturer: Pyrelle Simulated Media Works\n");
}

// Prints a failed command as a SCSI sense report, the first line through errf and the rest through
// outf. key, code and qual appear twice, as bytes 2, 12 and 13 of the fixed-format sense data and
// in the decoded lines, so the two views agree. cdb is printed as text and has to be written out
// by the caller.
void CdrecordDummy::senseRecord(const char* what, const char* cdb, int key, int code, int qual, const char* text)
{
    static const char* const keyNames[] = {"No Additional Sense", "Recovered Error", "Not Ready", "Medium Error",
                                           "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect"};
    errf("%s: Input/output error. %s: scsi sendcmd: no error\n", name_.c_str(), what);
    outf("CDB:  %s\n", cdb);
    outf("status: 0x2 (CHECK CONDITION)\n");
    outf("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", key, code, qual);
    // The name table covers keys 0 to 7; the test keeps a larger key from reading past its end.
    outf("Sense Key: 0x%X %s, Segment 0\n", key, key < 8 ? keyNames[key] : "Vendor Specific");
    outf("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", code, qual, text);
    outf("Sense flags: Blk 0 (not valid) \n");
    outf("cmd finished after 0.002s timeout 40s\n");
}

bool CdrecordDummy::consumeFault(Drive& drive, const char* fault)
{
    // Counted on the stored state, so that concurrent runs share one count.
    DriveLock lock(store_, drive.index);
    Drive current;
    std::string error;
    // True only when the fault was there and has been taken. A drive that cannot be loaded counts
    // as having no fault, and the run goes on as usual.
    if (!lock.load(current, error) || !current.takeFault(fault))
        return false;
    // The caller's copy gets the reduced set as well. Nothing else in it is refreshed, so its tray
    // and tracks stay as they were last loaded.
    drive.faults = current.faults;
    lock.save(current, error);
    return true;
}

bool CdrecordDummy::stillInDrive(int index)
{
    DriveLock lock(store_, index);
    Drive current;
    std::string error;
    // If the state cannot be read, the disc is taken to be present, so that a store problem does
    // not show up as an ejected disc in the middle of a track.
    if (!lock.load(current, error))
        return true;
    return current.hasDisc() && !current.trayOpen;
}

// The report for a disc taken out during the write. lba is split into four bytes, highest first,
// as the write command holds it: block 66048 prints as 00 01 02 00.
void CdrecordDummy::mediumGone(uint32_t lba)
{
    errf("%s: Input/output error. write_g1: scsi sendcmd: no error\n", name_.c_str());
    outf("CDB:  2A 00 %02X %02X %02X %02X 00 00 1F 00\n", (lba >> 24) & 0xFF, (lba >> 16) & 0xFF, (lba >> 8) & 0xFF,
         lba & 0xFF);
    outf("status: 0x2 (CHECK CONDITION)\n");
    outf("Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 02 00 00\n");
    outf("Sense Key: 0x2 Not Ready, Segment 0\n");
    outf("Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\n");
    outf("Sense flags: Blk 0 (not valid) \n");
    outf("cmd finished after 0.002s timeout 40s\n");
    fail("A write error occurred.");
}

// The same loss found later, when the data has been written and write is about to record the
// tracks; the failing command is then the cache flush.
void CdrecordDummy::lockedMediumGone()
{
    senseRecord("flush cache", "35 00 00 00 00 00 00 00 00 00", 2, 0x3A, 0x02, "medium not present - tray open");
    fail("Cannot fixate disk.");
}

// Loads, changes one field and saves under one lock, so that what another run has stored is kept.
// The entry in drives_ is not updated, so code that goes on using it must load it again.
bool CdrecordDummy::setTray(int index, bool open)
{
    DriveLock lock(store_, index);
    Drive current;
    std::string error;
    if (!lock.load(current, error)) {
        fail(error);
        return false;
    }
    current.trayOpen = open;
    if (!lock.save(current, error)) {
        fail(error);
        return false;
    }
    return true;
}

// Version, help and blank=help are answered before the store is opened, so they work without a
// usable state directory. Everything later relies on drives_ and bus_, which must be filled before
// scanbus or withDrive runs.
int CdrecordDummy::run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!parseArgs(args))
        return 255;
    if (doVersion_) {
        outf("Cdrecord-Dummy 2.01.01a03-sim (x86_64-pc-linux-gnu) simulated recorder\n");
        outf("Writes to the virtual drives of pyrelle-sim; no real drive is used.\n");
        return 0;
    }
    if (doHelp_)
        return usage(true);
    if (blankMode_ == "help") {
        errf("Blanking options:\n");
        errf("\tall\t\tblank the entire disk\n");
        errf("\tdisc\t\tblank the entire disk\n");
        errf("\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
        errf("\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
        errf("\ttrack\t\tblank a track\n");
        errf("\tunclose\t\tunclose last session\n");
        errf("\tsession\t\tblank last session\n");
        return 0;
    }
    std::string error;
    if (!store_.ensure(error) || !store_.loadAll(drives_, error))
        return fail(error);
    bus_ = store_.bus();
    if (doScanbus_)
        return scanbus();
    return withDrive();
}

void CdrecordDummy::printScanFailure()
{
    const char* n = name_.c_str();
    if (speaksWodim()) {
        errf("%s: No such file or directory.\n", n);
        errf("Cannot open SCSI driver!\n");
        errf("For possible targets try '%s --devices' or '%s -scanbus'.\n", n, n);
        errf("For possible transport specifiers try '%s dev=help'.\n", n);
    } else {
        errf("%s: Permission denied. Cannot open '/dev/pg0'. Cannot open SCSI driver.\n", n);
        errf("%s: For possible targets try '%s -scanbus'. Make sure you are root.\n", n, n);
        errf("%s: For possible transport specifiers try '%s dev=help'.\n", n, n);
    }
}

int CdrecordDummy::scanbus()
{
    // Only the default bus and "ATAPI" can be scanned; other dev= values are refused before the
    // banner is printed.
    if (dev_ != "ATAPI" && !dev_.empty())
        return fail("Cannot scan bus " + dev_ + ": no such bus.");
    printBanner();
    // "atapi-only" lets the scan succeed with dev=ATAPI alone, while "fail" refuses it either way.
    if (bus_.scan == "fail" || (bus_.scan == "atapi-only" && dev_.empty())) {
        printScanFailure();
        return 255;
    }
    // Every bus that holds a device, each with its eight targets; the
    // index of a target is the bus number times 100 plus the target.
    struct Slot {
        const Drive* drive = nullptr;
        const OtherDevice* other = nullptr;
    };
    std::map<int, std::map<int, Slot>> buses;
    auto place = [&](const std::string& address, Slot slot) {
        int b = 0, t = 0, l = 0;
        // An address that is not three numbers, or lies outside targets 0 to 7 and buses 0 to 99,
        // is left out of the listing. The third number is read but not used, so two devices with
        // the same bus and target share a slot and the one placed later shows; other devices are
        // placed after the drives.
        if (std::sscanf(address.c_str(), "%d,%d,%d", &b, &t, &l) == 3 && t >= 0 && t < 8 && b >= 0 && b < 100)
            buses[b][t] = slot;
    };
    for (const Drive& d : drives_) {
        Slot s;
        s.drive = &d;
        place(d.address, s);
    }
    for (const OtherDevice& o : bus_.others) {
        Slot s;
        s.other = &o;
        place(o.address, s);
    }
    // Naming the key creates an empty bus 0, so a store without devices still prints one bus with
    // eight free targets.
    if (buses.empty())
        buses[0];
    for (const auto& bus : buses) {
        outf("scsibus%d:\n", bus.first);
        for (int target = 0; target < 8; ++target) {
            int index = bus.first * 100 + target;
            auto it = bus.second.find(target);
            if (it == bus.second.end()) {
                outf("\t%d,%d,0\t%3d) *\n", bus.first, target, index);
            } else if (it->second.drive) {
                const Drive& d = *it->second.drive;
                outf("\t%d,%d,0\t%3d) '%s' '%s' '%s' Removable CD-ROM\n", bus.first, target, index,
                     padded(d.vendor, 8).c_str(), padded(d.product, 16).c_str(), padded(d.revision, 4).c_str());
            } else {
                const OtherDevice& o = *it->second.other;
                outf("\t%d,%d,0\t%3d) '%s' '%s' '%s' Disk\n", bus.first, target, index, padded(o.vendor, 8).c_str(),
                     padded(o.product, 16).c_str(), padded(o.revision, 4).c_str());
            }
        }
    }
    return 0;
}

// Settles the drive first and then the action; the order of the tests decides which option wins
// when several are given. Without dev= the first drive is taken, and its address is printed so
// that the caller can see which one it was.
int CdrecordDummy::withDrive()
{
    int index;
    if (dev_.empty()) {
        if (drives_.empty())
            return fail("No target found.");
        errf("No target specified, trying to find one...\n");
        index = 0;
        outf("Using dev=%s.\n", drives_[0].address.c_str());
    } else {
        index = resolveDrive(dev_, drives_);
        if (index < 0) {
            errf("%s: No such file or directory. Cannot open SCSI driver!\n", name_.c_str());
            errf("%s: For possible targets try '%s -scanbus'.\n", name_.c_str(), name_.c_str());
            return 255;
        }
    }
    Drive& drive = drives_[size_t(index)];
    if (doSimImage_) {
        outf("%s\n", store_.imagePath(index).c_str());
        return 0;
    }
    if (doInq_)
        return inquiry(drive);
    if (doPrcap_)
        return prcap(drive);
    if (doCheckdrive_ && tracks_.empty() && blankMode_.empty())
        return checkdrive(drive);
    // Alone, -load and -eject are the whole job. Next to another action -load needs no step of its
    // own, since the actions that need the disc close the tray in loadMedium.
    if (doLoad_ && tracks_.empty() && blankMode_.empty() && !doToc_ && !doAtip_ && !doMsinfo_) {
        return setTray(index, false) ? 0 : 255;
    }
    if (doEject_ && tracks_.empty() && blankMode_.empty() && !doToc_ && !doAtip_ && !doMsinfo_) {
        return setTray(index, true) ? 0 : 255;
    }
    int status;
    // One action per run, the first that matches: with blank= and track names together only the
    // blanking is done.
    if (doToc_)
        status = toc(drive);
    else if (doAtip_)
        status = atip(drive);
    else if (doMsinfo_)
        status = msinfo(drive);
    else if (!blankMode_.empty())
        status = blank(drive);
    else if (!tracks_.empty())
        status = write(drive);
    else
        return fail("No tracks specified. Need at least one.");
    // The disc is ejected after a failed action too, and the run keeps the action's status
    // whatever becomes of the tray.
    if (doEject_)
        setTray(index, true);
    return status;
}

int CdrecordDummy::prcap(Drive& drive)
{
    printBanner();
    printInquiry(drive);
    // Page 2A knows CD-R, CD-RW, DVD-R and DVD-RAM only.
    bool dvdR = drive.canWrite("DVD-R") || drive.canWrite("DVD-RW");
    bool dvd = drive.writesDVD();
    outf("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    outf("  Does read CD-R media\n");
    outf("  Does %swrite CD-R media\n", drive.canWrite("CD-R") ? "" : "not ");
    outf("  Does read CD-RW media\n");
    outf("  Does %swrite CD-RW media\n", drive.canWrite("CD-RW") ? "" : "not ");
    outf("  Does %sread DVD-ROM media\n", dvd ? "" : "not ");
    outf("  Does %sread DVD-R media\n", dvd ? "" : "not ");
    outf("  Does %swrite DVD-R media\n", dvdR ? "" : "not ");
    outf("  Does not read DVD-RAM media\n");
    outf("  Does not write DVD-RAM media\n");
    outf("  Does support test writing\n\n");
    outf("  Does read Mode 2 Form 1 blocks\n");
    outf("  Does support Buffer-Underrun-Free recording\n");
    outf("  Does read multi-session CDs\n\n");
    outf("  Loading mechanism type: tray\n");
    outf("  Does support ejection of CD via START/STOP command\n\n");
    int cd = drive.cdSpeed > 0 ? drive.cdSpeed : 8;
    // One figure in kB/s, restated in both units: 1x CD is 176.4 kB/s, 1x DVD 1385 kB/s.
    auto speed = [&](int kB, const char* rotation = "") {
        // Adding half the divisor rounds to the nearest whole speed. A drive of 8x has cdKB 1411,
        // which prints as CD 8x and, on a DVD drive, also as DVD 1x.
        return dvd ? strf("%5d kB/s %s(CD %3dx, DVD %2dx)", kB, rotation, (kB * 10 + 882) / 1764, (kB + 692) / 1385)
                   : strf("%5d kB/s %s(CD %3dx)", kB, rotation, (kB * 10 + 882) / 1764);
    };
    int cdKB = (cd * 1764 + 5) / 10;
    outf("  Maximum read  speed: %s\n", speed(cdKB).c_str());
    outf("  Current read  speed: %s\n", speed(cdKB).c_str());
    outf("  Maximum write speed: %s\n", speed(cdKB).c_str());
    outf("  Current write speed: %s\n", speed(cdKB).c_str());
    outf("  Buffer size in KB: 2048\n");
    outf("  Number of supported write speeds: 2\n");
    // With a DVD in the drive the speed table is the medium's, in DVD terms.
    bool dvdLoaded = dvd && drive.hasDisc() && !drive.trayOpen && drive.isDVDOrBD();
    // dvdSpeed is in DVD units, 4 if none is stored: 4 times 1385 gives 5540 kB/s, shown as CD
    // 31x, DVD 4x, and the second table line halves it to 2770, DVD 2x. Without a DVD in a closed
    // tray the CD figure is used.
    int tableKB = dvdLoaded ? (drive.dvdSpeed > 0 ? drive.dvdSpeed : 4) * 1385 : cdKB;
    outf("  Write speed # 0: %s\n", speed(tableKB, "CLV/PCAV ").c_str());
    outf("  Write speed # 1: %s\n", speed(tableKB / 2, "CLV/PCAV ").c_str());
    if (drive.canWrite("CD-RW")) {
        outf("\nSupported CD-RW media types according to MMC-4 feature 0x37:\n");
        outf("  Does write multi speed       CD-RW media\n");
        outf("  Does write high  speed       CD-RW media\n");
    }
    return 0;
}

int CdrecordDummy::checkdrive(Drive& drive)
{
    printBanner();
    printInquiry(drive);
    printDriver(drive);
    return 0;
}

int CdrecordDummy::inquiry(Drive& drive)
{
    // The unit's readiness is sampled under the lock: "becoming ready" counts down per query.
    DriveLock lock(store_, drive.index);
    std::string error;
    if (!lock.load(drive, error))
        return fail(error);
    printBanner();
    int target = 0;
    // The bus number is skipped, and target stays 0 when the address has another form.
    std::sscanf(drive.address.c_str(), "%*d,%d", &target);
    if (scsiVerbose_) {
        outf("Executing 'inquiry' command on Bus 0 Target %d, Lun 0 timeout 40s\n", target);
        outf("CDB:  12 00 00 00 24 00\n");
        outf("cmd finished after 0.001s timeout 40s\n");
    }
    printInquiry(drive);
    // Only -V sends the readiness query, so a plain -inq does not use up a "becoming-ready" count.
    if (scsiVerbose_) {
        bool changed = false;
        if (!drive.hasDisc() || drive.hasFault("no-disc") || drive.trayOpen) {
            if (drive.trayOpen)
                senseRecord("test unit ready", "00 00 00 00 00 00", 2, 0x3A, 0x02, "medium not present - tray open");
            else
                senseRecord("test unit ready", "00 00 00 00 00 00", 2, 0x3A, 0x01, "medium not present - tray closed");
        } else if (drive.takeFault("becoming-ready")) {
            changed = true;
            senseRecord("test unit ready", "00 00 00 00 00 00", 2, 0x04, 0x01,
                        "logical unit is in process of becoming ready");
        } else {
            outf("Executing 'test unit ready' command on Bus 0 Target %d, Lun 0 timeout 40s\n", target);
            outf("CDB:  00 00 00 00 00 00\n");
            outf("cmd finished after 0.000s timeout 40s\n");
        }
        // Saved only when a count was used; otherwise an inquiry leaves the stored drive as it
        // was.
        if (changed && !lock.save(drive, error))
            return fail(error);
    }
    return 0;
}

// Refreshes drive from the store and sees to it that a disc is in and ready, so callers should
// look at the drive's tracks and medium only after it. False means that the message has been
// printed, and the callers then return 255.
bool CdrecordDummy::loadMedium(Drive& drive)
{
    DriveLock lock(store_, drive.index);
    std::string error;
    if (!lock.load(drive, error)) {
        fail(error);
        return false;
    }
    // Like cdrecord, a command that needs the disc pulls the tray in and
    // waits until the unit is ready.
    bool changed = drive.trayOpen || drive.hasFault("becoming-ready");
    drive.trayOpen = false;
    // The whole fault goes at once, as if the wait had been sat out; inquiry, in contrast, takes
    // it count by count.
    drive.faults.erase("becoming-ready");
    if (changed && !lock.save(drive, error)) {
        fail(error);
        return false;
    }
    // Tested after the save, so the tray stays closed even when there turns out to be no disc.
    if (!drive.hasDisc() || drive.hasFault("no-disc")) {
        if (scsiVerbose_)
            senseRecord("test unit ready", "00 00 00 00 00 00", 2, 0x3A, 0x01, "medium not present - tray closed");
        fail("No disk / Wrong disk!");
        return false;
    }
    return true;
}

int CdrecordDummy::toc(const Drive& constDrive)
{
    // loadMedium rewrites its argument, so it gets a local copy and the entry in drives_ stays
    // unchanged.
    Drive drive = constDrive;
    if (!loadMedium(drive))
        return 255;
    if (drive.blank()) {
        fail("Cannot read TOC header");
        return fail("Cannot read TOC/PMA");
    }
    outf("first: 1 last %d\n", drive.tracks.back().number);
    // The bracketed number is the address in 512-byte units, four to a block. control is 4 for
    // data and 0 for audio.
    for (const Track& t : drive.tracks)
        outf("track:%4d lba: %9u (%9u) %s adr: 1 control: %d mode: %d\n", t.number, t.start, t.start * 4,
             msf(long(t.start)).c_str(), t.audio ? 0 : 4, t.audio ? 0 : 1);
    const Track& last = drive.tracks.back();
    // The lead-out begins right behind the last track. A single track at 0 with 1000 blocks gives
    // lba 1000, (4000) and 00:15:25.
    uint32_t lout = last.start + last.length;
    outf("track:lout lba: %9u (%9u) %s adr: 1 control: %d mode: -1\n", lout, lout * 4, msf(long(lout)).c_str(),
         last.audio ? 0 : 4);
    return 0;
}

int CdrecordDummy::atip(const Drive& constDrive)
{
    Drive drive = constDrive;
    if (!loadMedium(drive))
        return 255;
    // The identification is printed before the medium can be refused, so a caller learns about the
    // drive whatever disc is in it.
    printInquiry(drive);
    printDriver(drive);
    if (int refused = refuseMedium(drive))
        return refused;
    // DVD+ and Blu-ray discs have been refused above, so only the other DVD kinds get here, and
    // for them the missing ATIP counts as success.
    if (drive.isDVDOrBD()) {
        outf("No ATIP on DVD media.\n");
        return 0;
    }
    printAtip(drive);
    return 0;
}

int CdrecordDummy::msinfo(Drive& drive)
{
    if (!loadMedium(drive))
        return 255;
    if (drive.blank())
        return fail("Cannot read session offset");
    // Taken before closed is looked at, so the fault is used up on a closed disc as well; both
    // cases give the same error.
    bool fault = consumeFault(drive, "no-writable-address");
    if (fault || drive.closed) {
        senseRecord("read track info", "52 01 00 00 00 FF 00 00 1C 00", 5, 0x24, 0x00, "invalid field in cdb");
        return fail("Cannot read first writable address");
    }
    // The start of the last session and the next writable address, the pair that mkisofs takes
    // with -C to build a further session.
    outf("%u,%u\n", drive.lastSessionStart(), drive.nextWritable());
    return 0;
}

void CdrecordDummy::countdown(bool dummyRun)
{
    double speed = store_.speed();
    // Paced runs wait the real grace time; fast runs a short moment, enough
    // for a caller that stops the recorder at this line to do so.
    double step = speed > 0 ? 1.0 : 0.03;
    outf("Last chance to quit, starting %s write in %4d seconds.", dummyRun ? "dummy" : "real", gracetime_);
    // Takes one step for each number from gracetime_ - 1 down to 0, and a last step follows the
    // loop, so gracetime=3 waits four steps.
    for (int left = gracetime_ - 1; left >= 0; --left) {
        sleepSeconds(step);
        // Thirteen backspaces go back over "%4d seconds.", four columns for the number and nine
        // for the text, so the new figure overwrites the old one on the same line.
        outf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", left);
    }
    sleepSeconds(step);
    outf(" Operation starts.\n");
}

// Works in two halves: up to the blanking time it prints, waits and at most closes the tray; after
// that it changes what the disc holds. A dummy run stops between the two.
int CdrecordDummy::blank(Drive& drive)
{
    static const char* const modes[] = {"all", "disc", "disk", "fast", "minimal", "track", "unclose", "session", nullptr};
    bool known = false;
    for (const char* const* m = modes; *m; ++m)
        known = known || blankMode_ == *m;
    // A wrong type is refused before the drive is touched, so the tray stays as it was.
    if (!known) {
        fail("Bad blanking type '" + blankMode_ + "'.");
        return 255;
    }
    if (!loadMedium(drive))
        return 255;
    if (verbose_)
        printBanner();
    printInquiry(drive);
    if (int refused = refuseMedium(drive))
        return refused;
    printDriver(drive);
    printAtip(drive);
    int speed = std::min(speed_ > 0 ? speed_ : maxSpeedOf(drive), maxSpeedOf(drive));
    outf("Starting to write CD/DVD at speed %d in %s BLANK mode for single session.\n", speed,
         dummy_ ? "dummy" : "real");
    countdown(dummy_);
    // Tested only after the countdown, so a write-once disc goes through the whole grace time
    // before it is refused.
    if (!drive.isRewritable()) {
        senseRecord("blank unit", "A1 01 00 00 00 00 00 00 00 00 00 00", 5, 0x30, 0x05,
                    "cannot write medium - incompatible format");
        return fail("Cannot blank disk, aborting.");
    }
    outf("Performing OPC...\n");
    bool full = blankMode_ == "all" || blankMode_ == "disc" || blankMode_ == "disk";
    outf("%s\n", full ? "Blanking entire disk" : blankMode_ == "session" ? "Blanking last session"
                 : blankMode_ == "track" ? "Blanking last track" : blankMode_ == "unclose" ? "Unclosing last session"
                                                                  : "Blanking PMA, TOC, pregap");
    double pace = store_.speed();
    double began = monotonicSeconds();
    if (pace > 0) {
        // A full blanking takes as long as passing over the whole disc, the other kinds as long as
        // 1500 blocks: at 75 blocks a second that is 20 s at 1x and 5 s at 4x. With a store speed
        // of 0 nothing waits.
        double blocks = full ? double(drive.capacity()) : 1500.0;
        sleepSeconds(blocks / (75.0 * pace));
    }
    outf("Blanking time: %8.3fs\n", monotonicSeconds() - began);
    if (dummy_)
        return 0;

    DriveLock lock(store_, drive.index);
    std::string error;
    // Loaded again because the lock was not held while waiting, and the state may have changed
    // since loadMedium.
    if (!lock.load(drive, error))
        return fail(error);
    if (blankMode_ == "unclose") {
        drive.closed = false;
    } else if (blankMode_ == "session" || blankMode_ == "track") {
        // "track" drops one track, "session" all tracks of the last session. On a disc without
        // tracks last is 0 and nothing is removed.
        int last = drive.tracks.empty() ? 0 : drive.tracks.back().session;
        if (blankMode_ == "track" && !drive.tracks.empty())
            drive.tracks.pop_back();
        else
            drive.tracks.erase(std::remove_if(drive.tracks.begin(), drive.tracks.end(),
                                              [last](const Track& t) { return t.session == last; }),
                               drive.tracks.end());
        drive.closed = false;
    } else {
        // fast and minimal end here as well: they differ from all only in time and wording, and
        // drop the same tracks, titles and files.
        drive.tracks.clear();
        drive.albumTitle.clear();
        drive.albumPerformer.clear();
        drive.closed = false;
        eraseDiscFiles(store_, drive.index);
    }
    if (!lock.save(drive, error))
        return fail(error);
    return 0;
}

// The .inf file of an audio track (its name with the suffix replaced), as
// icedax writes it: "Key=\tvalue" lines, texts in single quotes. Only the
// CD-TEXT fields are taken; a missing file gives none.
void CdrecordDummy::readInfoFile(TrackArg& t)
{
    std::string path = t.path;
    // A dot counts as the start of a suffix only when no '/' follows it: "a/b.wav" becomes
    // "a/b.inf", and "x.d/b" becomes "x.d/b.inf".
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        path.erase(dot);
    path += ".inf";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return;
    char line[1024];
    // A line of more than 1023 characters arrives in pieces, each handled as a line of its own.
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        // Removes both kinds of line end; otherwise a closing quote would not be the last
        // character in the test below.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        size_t eq = l.find('=');
        if (eq == std::string::npos || l[0] == '#')
            continue;
        std::string key = l.substr(0, eq), v = l.substr(eq + 1);
        size_t from = v.find_first_not_of(" \t");
        v = from == std::string::npos ? "" : v.substr(from);
        // Quotes go only as a pair, and the size test keeps a lone quote from being taken for both
        // ends. 'Blue' becomes Blue, while an apostrophe inside the text stays.
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
            v = v.substr(1, v.size() - 2);
        if (key == "Tracktitle")
            t.title = v;
        else if (key == "Performer")
            t.performer = v;
        else if (key == "Albumtitle")
            t.albumTitle = v;
        else if (key == "Albumperformer")
            t.albumPerformer = v;
    }
    std::fclose(f);
}

// Works out how many bytes and blocks a track will take, before anything is written. The path is
// tried as standard input, then as a virtual drive, then as an ordinary file. On false, error
// holds the reason, and the caller has to print it.
bool CdrecordDummy::prepareTrack(TrackArg& t, const std::vector<Drive>& drives, std::string& error)
{
    if (t.path == "-") {
        // Without tsize= the length of a stream is unknown: bytes is 0 for now, and writeTrack
        // sets the real figures at the end.
        t.sizeKnown = t.tsize >= 0;
        t.bytes = t.sizeKnown ? uint64_t(t.tsize) : 0;
    } else if ((t.sourceDrive = deviceFileIndex(t.path)) >= 0 || (t.sourceDrive = resolveDrive(t.path, drives)) >= 0) {
        // The index may come from the name alone and have no drive behind it, so its range is
        // tested before drives is indexed.
        if (t.sourceDrive >= int(drives.size())) {
            error = "Cannot open '" + t.path + "'.";
            return false;
        }
        const Drive& src = drives[size_t(t.sourceDrive)];
        if (!src.hasDisc() || src.trayOpen || src.blank()) {
            error = "Cannot read '" + t.path + "': no disc.";
            return false;
        }
        VirtualDisc disc(src, store_.imagePath(src.index));
        // -isosize takes the size from the file system on the disc; without it the length of the
        // first track is used, however many tracks the disc has.
        uint32_t blocks = t.isosize ? isoVolumeBlocks(disc) : src.tracks.front().length;
        if (t.isosize && blocks == 0) {
            error = "Cannot get ISO-9660 size of '" + t.path + "'.";
            return false;
        }
        t.bytes = uint64_t(blocks) * kBlockSize;
    } else {
        int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            error = "Cannot open '" + t.path + "'.";
            return false;
        }
        t.bytes = uint64_t(st.st_size);
        if (t.audio) {
            uint64_t off, size;
            // A file with a WAV data range is cut down to it, and dataOffset makes writeTrack skip
            // the header. When no range is found, the file is taken whole.
            if (wavDataRange(fd, off, size)) {
                t.dataOffset = off;
                t.bytes = size;
            }
            if (useinfo_)
                readInfoFile(t);
        } else if (t.isosize) {
            DeviceBlockReader reader(t.path);
            uint32_t blocks = isoVolumeBlocks(reader);
            if (blocks == 0) {
                ::close(fd);
                error = "Cannot get ISO-9660 size of '" + t.path + "'.";
                return false;
            }
            t.bytes = uint64_t(blocks) * kBlockSize;
        }
        ::close(fd);
        // tsize= can only shorten a file: a larger value is ignored, so writeTrack does not expect
        // bytes that the file lacks.
        if (t.tsize >= 0 && uint64_t(t.tsize) < t.bytes)
            t.bytes = uint64_t(t.tsize);
    }
    uint64_t sector = t.audio ? 2352 : 2048;
    uint64_t padBytes = uint64_t(t.padsize) + (t.pad && !t.audio ? 15 * 2048 : 0);
    // Rounds up to whole sectors: 5000 data bytes with -pad are 5000 + 30720 = 35720 bytes, or 18
    // blocks of 2048. Audio needs no pad bytes of its own, as the rounding already fills its last
    // 2352-byte sector.
    t.blocks = uint32_t((t.bytes + padBytes + sector - 1) / sector);
    return true;
}

// The silence written before track i: none before the first track of the
// disc (its two seconds lie before block 0) and before data; in SAO what
// pregap= (or defpregap=) asks for, two seconds otherwise; in TAO the
// drive's own two seconds.
uint32_t CdrecordDummy::pregapOf(size_t i, const Drive& drive) const
{
    const TrackArg& t = tracks_[i];
    // The blank test matters for a further session: there even the first track of the run gets its
    // gap.
    if (!t.audio || (i == 0 && drive.blank()))
        return 0;
    if (dao_) {
        // A negative value stands for not given, so pregap=0 is a real request for no gap and goes
        // before defpregap=.
        if (t.pregap >= 0)
            return uint32_t(t.pregap);
        if (defpregap_ >= 0)
            return uint32_t(defpregap_);
    }
    return 150;
}

// Goes through checks, announcements, countdown, data and recording in that order. What is refused
// before the image is opened leaves the disc's content alone, and the stored track list changes
// only in the last part, so a run that fails while writing adds no tracks.
int CdrecordDummy::write(Drive& drive)
{
    // A recorder that says nothing at all and fails.
    if (consumeFault(drive, "silent"))
        return 255;
    if (!loadMedium(drive))
        return 255;
    if (verbose_)
        printBanner();
    errf("TOC Type: 1 = CD-ROM\n");
    outf("scsidev: '%s'\n", dev_.c_str());
    printInquiry(drive);
    if (int refused = refuseMedium(drive))
        return refused;
    if (!drive.canWrite(drive.medium))
        return fail("Sorry, this drive cannot write " + drive.medium + " media.");
    printDriver(drive);
    outf("FIFO size      : 4194304 = 4096 KB\n");

    if (consumeFault(drive, "high-speed"))
        return fail("Trying to use high speed medium on low speed writer.");

    std::string error;
    uint64_t totalBlocks = 0;
    // The gaps are worked out once and used twice, for the total here and for the positions in the
    // writing loop, so the two cannot drift apart.
    std::vector<uint32_t> pregaps(tracks_.size(), 0);
    for (size_t i = 0; i < tracks_.size(); ++i) {
        TrackArg& t = tracks_[i];
        if (!prepareTrack(t, drives_, error))
            return fail(error);
        pregaps[i] = pregapOf(i, drive);
        totalBlocks += pregaps[i];
        if (!t.sizeKnown)
            outf("Track %02zu: data  unknown length", i + 1);
        else if (t.audio)
            outf("Track %02zu: audio %4llu MB (%02u:%02u.%02u) no preemp %s\n", i + 1,
                 (unsigned long long)(t.bytes / kMB), t.blocks / 4500, (t.blocks / 75) % 60, (t.blocks % 75) * 100 / 75,
                 t.pad ? "pad" : "");
        else
            outf("Track %02zu: data  %4llu MB        \n", i + 1, (unsigned long long)(t.bytes / kMB));
        totalBlocks += t.blocks;
    }
    // Subtracting 150 cancels the shift inside msf, so the time shown is a plain length: 4500
    // blocks print as 01:00:00.
    outf("Total size:     %4llu MB (%s) = %llu sectors\n", (unsigned long long)(totalBlocks * 2048 / kMB),
         msf(long(totalBlocks) - 150).c_str(), (unsigned long long)totalBlocks);
    outf("Current Secsize: 2048\n");
    printAtip(drive);

    bool noAddress = consumeFault(drive, "no-writable-address");
    if (noAddress || drive.closed) {
        senseRecord("read track info", "52 01 00 00 00 FF 00 00 1C 00", 5, 0x24, 0x00, "invalid field in cdb");
        return fail("Cannot read first writable address");
    }
    uint32_t start = drive.nextWritable();
    // Signed, so that a start beyond the capacity gives a negative number, cut to 0 next, and not
    // a huge one. Capacity 10000 and start 4000 leave 6000; a job of 6500 blocks then has -500
    // remaining and is too big.
    long long current = drive.blank() ? drive.capacity() : (long long)drive.capacity() - start;
    if (current < 0)
        current = 0;
    long long remaining = current - (long long)totalBlocks;
    outf("Blocks total: %u Blocks current: %lld Blocks remaining: %lld\n", drive.capacity(), current, remaining);
    bool tooBig = remaining < 0;
    if (tooBig) {
        errf("%s: WARNING: Data may not fit on current disk.\n", name_.c_str());
        if (overburn_)
            errf("%s: Notice: Overburning active. Trying to write more than the official disk capacity.\n", name_.c_str());
        else
            errf("%s: Notice: Use -overburn option to write more than the official disk capacity.\n", name_.c_str());
    }
    int speed = std::min(speed_ > 0 ? speed_ : maxSpeedOf(drive), maxSpeedOf(drive));
    outf("Speed set to %d KB/s\n", speed * (drive.isDVDOrBD() ? 1385 : 176));
    outf("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n", double(speed),
         dummy_ ? "dummy" : "real", dao_ ? "SAO" : "TAO", multi_ ? "multi" : "single");
    countdown(dummy_);
    // The warning was printed earlier, but the refusal waits until the countdown is over. It comes
    // before the image is opened, so nothing on the disc has changed.
    if (tooBig && !overburn_)
        return fail("Data does not fit on current disk; nothing written.");
    outf("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    outf("Performing OPC...\n");

    // A dummy run leaves the "write-error" fault for a later real run, while the three below are
    // taken in both kinds.
    bool writeFault = !dummy_ && consumeFault(drive, "write-error");
    dieMidway_ = consumeFault(drive, "die-midway");
    quitMidway_ = consumeFault(drive, "quit-midway");
    hang_ = consumeFault(drive, "hang");
    int imageFd = -1;
    if (!dummy_) {
        // Opened in a real run only. An imageFd of -1 makes writeTrack read and report as usual
        // but store nothing.
        imageFd = openImageForWrite(store_.imagePath(drive.index), error);
        if (imageFd < 0)
            return fail(error);
    }
    double began = monotonicSeconds();
    uint32_t pos = start;
    // Numbers continue after the last track on the disc, and writeTrack computes the same number
    // for the audio file's name: with 3 tracks present, the first new one is 4 in both places.
    int firstNumber = drive.tracks.empty() ? 1 : drive.tracks.back().number + 1;
    std::vector<Track> written;
    double pace = store_.speed();
    for (size_t i = 0; i < tracks_.size(); ++i) {
        TrackArg& t = tracks_[i];
        // The gap is skipped and not written: the data starts behind it, and its length is kept in
        // the Track.
        pos += pregaps[i];
        if (!writeTrack(drive, t, int(i + 1), pos, imageFd, pace, writeFault)) {
            if (imageFd >= 0)
                ::close(imageFd);
            // Set by writeTrack for a simulated write error only; a lost disc or a read failure
            // ends the run without the fixating lines.
            if (fixateAfterError_) {
                // After a failed write cdrecord still fixates what it wrote.
                double secs = monotonicSeconds() - began;
                outf("Writing  time: %8.3fs\n", secs);
                outf("Fixating...\n");
                outf("Fixating time: %8.3fs\n", monotonicSeconds() - began - secs);
            }
            return 255;
        }
        // Built after writeTrack, because the blocks of a stream of unknown length are settled
        // only there. All tracks of the run get the same session number, one above the drive's
        // count.
        Track w{firstNumber + int(i), drive.sessionCount() + 1, pos, t.blocks, t.audio, pregaps[i]};
        // CD-TEXT reaches the disc only when it was asked for, in SAO.
        if (text_ && dao_ && t.audio) {
            w.title = t.title;
            w.performer = t.performer;
        }
        written.push_back(w);
        pos += t.blocks;
    }
    if (imageFd >= 0)
        ::close(imageFd);
    double secs = monotonicSeconds() - began;
    outf("Writing  time: %8.3fs\n", secs);
    outf("Average write speed %5.1fx.\n", double(speed));
    outf("Min drive buffer fill was 96%%\n");
    outf("Fixating...\n");
    if (pace > 0)
        sleepSeconds(2.0 / pace);
    outf("Fixating time: %8.3fs\n", monotonicSeconds() - began - secs);
    // These figures are derived from the block count and not measured, so the same job prints the
    // same numbers.
    errf("%s: fifo had %llu puts and %llu gets.\n", name_.c_str(), (unsigned long long)(totalBlocks / 32 + 1),
         (unsigned long long)(totalBlocks / 32 + 1));
    errf("%s: fifo was 0 times empty and %llu times full, min fill was 96%%.\n", name_.c_str(),
         (unsigned long long)(totalBlocks / 64));
    // A dummy write has printed all its reports by now; only the recording below is left out.
    if (dummy_)
        return 0;

    DriveLock lock(store_, drive.index);
    if (!lock.load(drive, error))
        return fail(error);
    // The tray may have been opened after the last check in writeTrack; the tracks are then not
    // recorded, and the run fails as if at fixation.
    if (!drive.hasDisc() || drive.trayOpen) {
        lockedMediumGone();
        return 255;
    }
    for (const Track& t : written)
        drive.tracks.push_back(t);
    if (text_ && dao_ && !tracks_.empty() && tracks_[0].audio) {
        drive.albumTitle = tracks_[0].albumTitle;
        drive.albumPerformer = tracks_[0].albumPerformer;
    }
    // Without -multi the disc is closed, and a later write or -msinfo ends with the writable
    // address error.
    drive.closed = !multi_;
    // Taken before the save, so that its use is stored too. The byte is flipped after the save,
    // when the new tracks are already on record.
    bool spoil = drive.takeFault("verify-mismatch");
    if (!lock.save(drive, error))
        return fail(error);
    if (spoil) {
        std::string what;
        if (!flipByte(store_, drive, what, error))
            return fail(error);
    }
    return 0;
}

// Copies one track in pieces of up to 1 MB and prints the progress. start is the track's first
// block on the target disc, number its place in this run, counted from 1. For a stream of unknown
// length it fills in the bytes and blocks of t, which write then relies on. On false the message
// has been printed and both files opened here are closed.
bool CdrecordDummy::writeTrack(Drive& drive, TrackArg& t, int number, uint32_t start, int imageFd, double pace,
                               bool& writeFault)
{
    outf("Starting new track at sector: %u\n", start);
    // -1 stands for no descriptor, as a virtual drive is read through source; 0 is standard input;
    // a larger number is a file opened here, and only that one is closed at the end.
    int in = -1;
    std::unique_ptr<VirtualDisc> source;
    if (t.path == "-") {
        in = 0;
    } else if (t.sourceDrive >= 0) {
        const Drive& src = drives_[size_t(t.sourceDrive)];
        source = std::make_unique<VirtualDisc>(src, store_.imagePath(src.index));
    } else {
        in = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            fail("Cannot open '" + t.path + "'.");
            return false;
        }
    }
    int audioFd = -1;
    if (t.audio && imageFd >= 0) {
        std::string error;
        int trackNo = (drive.tracks.empty() ? 0 : drive.tracks.back().number) + number;
        audioFd = ::open(store_.audioPath(drive.index, trackNo).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         0600);
    }
    Throttle throttle(pace, drive.isDVDOrBD() ? kDvdBytesPerSecond : kCdBytesPerSecond);
    std::vector<char> buf(kMB);
    uint64_t done = 0, sizeMB = t.bytes / kMB;
    // The error strikes in the piece that passes this mark: a 10 MB track fails at 1 MB, in its
    // second piece, and a 600 KB track in its first, with 0 bytes reported. A stream of unknown
    // length has a mark of 0 and fails at once.
    uint64_t faultAt = std::min<uint64_t>(kMB, t.bytes / 2);
    outf("Track %02d: %4llu of %4llu MB written.\r", number, 0ULL, (unsigned long long)sizeMB);
    bool ok = true;
    for (;;) {
        size_t want = buf.size();
        // Asks for no more than is left, so a source longer than t.bytes is cut there. With an
        // unknown size each piece asks for a full buffer, and the loop ends when the input does.
        if (t.sizeKnown)
            want = size_t(std::min<uint64_t>(want, t.bytes - done));
        if (want == 0)
            break;
        ssize_t n;
        if (source) {
            // The source disc is read from block 0 on, in whole blocks; this leaves no remainder
            // because prepareTrack made bytes a multiple of the block size.
            n = source->read(uint32_t(done / kBlockSize), uint32_t(want / kBlockSize), reinterpret_cast<unsigned char*>(buf.data()))
                    ? ssize_t(want)
                    : -1;
        } else if (in == 0 || t.audio) {
            // An audio file is read at explicit offsets, which skips what lies before dataOffset.
            // Standard input may be a pipe without positions, so it is read in sequence.
            n = t.audio && in != 0 ? ::pread(in, buf.data(), want, off_t(t.dataOffset + done)) : readFull(in, buf.data(), want);
        } else {
            n = readFull(in, buf.data(), want);
        }
        if (n < 0) {
            fail("Input/output error. Cannot read '" + t.path + "'.");
            ok = false;
            break;
        }
        // No more input is the normal end of a stream of unknown length, but an error when the
        // size was known, because its blocks have already been counted and announced.
        if (n == 0) {
            if (t.sizeKnown) {
                fail("Input buffer error, aborting.");
                ok = false;
            }
            break;
        }
        // done > 0 lets the first piece through, so this and the two stops below need a track of
        // more than one piece, that is over 1 MB.
        if (done > 0 && hang_)
            hangForever();
        if (done > 0 && (dieMidway_ || quitMidway_)) {
            // The recorder ends in the middle of the track without a word.
            std::fflush(nullptr);
            // Neither SIGKILL nor _Exit writes out buffered output, so the flush before this line
            // is what lets the last progress text reach the reader.
            if (dieMidway_)
                ::kill(::getpid(), SIGKILL);
            std::_Exit(1);
        }
        // Looked up in the store before each further piece, since another process may open the
        // tray meanwhile. The block reported is the one where the next piece would have started.
        if (done > 0 && !stillInDrive(drive.index)) {
            outf("\n");
            mediumGone(start + uint32_t(done / kBlockSize));
            ok = false;
            break;
        }
        if (writeFault && done + uint64_t(n) > faultAt) {
            // The error text follows the last progress reading on its line,
            // with no line end between them.
            outf("Track %02d: %4llu of %4llu MB written (fifo 100%%) [buf  97%%] %5.1fx.", number,
                 (unsigned long long)(done / kMB), (unsigned long long)sizeMB, double(speed_ > 0 ? speed_ : 1));
            uint32_t lba = start + uint32_t(done / kBlockSize);
            errf("%s: Input/output error. write_g1: scsi sendcmd: no error\n", name_.c_str());
            outf("CDB:  2A 00 %02X %02X %02X %02X 00 00 1F 00\n", (lba >> 24) & 0xFF, (lba >> 16) & 0xFF, (lba >> 8) & 0xFF,
                 lba & 0xFF);
            outf("status: 0x2 (CHECK CONDITION)\n");
            outf("Sense Bytes: 70 00 03 00 00 00 00 0A 00 00 00 00 0C 00 00 00\n");
            outf("Sense Key: 0x3 Medium Error, Segment 0\n");
            outf("Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n");
            outf("Sense flags: Blk 0 (not valid) \n");
            outf("cmd finished after 0.002s timeout 40s\n");
            outf("write track data: error after %llu bytes\n", (unsigned long long)done);
            fail("A write error occurred.");
            fixateAfterError_ = true;
            ok = false;
            break;
        }
        if (imageFd >= 0) {
            // Audio goes into a file of its own, counted from the track's start. Data goes into
            // the one image of the disc at its block address, so a track that starts at block 1000
            // begins at byte 1000 * kBlockSize.
            bool w = audioFd >= 0 ? writeAt(audioFd, buf.data(), size_t(n), done)
                                  : writeAt(imageFd, buf.data(), size_t(n), uint64_t(start) * kBlockSize + done);
            if (!w) {
                fail("Cannot write the virtual disc: " + std::string(std::strerror(errno)));
                ok = false;
                break;
            }
        }
        done += uint64_t(n);
        throttle.advance(uint64_t(n));
        if (t.sizeKnown)
            outf("Track %02d: %4llu of %4llu MB written (fifo 100%%) [buf  97%%] %5.1fx.\r", number,
                 (unsigned long long)(done / kMB), (unsigned long long)sizeMB, pace > 0 ? pace : double(speed_ > 0 ? speed_ : 1));
        else
            outf("Track %02d: %4llu MB written (fifo 100%%) [buf  97%%] %5.1fx.\r", number,
                 (unsigned long long)(done / kMB), pace > 0 ? pace : double(speed_ > 0 ? speed_ : 1));
    }
    if (in > 0)
        ::close(in);
    if (audioFd >= 0)
        ::close(audioFd);
    if (!ok)
        return false;
    if (!t.sizeKnown) {
        // Now the length is known: 100000 bytes without padding round up to 49 blocks. t is a
        // reference, so write uses these figures to place the next track.
        t.bytes = done;
        t.blocks = uint32_t((done + uint64_t(t.padsize) + (t.pad ? 15 * 2048 : 0) + 2047) / 2048);
    } else if (done / kMB != sizeMB) {
        outf("Track %02d: %4llu of %4llu MB written (fifo 100%%) [buf  97%%] %5.1fx.\r", number,
             (unsigned long long)sizeMB, (unsigned long long)sizeMB, double(speed_ > 0 ? speed_ : 1));
    }
    uint64_t sector = t.audio ? 2352 : 2048;
    // Only a notice: blocks has already been rounded up, and no extra bytes are written here.
    if (t.bytes % sector)
        outf("\nWARNING: padding up to secsize.\n");
    outf("\nTrack %02d: Total bytes read/written: %llu/%llu (%u sectors).\n", number, (unsigned long long)t.bytes,
         (unsigned long long)(uint64_t(t.blocks) * sector), t.blocks);
    return true;
}

} // namespace pyrelle::sim
