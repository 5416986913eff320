/*
 * Simulates growisofs on a virtual drive: it writes a session into the drive's image file and then
 * records it as a track in the drive's state. run() parses the options, takes the armed faults
 * under a lock, works out where the session starts, and hands the data phase to runMkisofs(),
 * copySource() or zeroDisc(), depending on the source. These report the bytes stored through
 * "written", from which run() derives the track length under a second lock. A data phase that
 * fails ends the run before the tracks are touched. The device name, pace and unit speed are
 * members which run() must set before the helpers use them.
 */
#include "GrowisofsDummy.h"

#include "DeviceNames.h"
#include "DiscEdit.h"
#include "Output.h"
#include "VirtualDisc.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pyrelle::sim {

namespace {

constexpr double kDvdBytesPerSecond = 1385000;
constexpr double kBdBytesPerSecond = 4495000;
// The most that one read takes, not a fixed step: a pipe often returns less, so the loops count
// the bytes they really got.
constexpr uint64_t kChunk = 32 * 1024 * 32;  // 1 MiB

// As Debian's growisofs: GENISOIMAGE names the builder, else genisoimage
// from PATH; MKISOFS, which other builds read, is ignored.
std::string mkisofsProgram()
{
    // An empty GENISOIMAGE counts as unset.
    const char* env = std::getenv("GENISOIMAGE");
    return env && *env ? env : "genisoimage";
}

// Grown in place within one session: a DVD+RW, a formatted DVD-RW, a
// BD-RE, and a BD-R formatted for pseudo-overwrite.
bool overwritable(const Drive& d)
{
    return d.medium == "DVD+RW" || (d.medium == "DVD-RW" && d.formatted) || d.medium == "BD-RE"
           || (d.medium == "BD-R" && d.formatted);
}

// The rate of 1x for the medium. It becomes unit_, which both the throttle and the speed in the
// progress line are based on.
double bytesPerSecond(const Drive& d) { return d.isBD() ? kBdBytesPerSecond : kDvdBytesPerSecond; }

// The size a session's image gives in its primary volume descriptor
// (block 16), which growisofs reads as the image starts; 0 when the bytes
// hold none.
uint32_t volumeBlocks(const char* image, size_t n)
{
    // The test for at + 84 covers the four size bytes at offset 80, so a short first read gives 0
    // instead of reading past the buffer.
    const size_t at = 16 * kBlockSize;
    if (n < at + 84 || static_cast<unsigned char>(image[at]) != 1 || std::memcmp(image + at + 1, "CD001", 5) != 0)
        return 0;
    // The size is stored low byte first: 00 10 00 00 gives 4096 blocks.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(image + at + 80);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// Returns the exit status 1 so that run() can write "return fail(...)". The bool helpers must drop
// this value and return false themselves, since 1 would convert to true.
int GrowisofsDummy::fail(const std::string& line)
{
    errf("%s\n", line.c_str());
    return 1;
}

// Only prints the two lines; the caller has to stop the write. The address is in hexadecimal, so
// block 4096 shows as 1000h.
void GrowisofsDummy::writeError(uint32_t lba)
{
    errf(":-[ WRITE@LBA=%Xh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n", lba);
    errf(":-( write failed: Input/output error\n");
}

// What growisofs prints when -M finds no file system to add to: the failed
// read, then the hint on a line of its own.
static int refuseMerge(const std::string& reason)
{
    errf("%s\n", reason.c_str());
    errf("    you most likely want to use -Z option.\n");
    // The errno is combined with bit 7: with EIO being 5 on Linux, the exit status is 133.
    return 0x80 | EIO;
}

void GrowisofsDummy::progress(uint64_t done, uint64_t total, double began)
{
    // The rate is a multiple of unit_: 13850000 bytes in 5 seconds on a DVD give 2.0x. In the
    // first millisecond it stays 0, which avoids dividing by almost nothing and shows 0:00
    // remaining. The limit of 99.9 applies to the printed rate only, not to the time left.
    double secs = monotonicSeconds() - began;
    double rate = secs > 0.001 ? double(done) / secs / unit_ : 0;
    long left = rate > 0.01 ? long(double(total - done) / (rate * unit_)) : 0;
    errf("%11llu/%llu (%4.1f%%) @%.1fx, remaining %ld:%02ld RBU 100.0%% UBU  99.8%%\n", (unsigned long long)done,
         (unsigned long long)total, total ? double(done) * 100.0 / double(total) : 100.0, std::min(rate, 99.9),
         left / 60, left % 60);
}

int GrowisofsDummy::run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool haveMode = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-version" || a == "--version") {
            outf("* growisofs by Pyrelle simulation, version 7.1-sim,\n");
            outf("  front-ending to %s (virtual drives of pyrelle-sim)\n", mkisofsProgram().c_str());
            return 0;
        }
        // The argument after -Z or -M is "device" or "device=source", split at the first equals
        // sign. Without a source the data comes from the image builder. A -Z or -M at the very end
        // has no target and falls through to the builder's options.
        if ((a == "-Z" || a == "-M") && i + 1 < args.size()) {
            haveMode = true;
            merge_ = a == "-M";
            std::string target = args[++i];
            size_t eq = target.find('=');
            device_ = target.substr(0, eq);
            if (eq != std::string::npos)
                source_ = target.substr(eq + 1);
        } else if (a.rfind("-use-the-force-luke", 0) == 0) {
            if (a.find("notray") != std::string::npos)
                notray_ = true;
            if (a.find("spare:none") != std::string::npos)
                spareNone_ = true;
        } else if (a == "-dry-run") {
            dryRun_ = true;
        } else if (a.rfind("-speed=", 0) == 0) {
            // The number only shows up in the "Current Write Speed" line; the real pacing comes
            // from the store. Text that is no number gives 0, which selects the default there.
            speed_ = std::atoi(a.c_str() + 7);
        } else if (a == "-dvd-compat" || a == "-overburn") {
            // accepted
        } else {
            // -dvd-video and everything else belong to mkisofs.
            mkisofsArgs_.push_back(a);
        }
    }
    if (!haveMode) {
        errf("- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] -[ZM] /dev/dvd <mkisofs options>\n");
        errf("         for <mkisofs options> see 'mkisofs -help'\n");
        return 1;
    }
    // With a given source no builder runs, so its options would have no effect. For /dev/zero they
    // are ignored instead of refused.
    if (!source_.empty() && !mkisofsArgs_.empty() && source_ != "/dev/zero")
        return fail(":-( no mkisofs options are allowed with " + device_ + "=" + source_);

    std::vector<Drive> drives;
    std::string error;
    if (!store_.ensure(error) || !store_.loadAll(drives, error))
        return fail(":-( " + error);
    int index = deviceFileIndex(device_);
    if (index < 0 || index >= int(drives.size()))
        return fail(":-( unable to open64(\"" + device_ + "\",O_RDONLY): No such file or directory");
    pace_ = store_.speed();

    Drive drive;
    bool writeFault = false, closeFault = false, formatFault = false;
    {
        // Faults are taken and saved in one locked step, so each armed run is used up once, even
        // if this run fails later. The lock is released before the long write.
        DriveLock lock(store_, index);
        if (!lock.load(drive, error))
            return fail(":-( " + error);
        if (drive.takeFault("unable-to-open")) {
            // Saved before leaving, or the fault would fire again on the next run.
            lock.save(drive, error);
            return fail(":-( unable to open64(\"" + device_ + "\",O_RDWR): Device or resource busy");
        }
        drive.trayOpen = false;  // growisofs pulls the tray in
        // A dry run leaves these faults armed for the next real one.
        if (!dryRun_) {
            writeFault = drive.takeFault("write-error");
            hang_ = drive.takeFault("hang");
            closeFault = drive.takeFault("close-fails");
            if (drive.isBD() && drive.blank() && !drive.formatted)
                formatFault = drive.takeFault("format-fails");
        }
        if (!lock.save(drive, error))
            return fail(":-( " + error);
    }
    if (!drive.hasDisc() || drive.hasFault("no-disc"))
        return fail(":-( no media mounted, exiting...");
    if (!drive.isDVDOrBD() || (drive.isBD() ? !drive.writesBD() : !(drive.canWrite("DVD-R") || drive.canWrite("DVD+R"))))
        return fail(":-( " + device_ + ": media is not recognized as recordable DVD: 9");
    unit_ = bytesPerSecond(drive);
    // A blank Blu-ray disc gets the least spare area first, unless told not to.
    bool preformat = drive.isBD() && drive.blank() && !drive.formatted && !spareNone_ && !merge_;

    // Taken before the pre-format below, so a blank BD-R that gets formatted in this run still
    // takes the path with a closed session.
    bool rw = overwritable(drive);
    uint32_t lastStart = 0, start = 0;
    if (merge_) {
        if (drive.hasFault("dvd-written"))
            return refuseMerge(":-( " + device_ + " doesn't look like isofs...");
        if (drive.blank()) {
            // Nothing to read at block 16 of an empty disc.
            return refuseMerge(":-( unable to pread64(2) primary volume descriptor: Input/output error");
        } else {
            // An overwritable disc keeps its current volume descriptors at block 16 of the disc,
            // so the previous session counts as starting at 0. Other discs have them in the last
            // session.
            lastStart = rw ? 0 : drive.lastSessionStart();
            start = drive.nextWritable();
        }
    } else if (!drive.blank() && !rw && drive.medium != "DVD-RW") {
        return fail(":-( " + device_ + ": " + drive.medium + " media already carries data and cannot be "
                    "overwritten; use -M to add a session");
    } else if (!drive.blank() || drive.hasFault("dvd-written")) {
        errf("WARNING: %s already carries isofs!\n", device_.c_str());
    }

    std::string imagePath = store_.imagePath(index);
    if (source_.empty()) {
        std::string line = "Executing '" + mkisofsProgram();
        if (merge_)
            line += " -C " + std::to_string(lastStart) + "," + std::to_string(start) + " -M /dev/fd/3";
        for (const std::string& a : mkisofsArgs_)
            line += " " + a;
        // The seek counts units of 32k, which are 16 blocks: a start of 4096 gives 256.
        line += " | builtin_dd of=" + device_ + " obs=32k seek=" + std::to_string(start / 16) + "'";
        errf("%s\n", line.c_str());
    } else {
        errf("About to execute 'builtin_dd if=%s of=%s obs=32k seek=%u'\n", source_.c_str(), device_.c_str(), start / 16);
    }
    if (dryRun_)
        return 0;
    if (preformat) {
        errf("%s: pre-formatting blank %s for %.1fGB...\n", device_.c_str(), drive.medium.c_str(),
             double(kBdMinSpareBlocks) * kBlockSize / 1e9);
        // This changes the local copy only, ahead of the data phase, which asks it for the
        // capacity. The stored state follows at the end of a successful run.
        drive.formatted = true;
        drive.formatBlocks = kBdMinSpareBlocks;
    }
    if (drive.isBD())
        errf("%s: \"Current Write Speed\" is %.1fx4390KBps.\n", device_.c_str(), double(speed_ > 0 ? speed_ : 2));
    else
        errf("%s: \"Current Write Speed\" is %.1fx1385KBps.\n", device_.c_str(), double(speed_ > 0 ? speed_ : 4) + 0.1);
    // Returning here leaves the stored disc blank and unformatted, as nothing has been saved since
    // the format.
    if (preformat && formatFault) {
        // The drive takes the format and refuses the first write.
        errf(":-[ WRITE@LBA=0h failed with SK=5h/LOGICAL BLOCK ADDRESS OUT OF RANGE]: No space left on device\n");
        errf(":-( write failed: No space left on device\n");
        return ENOSPC;
    }

    uint64_t written = 0;
    bool ok;
    int status = 0;
    // Filling the disc always ends with an error, even when it works. That is why the status is
    // kept apart from "ok": the run goes on to the lead-out and the state update, and returns 0x80
    // | EINVAL (150 on Linux) at the end.
    if (source_ == "/dev/zero") {
        ok = zeroDisc(drive, written, writeFault);
        if (ok) {
            // /dev/zero never ends: the write past the last block is refused.
            errf(":-[ WRITE@LBA=%Xh failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument\n", drive.capacity());
            errf(":-( write failed: Invalid argument\n");
            status = 0x80 | EINVAL;
        }
    } else {
        int imageFd = openImageForWrite(imagePath, error);
        if (imageFd < 0)
            return fail(":-( " + error);
        SparseWriter image(imageFd);
        if (source_.empty())
            ok = runMkisofs(drive, start, merge_, lastStart, image, written, writeFault);
        else
            ok = copySource(drive, start, image, written, writeFault);
        // finish() stands first so that it runs after a failed write too; its own failure is
        // reported only if no other error has been printed.
        if (!image.finish() && ok) {
            fail(":-( write failed: " + std::string(std::strerror(errno)));
            ok = false;
        }
        ::close(imageFd);
    }
    // The track list is still the old one here, so a broken write adds no session to the disc.
    if (!ok)
        return 1;

    errf("%s: flushing cache\n", device_.c_str());
    if (rw || source_ == "/dev/zero") {
        if (drive.medium == "DVD+RW")
            errf("%s: stopping de-icing\n", device_.c_str());
        errf("%s: writing lead-out\n", device_.c_str());
    } else {
        errf("%s: closing track\n", device_.c_str());
        errf("%s: closing session\n", device_.c_str());
    }
    // This fault is only a message: the session is recorded all the same and the exit status does
    // not change.
    if (closeFault) {
        for (int attempt = 0; attempt < 3; ++attempt)
            errf(":-[ CLOSE SESSION (but try to continue) failed with SK=2h/ASC=04h/ACQ=07h]: Resource temporarily "
                 "unavailable\n");
    }
    if (pace_ > 0)
        sleepSeconds(2.0 / pace_);

    // The state is read again because the lock was free during the write. Only the fields that
    // this run changes are set on the fresh copy.
    DriveLock lock(store_, index);
    Drive current;
    if (!lock.load(current, error))
        return fail(":-( " + error);
    // Rounded up, so a last partial block counts as a whole one: kBlockSize + 1 bytes take 2
    // blocks.
    uint32_t blocks = uint32_t((written + kBlockSize - 1) / kBlockSize);
    if (source_ == "/dev/zero") {
        current.tracks.clear();
    } else if (rw) {
        if (merge_ && start > 0) {
            // An overwritable disc holds one growing file system: the new
            // session's volume descriptors replace those at block 16.
            int fd = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
            std::vector<unsigned char> vd(kBlockSize);
            // With a session at 4096, block 4112 goes to 16, 4113 to 17 and so on, for at most 64
            // blocks and not beyond the session. The check comes after the copy so that the
            // terminator, type 255, is moved too.
            for (uint32_t b = 16; fd >= 0 && b < 16 + 64 && b < blocks; ++b) {
                if (::pread(fd, vd.data(), kBlockSize, off_t(start + b) * kBlockSize) != ssize_t(kBlockSize))
                    break;
                writeAt(fd, vd.data(), kBlockSize, uint64_t(b) * kBlockSize);
                if (vd[0] == 255 || std::memcmp(vd.data() + 1, "CD001", 5) != 0)
                    break;
            }
            if (fd >= 0)
                ::close(fd);
        }
        current.tracks.clear();
        // The single track spans everything from block 0 to the end of the new data, so its length
        // is start + blocks rather than blocks.
        current.tracks.push_back({1, 1, 0, start + blocks, false});
    } else {
        if (!merge_)
            current.tracks.clear();
        // Track numbers and sessions both continue from the last track; each run adds one session
        // holding one track.
        int number = current.tracks.empty() ? 1 : current.tracks.back().number + 1;
        current.tracks.push_back({number, current.sessionCount() + 1, start, blocks, false});
    }
    if (current.medium == "DVD+RW")
        current.formatted = true;
    // Carries the format made on the local copy over to the stored state, now that the write has
    // succeeded.
    if (preformat) {
        current.formatted = true;
        current.formatBlocks = drive.formatBlocks;
    }
    current.closed = false;
    current.trayOpen = false;
    // Taken before the save, so that the used-up run is stored with the new track. The damage
    // itself is done afterwards and leaves the exit status alone.
    bool spoil = current.takeFault("verify-mismatch");
    if (!lock.save(current, error))
        return fail(":-( " + error);
    if (spoil && !current.tracks.empty()) {
        std::string what;
        flipByte(store_, current, what, error);
    }
    if (!notray_)
        errf("%s: reloading tray\n", device_.c_str());
    return status;
}

