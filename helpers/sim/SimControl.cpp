/*
 * Parses one control command and applies it to the stored state of the virtual drives. run() picks
 * the handler by the command's name; handlers that change a disc, tray or fault take a DriveLock,
 * load the drive, edit that copy and save it, so a change lasts only once save() succeeds.
 * create(), bus() and speed() write through the store instead. Wrong usage returns 2 and other
 * errors 1, through usage() and fail(), while success returns 0.
 */
#include "SimControl.h"

#include "DeviceNames.h"
#include "DiscEdit.h"
#include "Output.h"
#include "VirtualDisc.h"

#include <cstdlib>
#include <sys/stat.h>

namespace pyrelle::sim {

// The help text is itself the format string of errf(), so a percent sign added to it must be
// doubled.
int SimControl::usage()
{
    errf("usage: pyrelle-sim COMMAND ...\n"
         "  init                        create the default drives (a CD and a DVD writer) when there are none\n"
         "  create KIND [OPTION...]...  replace all drives; KIND is cd, dvd, bd (a Blu-ray writer that\n"
         "                              writes double-layer DVDs too) or disk (a device that is no\n"
         "                              drive, shown by scans only); drive N gets address 0,N,0 unless\n"
         "                              the options that follow its KIND say otherwise:\n"
         "                                --vendor V --product P --revision R   the drive's identity\n"
         "                                --writes M,M...   media it writes (CD-R CD-RW DVD-R DVD-RW DVD+R DVD+RW\n"
         "                                                  DVD-R-DL DVD+R-DL BD-R BD-RE)\n"
         "                                --speeds CD[,DVD] maximum write speeds it reports (0,0: none)\n"
         "                                --address B,T,L   --device /dev/hdX (also accepted as dev=)\n"
         "                                --spelling Identification|Identifikation  --inquiry-version 0|2|5\n"
         "  bus [tool cdrecord|wodim] [scan ok|fail|atapi-only]\n"
         "                              show or set how the bus answers: cdrecord's banner or wodim's\n"
         "                              silence, and working, failing or ATAPI-only scans\n"
         "  status [N]                  show the drives (or drive N) with tray, disc, tracks and faults\n"
         "  insert N MEDIUM [--image FILE | --from M] [--appendable] [--tray-open] [--write-speeds X,X...]\n"
         "                              put a disc into drive N: blank, or holding an ISO image, or a copy\n"
         "                              of the disc in drive M; MEDIUM is CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW,\n"
         "                              DVD-R-DL, DVD+R-DL, BD-R, BD-RE; --write-speeds: the speeds (\"x\", 2.4 for\n"
         "                              example) the DVD or Blu-ray disc offers, slower ones than the drive's too\n"
         "  remove N                    take the disc out of drive N (the tray stays open)\n"
         "  open N | close N            open or close the tray of drive N\n"
         "  fault N NAME [COUNT|always] arm a fault for the next COUNT runs (default 1)\n"
         "  fault N clear [NAME]        disarm one or all faults\n"
         "  flip N                      change one byte of the last session of the disc in drive N\n"
         "  image N                     print the path of the image file of the disc in drive N\n"
         "  speed [FACTOR]              show or set the writing speed (for example 4 for 4x; 0 = unpaced)\n"
         "  dir                         print the state directory\n"
         "faults: write-error no-writable-address no-disc becoming-ready high-speed unable-to-open\n"
         "        dvd-written verify-mismatch silent die-midway quit-midway hang format-stall\n"
         "        format-fails close-fails\n"
         "The state directory is $PYRELLE_SIM_DIR, by default /tmp/pyrelle-sim-<uid>.\n");
    return 2;
}

int SimControl::fail(const std::string& message)
{
    errf("pyrelle-sim: %s\n", message.c_str());
    return 1;
}

// Reports a bad number itself, so callers just return 1 without a second message. The index is set
// only on success.
bool SimControl::driveIndex(const std::string& text, int& index)
{
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol reads it as 0 with end at the terminator, which
    // would select drive 0.
    if (text.empty() || *end != '\0' || v < 0 || v >= store_.driveCount()) {
        fail("no drive " + text + " (there are " + std::to_string(store_.driveCount()) + ")");
        return false;
    }
    index = int(v);
    return true;
}

int SimControl::run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h")
        return usage();
    std::string cmd = args[0];
    args.erase(args.begin());
    std::string error;
    // dir and create are handled before ensure(), so they do not depend on its success: dir only
    // prints a path, and create replaces the drives anyway.
    if (cmd == "dir") {
        outf("%s\n", store_.dir().c_str());
        return 0;
    }
    if (cmd == "create")
        return create(args);
    if (!store_.ensure(error))
        return fail(error);
    // ensure() above has already done the whole work of init.
    if (cmd == "init")
        return 0;
    if (cmd == "status" || cmd == "list")
        return status(args);
    if (cmd == "insert")
        return insert(args);
    if (cmd == "fault")
        return fault(args);
    if (cmd == "speed")
        return speed(args);
    if (cmd == "bus")
        return bus(args);
    // The remaining commands take exactly one drive number. It is checked before the command's
    // name, so an unknown command with a bad number reports the drive, and with a good one falls
    // through to the usage text.
    int index;
    if (args.size() != 1)
        return usage();
    if (!driveIndex(args[0], index))
        return 1;
    if (cmd == "open" || cmd == "eject")
        return tray(index, true, false);
    if (cmd == "close" || cmd == "load")
        return tray(index, false, false);
    if (cmd == "remove")
        return tray(index, true, true);
    if (cmd == "flip")
        return flip(index);
    if (cmd == "image") {
        outf("%s\n", store_.imagePath(index).c_str());
        return 0;
    }
    return usage();
}

