/*
 * Plays a cdrdao copy between two virtual drives: run parses the options, loads the drives from
 * the store, checks both discs, prints the listing and then copies track by track. Data blocks go
 * into the target's image and audio into one file per track, while the target's track list is
 * stored only after everything has been written. Changes to a stored drive are made under a
 * DriveLock after a fresh load. A failure ends run with status 1 by way of fail or usage.
 */
#include "CdrdaoDummy.h"

#include "DeviceNames.h"
#include "DiscEdit.h"
#include "Output.h"
#include "VirtualDisc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace pyrelle::sim {

namespace {

constexpr double kCdBytesPerSecond = 176400;  // 1x CD, raw sectors
constexpr uint64_t kMB = 1 << 20;

// A minute has 4500 blocks and a second 75, so 10000 blocks print as 02:13:25. No lead-in offset
// is added, as run passes lengths and offsets from the first track.
std::string msf(uint32_t blocks)
{
    return strf("%02u:%02u:%02u", blocks / 4500, (blocks / 75) % 60, blocks % 75);
}

// Fills the vendor up to nine columns so that the products line up: "HP" gets seven spaces, a
// vendor of eight characters or more gets one.
std::string driveLine(const Drive& d)
{
    return d.address + ": " + d.vendor + std::string(d.vendor.size() < 8 ? 9 - d.vendor.size() : 1, ' ') + d.product
        + "\tRev: " + d.revision;
}

} // namespace

int CdrdaoDummy::fail(const std::string& message)
{
    errf("ERROR: %s\n", message.c_str());
    return 1;
}

int CdrdaoDummy::usage()
{
    errf("Usage: cdrdao copy [options]\n"
         "options:\n"
         "  --device [proto:]{<x,y,z>|device} - sets SCSI device of CD-writer\n"
         "  --source-device {<x,y,z>|device}  - sets SCSI device of CD-ROM reader\n"
         "  --driver <id>, --source-driver <id>\n"
         "  --speed <writing-speed>           - selects writing speed\n"
         "  --simulate                        - just perform a copy simulation\n"
         "  --on-the-fly                      - perform on-the-fly copy, no image file is created\n"
         "  -n                                - no warning pause before writing\n"
         "  -v #                              - sets verbose level\n"
         "Only 'copy' is available with the virtual drives of pyrelle-sim.\n");
    return 1;
}

