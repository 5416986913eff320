/*
 * Turns one drive's stored state into a media report, printed section by section. run() loads the
 * drives through the store, picks the one the device path names and stops early when it has no
 * usable disc (after the INQUIRY line) or holds a CD (after the speed lines). mountedMedia() and
 * formatCapacities() derive their text from the same Drive, while blank() and closed decide the
 * status, session and free-space lines.
 */
#include "MediainfoDummy.h"

#include "DeviceNames.h"
#include "Output.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

// The profile code and name the real tool prints after "Mounted Media:".
static const char* mountedMedia(const Drive& d)
{
    if (d.medium == "BD-RE")
        return "43h, BD-RE";
    if (d.medium == "BD-R")
        return d.formatted ? "41h, BD-R SRM+POW" : "41h, BD-R SRM";
    if (d.medium == "DVD+R-DL")
        return "2Bh, DVD+R Double Layer";
    if (d.medium == "DVD-R-DL")
        return "15h, DVD-R Double Layer Sequential";
    if (d.medium == "DVD+RW")
        return "1Ah, DVD+RW";
    if (d.medium == "DVD+R")
        return "1Bh, DVD+R";
    if (d.medium == "DVD-RW")
        return d.formatted ? "13h, DVD-RW Restricted Overwrite" : "14h, DVD-RW Sequential";
    if (d.medium == "DVD-R")
        return "11h, DVD-R Sequential";
    // The fallback: a medium matched by no test above and other than CD-RW is reported as CD-R, so
    // a new medium needs its own test before this.
    return d.medium == "CD-RW" ? "0Ah, CD-RW" : "09h, CD-R";
}

// The disc's own capacity first ("unformatted:" or "formatted:"), then the
// formats the drive offers: the default spare area and the 32h variants.
static void formatCapacities(const Drive& d)
{
    auto line = [](const char* what, uint32_t blocks) {
        // The cast comes before the multiplication because 32 bits would wrap: 2097152 blocks *
        // 2048 is 4294967296, one more than uint32_t holds.
        outf(" %-22s %u*2048=%llu\n", what, blocks, (unsigned long long)blocks * 2048);
    };
    outf("READ FORMAT CAPACITIES:\n");
    if (d.formatted)
        line("formatted:", d.capacity());
    else
        line("unformatted:", kBdBlocks);
    line("00h(3000):", kBdDefaultSpareBlocks);
    line("32h(0):", kBdDefaultSpareBlocks);
    line("32h(0):", kBdMaxSpareBlocks);
    line("32h(0):", kBdMinSpareBlocks);
}

int MediainfoDummy::run(int argc, char** argv)
{
    if (argc != 2) {
        errf("usage: dvd+rw-mediainfo /dev/dvd\n");
        return 1;
    }
    std::string device = argv[1];
    std::vector<Drive> drives;
    std::string error;
    // ensure() runs first and the || stops at the first failure, so error holds the message of the
    // step that failed.
    if (!store_.ensure(error) || !store_.loadAll(drives, error)) {
        errf(":-( %s\n", error.c_str());
        return 1;
    }
    int index = deviceFileIndex(device);
    // The lower bound is tested before the list is indexed, so a negative index ends in the same
    // message as a number past the last drive.
    if (index < 0 || index >= int(drives.size())) {
        errf(":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
        return 1;
    }
    const Drive& d = drives[index];
    // Width and precision together pad short texts and cut long ones, so the fields stay 8, 16 and
    // 4 characters wide.
    outf("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", d.vendor.c_str(), d.product.c_str(),
         d.revision.c_str());
    // An open tray and an armed no-disc fault count as an empty drive, even if a disc is recorded.
    if (d.trayOpen || !d.hasDisc() || d.hasFault("no-disc")) {
        errf(":-( no media mounted, exiting...\n");
        return 251;
    }
    outf("GET [CURRENT] CONFIGURATION:\n");
    outf(" Mounted Media:         %s\n", mountedMedia(d));
    // The speeds the medium offers, the fastest first, as the real tool lists them.
    if (d.isDVDOrBD() && !d.writeSpeeds.empty()) {
        // KB/s at 1x. A speed of 2.4 on a DVD gives 2.4 * 1385 = 3324; the added 0.5 rounds, since
        // int() alone would cut a product just below the whole number.
        int unit = d.isBD() ? 4495 : 1385;
        auto speed = [unit](double x) {
            outf("%.1fx%d=%dKB/s\n", x, unit, int(x * unit + 0.5));
        };
        outf(" Current Write Speed:   ");
        // The first entry serves as the current speed and is listed again as #0. The list is
        // printed in its stored order, without sorting.
        speed(d.writeSpeeds[0]);
        for (size_t i = 0; i < d.writeSpeeds.size(); ++i) {
            outf(" Write Speed #%zu:        ", i);
            speed(d.writeSpeeds[i]);
        }
    } else if (d.isBD()) {
        outf(" Current Write Speed:   2.0x4495=8990KB/s\n");
        outf(" Write Speed #0:        2.0x4495=8990KB/s\n");
    } else if (d.medium == "DVD+R-DL" || d.medium == "DVD-R-DL") {
        outf(" Current Write Speed:   4.0x1385=5540KB/s\n");
        outf(" Write Speed #0:        4.0x1385=5540KB/s\n");
        outf(" Write Speed #1:        2.4x1385=3324KB/s\n");
    } else {
        outf(" Current Write Speed:   4.0x1385=5540KB/s\n");
    }
    if (!d.isDVDOrBD()) {
        errf(":-( non-DVD media mounted, exiting...\n");
        return 251;
    }
    if (d.medium == "DVD+R-DL" && d.blank()) {
        outf("DVD+R DOUBLE LAYER BOUNDARY INFORMATION:\n");
        outf(" L0 Data Zone Capacity: %u*2KB, can still be set\n", kDvdPlusDlLayer0);
    }
    // blank() is tested before closed, here and in the lines below, so a disc without data reads
    // as blank with one empty session whatever closed says.
    const char* status = d.blank() ? "blank" : d.closed ? "complete" : "appendable";
    outf("READ DISC INFORMATION:\n");
    outf(" Disc status:           %s\n", status);
    outf(" Number of Sessions:    %d\n", d.blank() ? 1 : d.sessionCount());
    outf(" State of Last Session: %s\n", d.blank() ? "empty" : d.closed ? "complete" : "incomplete");
    if (d.isBD())
        formatCapacities(d);
    // The next writable track's free blocks: the whole disc while blank, what
    // is left after the last session on an appendable one.
    if (d.blank()) {
        outf("READ TRACK INFORMATION[#1]:\n");
        outf(" Free Blocks:           %u*2KB\n", d.capacity());
    } else if (!d.closed) {
        uint32_t next = d.nextWritable();
        // The free space is numbered as one more track after the recorded ones: with two tracks
        // this prints #3.
        outf("READ TRACK INFORMATION[#%zu]:\n", d.tracks.size() + 1);
        outf(" Next Writable Address: %u*2KB\n", next);
        // Both values are unsigned, so a next address at or past the capacity must give 0 here;
        // subtracting would wrap to a huge count.
        outf(" Free Blocks:           %u*2KB\n", next < d.capacity() ? d.capacity() - next : 0);
    }
    outf("READ CAPACITY:          %u*2048=%llu\n", d.endBlock(), (unsigned long long)d.endBlock() * 2048);
    return 0;
}

} // namespace pyrelle::sim