// Builds the drives and other devices in memory from left to right, each option applying to the
// device named last. The store is called only after the whole line has been accepted, so a mistake
// in a later option leaves the existing drives as they are.
int SimControl::create(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage();
    std::vector<Drive> drives;
    std::vector<OtherDevice> others;
    bool lastIsDrive = false;
    // Accepts whole numbers from 0 to 1000 with nothing after them, and leaves v alone otherwise.
    // The limit also keeps the conversion from long to int exact.
    auto number = [](const std::string& text, int& v) {
        char* end = nullptr;
        long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < 0 || n > 1000)
            return false;
        v = int(n);
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "cd" || a == "dvd" || a == "bd") {
            drives.push_back(SimStore::makeDrive(int(drives.size()), a));
            lastIsDrive = true;
            continue;
        }
        if (a == "disk") {
            OtherDevice o;
            // Counts drives and other devices together, so a disk named after one drive and one
            // other disk gets 0,2,0.
            o.address = "0," + std::to_string(drives.size() + others.size()) + ",0";
            others.push_back(o);
            lastIsDrive = false;
            continue;
        }
        // An option needs a value after it and a device before it; without the last test, back()
        // below would be called on an empty list.
        if (a.compare(0, 2, "--") != 0 || i + 1 >= args.size() || (drives.empty() && others.empty()))
            return fail("unknown drive kind " + a + " (use cd, dvd or disk, each followed by its options)");
        // Takes the option's value and steps over it, so the loop does not read the value as a
        // kind or an option.
        std::string v = args[++i];
        if (!lastIsDrive) {
            OtherDevice& o = others.back();
            if (a == "--vendor")
                o.vendor = v;
            else if (a == "--product")
                o.product = v;
            else if (a == "--revision")
                o.revision = v;
            else if (a == "--address")
                o.address = v;
            else
                return fail("a disk takes --vendor, --product, --revision and --address only");
            continue;
        }
        Drive& d = drives.back();
        if (a == "--vendor") {
            d.vendor = v;
        } else if (a == "--product") {
            d.product = v;
        } else if (a == "--revision") {
            d.revision = v;
        } else if (a == "--address") {
            d.address = v;
        } else if (a == "--device") {
            d.device = v;
        } else if (a == "--spelling") {
            if (v != "Identification" && v != "Identifikation")
                return fail("--spelling is Identification or Identifikation");
            d.spelling = v;
        } else if (a == "--inquiry-version") {
            if (!number(v, d.inquiryVersion) || d.inquiryVersion > 9)
                return fail("bad inquiry version " + v);
        } else if (a == "--speeds") {
            size_t comma = v.find(',');
            // The DVD speed is cleared first, so a single number means no DVD speed: "48,16" sets
            // 48 and 16, while "48" sets 48 and 0.
            d.dvdSpeed = 0;
            if (!number(v.substr(0, comma), d.cdSpeed)
                || (comma != std::string::npos && !number(v.substr(comma + 1), d.dvdSpeed)))
                return fail("bad speeds " + v + " (CD[,DVD])");
        } else if (a == "--writes") {
            // The given list replaces the media that came with the drive's kind. Empty parts are
            // skipped, so "CD-R,,DVD-R" gives two media.
            d.writes.clear();
            size_t at = 0;
            while (at <= v.size()) {
                size_t comma = v.find(',', at);
                std::string m = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (!m.empty()) {
                    if (!isKnownMedium(m))
                        return fail("unknown medium " + m);
                    d.writes.push_back(m);
                }
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        } else {
            return fail("unknown option " + a);
        }
    }
    // status prints vendor, product and revision between single quotes on one line, a form that a
    // quote or a line feed inside them would break.
    for (const Drive& d : drives)
        for (const std::string* text : {&d.vendor, &d.product, &d.revision, &d.address, &d.device})
            if (text->find_first_of("\n'") != std::string::npos)
                return fail("a drive's texts hold no quote and no line feed");
    std::string error;
    if (!store_.createDrives(drives, others, error))
        return fail(error);
    return 0;
}