int CdrdaoDummy::run(int argc, char** argv)
{
    errf("Cdrdao version 1.2.4-sim - simulated copying between the virtual drives of pyrelle-sim\n\n");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    if (args[0] != "copy") {
        errf("Illegal command: %s\n", args[0].c_str());
        return usage();
    }
    // Only --speed, --device and --source-device have an effect. The others must still be listed,
    // so that the word after them is consumed as their value and not refused as an illegal option.
    static const char* const withValue[] = {"--speed", "-v", "--source-device", "--device", "--source-driver",
                                            "--driver", "--buffers", "--datafile", "--read-subchan",
                                            "--paranoia-mode", "--session", "--blank-mode", nullptr};
    static const char* const flags[] = {"-n", "--on-the-fly", "--simulate", "--eject", "--read-raw", "--fast-toc",
                                        "--keepimage", "--multi", "--overburn", "--force", "--swap", "--reload",
                                        "--keep", "--with-cddb", "--no-mode2-mixed", nullptr};
    std::string source, target;
    bool simulate = false, noPause = false, multi = false;
    int speed = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takesValue = false, isFlag = false;
        for (const char* const* p = withValue; *p; ++p)
            takesValue = takesValue || a == *p;
        for (const char* const* p = flags; *p; ++p)
            isFlag = isFlag || a == *p;
        if (takesValue) {
            if (i + 1 >= args.size()) {
                errf("Missing argument after: %s\n", a.c_str());
                return usage();
            }
            const std::string& v = args[++i];
            if (a == "--source-device")
                source = v;
            else if (a == "--device")
                target = v;
            else if (a == "--speed")
                speed = std::atoi(v.c_str());
        } else if (isFlag) {
            simulate = simulate || a == "--simulate";
            noPause = noPause || a == "-n";
            multi = multi || a == "--multi";
        } else {
            errf("Illegal option: %s\n", a.c_str());
            return usage();
        }
    }
    std::vector<Drive> drives;
    std::string error;
    if (!store_.ensure(error) || !store_.loadAll(drives, error))
        return fail(error);
    int from = resolveDrive(source, drives), to = resolveDrive(target, drives);
    if (from < 0)
        return fail("Cannot setup source device " + source + ".");
    if (to < 0)
        return fail("Cannot setup device " + target + ".");
    if (from == to)
        return fail("Source and destination device are the same; an on-the-fly copy needs two drives.");

    // Both trays are pulled in, as opening the devices does.
    for (int index : {from, to}) {
        // The lock lives for one turn of the loop, so the two drives are locked one after the
        // other. load refreshes the entry in drives, which the checks below rely on.
        DriveLock lock(store_, index);
        Drive& d = drives[size_t(index)];
        if (!lock.load(d, error))
            return fail(error);
        if (d.trayOpen) {
            d.trayOpen = false;
            lock.save(d, error);
        }
    }
    Drive& src = drives[size_t(from)];
    Drive& dst = drives[size_t(to)];
    errf("%s\nUsing driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n", driveLine(dst).c_str());
    errf("%s\nUsing driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n", driveLine(src).c_str());
    if (!src.hasDisc() || src.hasFault("no-disc"))
        return fail("Unit not ready: no disk in source device " + source + ".");
    if (src.blank())
        return fail("Source disk is empty, nothing to copy.");
    if (!dst.hasDisc() || dst.hasFault("no-disc"))
        return fail("Unit not ready: no disk in device " + target + ".");
    if (dst.isDVDOrBD() || !dst.canWrite(dst.medium))
        return fail("Cannot write " + dst.medium + " media in device " + target + ".");
    if (!dst.blank())
        return fail("Inserted disk is not empty.");

    std::vector<Track> copy;
    // Only the first session is copied; tracks of later sessions are left out of the listing, the
    // sizes and the target.
    for (const Track& t : src.tracks)
        if (t.session == 1)
            copy.push_back(t);
    uint32_t first = copy.front().start;
    // The span runs from the first track's start to the last one's end, so gaps between tracks
    // count too: starts 0 and 1150 with lengths 1000 and 500 give 1650 blocks.
    uint32_t totalBlocks = copy.back().start + copy.back().length - first;
    if (totalBlocks > dst.capacity())
        return fail("Length of the source disk exceeds the capacity of the disk in device " + target + ".");

    errf("Starting %s at speed %d...\n", simulate ? "simulation" : "copy", speed > 0 ? speed : 4);
    if (!noPause)
        errf("Pausing 10 seconds - hit CTRL-C to abort.\n");
    errf("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
    errf("Reading toc data...\n\n");
    errf("Track   Mode    Flags  Start                Length\n");
    errf("------------------------------------------------------------\n");
    for (const Track& t : copy)
        errf("%2d      %-5s   %d      %s(%6u)     %s(%6u)\n", t.number, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4,
             msf(t.start - first).c_str(), t.start - first, msf(t.length).c_str(), t.length);
    errf("Leadout %-5s   %d      %s(%6u)\n\n", copy.back().audio ? "AUDIO" : "DATA", copy.back().audio ? 0 : 4,
         msf(totalBlocks).c_str(), totalBlocks);

    bool writeFault = false, hang = false;
    {
        DriveLock lock(store_, to);
        if (!lock.load(dst, error))
            return fail(error);
        // A simulation takes no faults, so those set for the target stay there for the next real
        // copy.
        if (!simulate) {
            writeFault = dst.takeFault("write-error");
            hang = dst.takeFault("hang");
            lock.save(dst, error);
        }
    }
    // A failed write: the cause, then what cdrdao says of the copy as a whole.
    auto writeFailed = [&](uint32_t block) {
        errf("\n");
        fail("Write command failed at block " + std::to_string(block) + ": Medium Error, write error.");
        fail("Writing failed.");
        return fail("CD copying failed.");
    };
    uint64_t totalBytes = 0;
    for (const Track& t : copy)
        totalBytes += uint64_t(t.length) * (t.audio ? 2352 : 2048);
    uint64_t totalMB = totalBytes / kMB, done = 0;
    Throttle throttle(store_.speed(), kCdBytesPerSecond);
    int out = -1;
    if (!simulate) {
        // This comes before the new image is opened, so that it cannot act on files written below.
        // out stays -1 in a simulation, which keeps the data writes from happening.
        eraseDiscFiles(store_, to);
        out = openImageForWrite(store_.imagePath(to), error);
        if (out < 0)
            return fail(error);
    }
    VirtualDisc reader(src, store_.imagePath(from));
    std::vector<unsigned char> buf(kMB);
    uint64_t lastMB = 0;
    // Paces the copy and reports each further megabyte written.
    auto wrote = [&](uint64_t bytes) {
        done += bytes;
        throttle.advance(bytes);
        // Prints only when the count of whole megabytes changes. A copy due to hang does so right
        // after its first such line, with data already on the target.
        if (done / kMB != lastMB) {
            lastMB = done / kMB;
            errf("Wrote %llu of %llu MB (Buffers 100%%  97%%).\r", (unsigned long long)lastMB,
                 (unsigned long long)totalMB);
            if (hang)
                hangForever();
        }
    };
    for (const Track& t : copy) {
        errf("Writing track %02d (mode %s)...\n", t.number, t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");
        if (t.audio) {
            uint64_t bytes = uint64_t(t.length) * 2352;
            int in = ::open(store_.audioPath(from, t.number).c_str(), O_RDONLY | O_CLOEXEC);
            int aout = simulate ? -1
                                : ::open(store_.audioPath(to, t.number).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            for (uint64_t off = 0; off < bytes;) {
                size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - off));
                // Where the source's audio file is missing or too short, the rest of the buffer is
                // zeroed, so the copy keeps its full length and the gap becomes silence.
                ssize_t got = in >= 0 ? ::pread(in, buf.data(), n, off_t(off)) : 0;
                if (got < ssize_t(n))
                    std::memset(buf.data() + (got > 0 ? got : 0), 0, n - size_t(got > 0 ? got : 0));
                if (aout >= 0)
                    writeAt(aout, buf.data(), n, off);
                off += n;
                wrote(n);
            }
            if (in >= 0)
                ::close(in);
            if (aout >= 0)
                ::close(aout);
            continue;
        }
        for (uint32_t b = 0; b < t.length;) {
            // With 2048-byte blocks the 1 MB buffer holds 512 of them, so a track of 1000 blocks
            // is copied in pieces of 512 and 488.
            uint32_t n = std::min<uint32_t>(uint32_t(buf.size() / kBlockSize), t.length - b);
            // The fault needs something already written, so it strikes from the second piece on,
            // or on the first data piece after an audio track.
            if (writeFault && done > 0) {
                if (out >= 0)
                    ::close(out);
                return writeFailed(t.start - first + b);
            }
            if (!reader.read(t.start + b, n, buf.data())) {
                if (out >= 0)
                    ::close(out);
                return fail("Read error at block " + std::to_string(t.start + b) + " of the source disk.");
            }
            // Positions are relative to the first copied track, so the target image starts at
            // offset 0 whatever the source's first block was.
            if (out >= 0 && !writeAt(out, buf.data(), size_t(n) * kBlockSize, uint64_t(t.start - first + b) * kBlockSize)) {
                ::close(out);
                return fail("Cannot write the virtual disc: " + std::string(std::strerror(errno)));
            }
            b += n;
            wrote(uint64_t(n) * kBlockSize);
        }
    }
    if (out >= 0)
        ::close(out);
    // Still pending here when the disc is audio only or all its data fitted in a single piece. The
    // copy has to fail all the same, and block 0 is reported.
    if (writeFault)
        return writeFailed(0);
    // The progress line must end at the full count; it is printed once more if the last one fell
    // short, or if the total is under 1 MB and none was printed.
    if (lastMB != totalMB || totalMB == 0)
        errf("Wrote %llu of %llu MB (Buffers 100%%  97%%).\r", (unsigned long long)totalMB, (unsigned long long)totalMB);
    errf("\nWrote %u blocks. Buffer fill min 97%%/max 100%%.\n", totalBlocks);
    if (simulate) {
        errf("Simulation finished successfully.\n");
        return 0;
    }
    errf("Flushing cache...\n");
    errf("Writing finished successfully.\n");

    // Loaded again because the lock was not held during the copy and the state may have changed.
    // Until the save below the stored drive lists none of the copied tracks, so a copy that fails
    // earlier adds none.
    DriveLock lock(store_, to);
    if (!lock.load(dst, error))
        return fail(error);
    dst.tracks.clear();
    for (Track t : copy) {
        t.start -= first;
        dst.tracks.push_back(t);
    }
    dst.closed = !multi;
    // Taken before the save, so that its use is stored as well; the byte is flipped only once the
    // new tracks are on record.
    bool spoil = dst.takeFault("verify-mismatch");
    if (!lock.save(dst, error))
        return fail(error);
    if (spoil) {
        std::string what;
        flipByte(store_, dst, what, error);
    }
    errf("On-the-fly CD copying finished successfully.\n");
    return 0;
}

} // namespace pyrelle::sim