// Runs the image builder as a child process and stores what it writes to its standard output, from
// block "start" on. Returns false after printing the reason; "written" then holds what was stored
// up to that point.
bool GrowisofsDummy::runMkisofs(Drive& drive, uint32_t start, bool appendSession, uint32_t lastStart, SparseWriter& image,
                                uint64_t& written, bool writeFault)
{
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the builder, which gets just the copy
    // on descriptor 1.
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail(":-( pipe: " + std::string(std::strerror(errno)));
        return false;
    }
    std::string program = mkisofsProgram();
    std::vector<std::string> args = {program};
    if (appendSession) {
        args.insert(args.end(), {"-C", std::to_string(lastStart) + "," + std::to_string(start), "-M", "/dev/fd/3"});
    }
    args.insert(args.end(), mkisofsArgs_.begin(), mkisofsArgs_.end());
    int previous = -1;
    // The builder reads the earlier session through descriptor 3 while the parent adds the new one
    // to the same image file.
    if (appendSession)
        previous = ::open(store_.imagePath(drive.index).c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        fail(":-( fork: " + std::string(std::strerror(errno)));
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        if (previous >= 0)
            dup2(previous, 3);  // dup2 clears close-on-exec on the copy
        std::vector<char*> cargs;
        for (std::string& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        std::fprintf(stderr, ":-( unable to execute %s: %s\n", program.c_str(), std::strerror(errno));
        // _exit skips the parent's exit handlers and buffered output, which the child has
        // inherited. The parent sees the 127 as a failed builder.
        _exit(127);
    }
    ::close(out[1]);
    if (previous >= 0)
        ::close(previous);
    Throttle throttle(pace_, unit_);
    std::vector<char> buf(kChunk);
    // The room left from the start of this session, not the size of the whole disc.
    uint64_t capacity = uint64_t(drive.capacity() - start) * kBlockSize;
    bool ok = true;
    // The loop ends at end of file, which can only arrive because the parent has closed its own
    // write end of the pipe.
    for (;;) {
        ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Both faults wait until something has been stored, so they strike in the middle of a
        // write, not at its start.
        if (hang_ && written > 0)
            hangForever();
        if (writeFault && written > 0) {
            writeError(start + uint32_t(written / kBlockSize));
            ok = false;
            break;
        }
        // Only the first chunk of a session at block 0 is looked at, since the volume descriptor
        // lies near the start of the image.
        if (written == 0 && start == 0)
            splitLayers(drive, volumeBlocks(buf.data(), size_t(n)));
        // Checked before storing, so nothing lands beyond the end of the medium. The address
        // reported is the first block past the end, not the start of this chunk.
        if (written + uint64_t(n) > capacity) {
            errf(":-[ WRITE@LBA=%Xh failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument\n", drive.capacity());
            errf(":-( write failed: Invalid argument\n");
            ok = false;
            break;
        }
        if (!image.write(buf.data(), size_t(n), uint64_t(start) * kBlockSize + written)) {
            fail(":-( write failed: " + std::string(std::strerror(errno)));
            ok = false;
            break;
        }
        written += uint64_t(n);
        throttle.advance(uint64_t(n));
    }
    ::close(out[0]);
    // After an early stop the builder may still be producing data; it is ended here and then
    // collected below, so no zombie process remains.
    if (!ok)
        kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested only while "ok" holds, so the builder ended by the SIGTERM above causes no second
    // message. Death by a signal is shown as 128 plus its number, such as 139 for signal 11.
    if (ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        fail(":-( " + program + " has failed: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        return false;
    }
    // An image that arrived in a single read never met the fault inside the loop, so it fires
    // here.
    if (ok && writeFault && written > 0) {
        writeError(start + uint32_t(written / kBlockSize));
        return false;
    }
    return ok;
}

// Stores an existing image file from block "start" on. Unlike the builder's output its size is
// known beforehand, so one that does not fit is refused before the first byte is stored.
bool GrowisofsDummy::copySource(Drive& drive, uint32_t start, SparseWriter& image, uint64_t& written, bool writeFault)
{
    int in = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        fail(":-( unable to open64(\"" + source_ + "\",O_RDONLY): " + std::strerror(errno));
        if (in >= 0)
            ::close(in);
        return false;
    }
    uint64_t total = uint64_t(st.st_size);
    if (total > uint64_t(drive.capacity() - start) * kBlockSize) {
        fail(":-( " + device_ + ": " + std::to_string(drive.capacity() - start) + " blocks are free, "
             + std::to_string((total + kBlockSize - 1) / kBlockSize) + " to be written!");
        ::close(in);
        return false;
    }
    if (start == 0)
        splitLayers(drive, uint32_t((total + kBlockSize - 1) / kBlockSize));
    Throttle throttle(pace_, unit_);
    std::vector<char> buf(kChunk);
    double began = monotonicSeconds();
    // Reports come about every hundredth: for 700 MiB the step is 7 MiB, so they follow at 1, 8
    // and 15 MiB when reads are full. The minimum of 1 matters for sources under 100 bytes.
    uint64_t step = std::max<uint64_t>(total / 100, 1), nextReport = 0;
    bool ok = true;
    while (written < total) {
        ssize_t n = ::read(in, buf.data(), size_t(std::min<uint64_t>(buf.size(), total - written)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (hang_ && written > 0)
            hangForever();
        if (writeFault && written > 0) {
            writeError(start + uint32_t(written / kBlockSize));
            ok = false;
            break;
        }
        if (!image.write(buf.data(), size_t(n), uint64_t(start) * kBlockSize + written)) {
            fail(":-( write failed: " + std::string(std::strerror(errno)));
            ok = false;
            break;
        }
        written += uint64_t(n);
        throttle.advance(uint64_t(n));
        if (written >= nextReport) {
            progress(written, total, began);
            nextReport = written + step;
        }
    }
    ::close(in);
    // Reached with the fault unused when the source fitted into one read; the error is then given
    // for the first block of the session.
    if (ok && writeFault) {
        writeError(start);
        return false;
    }
    return ok;
}

// A DVD+R DL whose data set outgrows the first layer: the layer break is
// set at the middle of the data, on an ECC block.
void GrowisofsDummy::splitLayers(const Drive& drive, uint32_t blocks)
{
    // Prints a message only; no layer break is stored. For 3000010 blocks the half is 1500005,
    // which is rounded up to 1500016, the next multiple of 16.
    if (drive.medium != "DVD+R-DL" || blocks <= kDvdPlusDlLayer0)
        return;
    errf("%s: splitting layers at %u blocks\n", device_.c_str(), (blocks / 2 + 15) / 16 * 16);
}

// Fills the whole disc with zeros without storing any: the loop only counts and paces bytes. It
// returns true once the disc is full, and the caller prints the refused write that follows.
bool GrowisofsDummy::zeroDisc(Drive& drive, uint64_t& written, bool writeFault)
{
    // The image becomes empty: unwritten blocks read as zeros.
    eraseDiscFiles(store_, drive.index);
    uint64_t total = uint64_t(drive.capacity()) * kBlockSize;
    Throttle throttle(pace_, unit_);
    double began = monotonicSeconds();
    // The last reading comes before the end, as growisofs reports every
    // few megabytes.
    uint64_t step = total / 200;
    for (written = 0; written < total;) {
        uint64_t n = std::min(step, total - written);
        if (hang_ && written > 0)
            hangForever();
        // Fires past the middle of the disc, after 101 steps of a two-hundredth each.
        if (writeFault && written > total / 2) {
            writeError(uint32_t(written / kBlockSize));
            return false;
        }
        written += n;
        throttle.advance(n);
        // After step 199 a whole step is still left, so the last reading is about 99.5 percent;
        // the steps after it stay silent.
        if (total - written >= step)
            progress(written, total, began);
    }
    return true;
}

} // namespace pyrelle::sim