// Takes pairs of key and value, or nothing to just show the settings. The pairs change a copy that
// is stored once after the loop, so "tool wodim" followed by a bad scan value changes neither.
int SimControl::bus(const std::vector<std::string>& args)
{
    BusSettings settings = store_.bus();
    if (args.size() % 2 != 0)
        return usage();
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string &key = args[i], &value = args[i + 1];
        if (key == "tool" && (value == "cdrecord" || value == "wodim"))
            settings.tool = value;
        else if (key == "scan" && (value == "ok" || value == "fail" || value == "atapi-only"))
            settings.scan = value;
        else
            return usage();
    }
    std::string error;
    if (!args.empty() && !store_.setBus(settings, error))
        return fail(error);
    outf("tool %s, scan %s\n", settings.tool.c_str(), settings.scan.c_str());
    for (const OtherDevice& o : settings.others)
        outf("other device %s '%s' '%s' '%s'\n", o.address.c_str(), o.vendor.c_str(), o.product.c_str(),
             o.revision.c_str());
    return 0;
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two: 0xE9
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The loop variable must be unsigned, because a
// signed char would make such bytes negative and let them pass as ASCII.
static std::string latin1ToUTF8(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Prints the drive's identity line, then its tray and disc, tracks, CD-TEXT and armed faults. The
// disc line is put together from several calls, so its line feed comes only after the optional
// parts.
void SimControl::printDrive(const Drive& d)
{
    std::string writes;
    for (const std::string& w : d.writes)
        writes += (writes.empty() ? "" : ",") + w;
    outf("drive %d: dev=%s %s '%s' '%s' '%s' writes %s, speeds %d,%d\n", d.index, d.address.c_str(),
         deviceFileOf(d.index).c_str(), d.vendor.c_str(), d.product.c_str(), d.revision.c_str(), writes.c_str(),
         d.cdSpeed, d.dvdSpeed);
    outf("  tray %s, medium %s", d.trayOpen ? "open" : "closed", d.medium.c_str());
    if (d.hasDisc()) {
        if (d.blank())
            outf(", blank");
        else
            outf(", %d session%s, %s, last session at %u, next writable %u", d.sessionCount(),
                 d.sessionCount() == 1 ? "" : "s", d.closed ? "closed" : "appendable", d.lastSessionStart(),
                 d.nextWritable());
        if (d.formatted)
            outf(", formatted");
    }
    outf("\n");
    for (const Track& t : d.tracks) {
        outf("  track %d session %d start %u length %u %s", t.number, t.session, t.start, t.length,
             t.audio ? "audio" : "data");
        if (t.pregap > 0)
            outf(" pregap %u", t.pregap);
        outf("\n");
    }
    // CD-TEXT as the disc holds it (Latin-1), shown in UTF-8.
    auto text = [](const char* what, const std::string& title, const std::string& performer) {
        // One of the two texts is enough for a line; the missing one then shows as empty quotes.
        if (!title.empty() || !performer.empty())
            outf("  cd-text %s title \"%s\" performer \"%s\"\n", what, latin1ToUTF8(title).c_str(),
                 latin1ToUTF8(performer).c_str());
    };
    text("album", d.albumTitle, d.albumPerformer);
    // The temporary string behind c_str() lives until the call to text() has returned, which is as
    // long as the pointer is used.
    for (const Track& t : d.tracks)
        text(("track " + std::to_string(t.number)).c_str(), t.title, t.performer);
    // A negative count stands for a fault that stays armed, the form in which fault() stores
    // "always".
    for (const auto& f : d.faults)
        outf("  fault %s %s\n", f.first.c_str(), f.second < 0 ? "always" : std::to_string(f.second).c_str());
}

int SimControl::status(const std::vector<std::string>& args)
{
    std::vector<Drive> drives;
    std::string error;
    if (!store_.loadAll(drives, error))
        return fail(error);
    if (args.size() > 1)
        return usage();
    if (args.size() == 1) {
        int index;
        if (!driveIndex(args[0], index))
            return 1;
        // driveIndex() checked the number against the store's driveCount(), so this relies on
        // loadAll() giving that many drives.
        printDrive(drives[size_t(index)]);
        return 0;
    }
    // A speed of 0 shows as "unpaced". The string made by strf() lasts until outf() has returned,
    // so its pointer stays valid.
    outf("state directory %s, speed %s\n", store_.dir().c_str(),
         store_.speed() > 0 ? strf("%gx", store_.speed()).c_str() : "unpaced");
    for (const Drive& d : drives)
        printDrive(d);
    return 0;
}

// Checks the options first, then reads the source disc if there is one, and only then locks and
// changes the target drive. The new disc is blank unless --image or --from fills it.
int SimControl::insert(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return usage();
    int index, from = -1;
    if (!driveIndex(args[0], index))
        return 1;
    std::string medium = args[1], image;
    bool appendable = false, trayOpen = false;
    std::vector<double> writeSpeeds;
    if (!isKnownMedium(medium))
        return fail("unknown medium " + medium + " (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-R-DL, DVD+R-DL, BD-R, "
                    "BD-RE)");
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--image" && i + 1 < args.size()) {
            image = args[++i];
        } else if (args[i] == "--from" && i + 1 < args.size()) {
            if (!driveIndex(args[++i], from))
                return 1;
        } else if (args[i] == "--appendable") {
            appendable = true;
        } else if (args[i] == "--tray-open") {
            trayOpen = true;
        } else if (args[i] == "--write-speeds" && i + 1 < args.size()) {
            if (!parseWriteSpeeds(args[++i], writeSpeeds))
                return fail("bad write speeds " + args[i] + " (X[,X...], each from 0.1 to 99.9)");
        } else {
            return usage();
        }
    }
    if (!image.empty() && from >= 0)
        return fail("give either --image or --from");
    // Without --from the source is still -1, which no accepted drive number equals.
    if (from == index)
        return fail("a disc cannot be copied onto itself");

    std::string error;
    Drive source;
    if (from >= 0) {
        // This lock ends with the block, before the target's is taken, so insert holds one drive
        // at a time. Two inserts copying between the same drives in opposite directions therefore
        // cannot wait for each other.
        DriveLock lock(store_, from);
        if (!lock.load(source, error))
            return fail(error);
        if (!source.hasDisc())
            return fail("there is no disc in drive " + std::to_string(from));
    }
    DriveLock lock(store_, index);
    Drive d;
    if (!lock.load(d, error))
        return fail(error);
    // rfind() with position 0 tests the start of the name only. The check goes by family: a drive
    // that writes just DVD-R also takes a DVD+RW, while one without DVD-R and DVD+R refuses all
    // DVD media.
    bool dvd = medium.rfind("DVD", 0) == 0;
    if (dvd && !d.canWrite("DVD-R") && !d.canWrite("DVD+R"))
        return fail("drive " + std::to_string(index) + " takes no DVD media");
    if (medium.rfind("BD-", 0) == 0 && !d.writesBD())
        return fail("drive " + std::to_string(index) + " takes no Blu-ray discs");
    // Everything the previous disc left in the record is reset here. Armed faults stay, as they
    // belong to the drive. A new field describing the disc has to be reset here and in tray().
    d.medium = medium;
    d.tracks.clear();
    d.albumTitle.clear();
    d.albumPerformer.clear();
    d.closed = false;
    d.formatted = false;
    d.formatBlocks = 0;
    d.writeSpeeds = writeSpeeds;
    d.trayOpen = trayOpen;
    // The old disc's files must go before the copying below, which writes the new disc's data
    // under the same drive number.
    eraseDiscFiles(store_, index);
    if (from >= 0) {
        if (!copyDisc(store_, source, d, error))
            return fail(error);
        // A copy keeps the state copyDisc() gave it, and --appendable can only reopen it; without
        // the option a closed source is not forced either way.
        if (appendable)
            d.closed = false;
    } else if (!image.empty()) {
        uint32_t blocks = 0;
        if (!copyIntoImage(image, store_.imagePath(index), 0, blocks, error))
            return fail(error);
        // The block count is known only once the image has been copied, so the size is tested
        // afterwards. It must precede the track, which takes its length from that count.
        if (blocks > d.capacity())
            return fail("the image does not fit on a " + medium);
        // An image of no blocks adds no track.
        if (blocks > 0)
            d.tracks.push_back({1, 1, 0, blocks, false});
        d.closed = !appendable;
        // A BD-RE holding data was formatted, with the default spare area.
        d.formatted = medium == "DVD+RW" || medium == "BD-RE";
        if (medium == "BD-RE")
            d.formatBlocks = kBdDefaultSpareBlocks;
    }
    if (!lock.save(d, error))
        return fail(error);
    return 0;
}

// Serves open, close and remove. Without removeDisc only the tray flag changes and the disc stays
// as it was; with it the record is emptied and the disc's files are erased, while armed faults
// remain.
int SimControl::tray(int index, bool open, bool removeDisc)
{
    DriveLock lock(store_, index);
    Drive d;
    std::string error;
    if (!lock.load(d, error))
        return fail(error);
    d.trayOpen = open;
    if (removeDisc) {
        d.medium = "none";
        d.tracks.clear();
        d.albumTitle.clear();
        d.albumPerformer.clear();
        d.closed = false;
        d.formatted = false;
        d.formatBlocks = 0;
        d.writeSpeeds.clear();
        eraseDiscFiles(store_, index);
    }
    if (!lock.save(d, error))
        return fail(error);
    return 0;
}

// Arms or disarms a fault by editing the drive's map of names and counts. A count of 1 is the
// default, -1 means always, and arming a name again replaces its count instead of adding to it.
int SimControl::fault(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args.size() > 3)
        return usage();
    int index;
    if (!driveIndex(args[0], index))
        return 1;
    DriveLock lock(store_, index);
    Drive d;
    std::string error;
    if (!lock.load(d, error))
        return fail(error);
    if (args[1] == "clear") {
        // The name is not checked here: erasing one that is not armed does nothing and still
        // succeeds.
        if (args.size() == 3)
            d.faults.erase(args[2]);
        else
            d.faults.clear();
    } else {
        if (!isKnownFault(args[1]))
            return fail("unknown fault " + args[1]);
        int count = 1;
        if (args.size() == 3) {
            if (args[2] == "always") {
                count = -1;
            } else {
                char* end = nullptr;
                long v = std::strtol(args[2].c_str(), &end, 10);
                if (*end != '\0' || v < 0 || v > 1000000)
                    return fail("bad count " + args[2]);
                count = int(v);
            }
        }
        // A count of 0 disarms the fault, the same as clearing it by name, so no entry with 0 is
        // stored.
        if (count == 0)
            d.faults.erase(args[1]);
        else
            d.faults[args[1]] = count;
    }
    if (!lock.save(d, error))
        return fail(error);
    return 0;
}

// Holds the drive's lock while flipByte() works. The drive's record is not saved afterwards;
// flipByte() also supplies the words that say what it changed.
int SimControl::flip(int index)
{
    DriveLock lock(store_, index);
    Drive d;
    std::string error, what;
    if (!lock.load(d, error))
        return fail(error);
    if (!flipByte(store_, d, what, error))
        return fail(error);
    outf("changed the %s\n", what.c_str());
    return 0;
}

// Shows the factor without an argument, otherwise stores a new one from 0 to 1000. Fractions such
// as 2.5 are accepted, and 0 turns pacing off.
int SimControl::speed(const std::vector<std::string>& args)
{
    if (args.empty()) {
        outf("%g\n", store_.speed());
        return 0;
    }
    char* end = nullptr;
    double v = std::strtod(args[0].c_str(), &end);
    // args[0] could be parsed before the count is tested because the empty list has already
    // returned above; this test refuses extra arguments.
    if (args.size() != 1 || *end != '\0' || v < 0 || v > 1000)
        return fail("bad speed " + args[0]);
    std::string error;
    if (!store_.setSpeed(v, error))
        return fail(error);
    return 0;
}

} // namespace pyrelle::sim
