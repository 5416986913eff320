// The recorder and image runs of the burn commands: mkisofs, cdrecord
// writing, blanking and copying, and the verify tool.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Exception.h"
#include "base/Version.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/RecorderRuns.h"
#include "protocol/Server.h"
#include "queues/WriterStatus.h"
#include "recording/Cdrecord.h"
#include "recording/MkisofsArgs.h"
#include "recording/MkisofsOutput.h"
#include "recording/PyrecheckOutput.h"
#include "recording/RecorderScheduling.h"
#include "store/Session.h"
#include "tools/Process.h"

namespace pyrelle {

// True while the item still has its built-in value.
static bool hasDefaultValue(const char* name) {
    const ConfigItem* item = config.getItem(config.itemIndex(name));
    return item->sameValue(item->activeValue, item->defaultValue);
}

// Writing, copying and blanking may take long between lines, but a recorder
// silent for longer than this has hung on the drive.
static void limitWriteIdle(Process& p, const char* tool) {
    p.setIdleLimit(config.getActiveInt("recorderIdleSeconds"), tool);
}

static int32_t writeSpeed(const BurnOptions& options) {
    return options.speed > 0 ? options.speed : config.getDefaultSpeed();
}

bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void logRunTo(Server& c, Process& p) {
    String* name = c.runLogName();
    p.logOutputTo(name->cstr());
    delete name;
}

String firstTrackPath(Server& c) {
    if (c.session == nullptr) throw new Exception("no open session");
    const File* track = c.session->firstTrack();
    if (track == nullptr) throw new Exception("empty session");
    return String(track->getPath());
}

static bool holdsLargeFile(Server& c) {
    return MkisofsArgs::holdsLargeFile(firstTrackPath(c).cstr()) ||
           MkisofsArgs::holdsLargeFile(config.getDefaultFilesDir().cstr());
}

String imageBuilderPath(Server& c) {
    return String(config.getToolPath(holdsLargeFile(c) ? "xorrisofs" : "mkisofs").cstr());
}

// In simulation the earlier sessions of a CD are in the virtual disc's
// image file, which mkisofs reads as it reads a drive; the kit's cdrecord
// names it. Empty when it cannot.
static String simulatedDisc(int writer) {
    Cdrecord cdrecord(writer, nullptr);
    cdrecord.addArg("-sim-image");
    cdrecord.start(nullptr, false);
    String path("");
    const char* line = cdrecord.readLine(0);
    if (line != nullptr) path = line;
    while (cdrecord.readLine(0) != nullptr) {
    }
    if (cdrecord.getResult() != 0) return String("");
    return path;
}

void Server::startMkisofs(Process& mkisofs, bool straightToDisc) {
    if ((disc.lastSessionStart < 0 || disc.nextWritable < 0) && disc.isBlank != 1 &&
        disc.mediumType.startsWith("CD-R")) {
        msinfo();
    }
    ImageRequest r;
    r.mkisofsArgs = config.getMkisofsArgs();
    r.bootImage = options.bootImage;
    r.hfs = options.hfs;
    r.joliet = options.joliet;
    r.rockRidge = options.rockRidge;
    r.blankTOC = options.blankTOC;
    r.hideContents = options.hideContents;
    r.volumeID = options.volumeID;
    String product("Pyrelle Pro ");
    product.append(kVersion);
    String* preparer = preparerText(product.cstr());
    r.preparer = *preparer;
    delete preparer;
    r.account = user;
    r.organization = config.getOrganization();
    r.imageOnTheFly = straightToDisc || !imageToFile();
    r.imageFile = deviceTable.getDevice(writerIndex).imageFile;
    r.devArg = deviceTable.getDevice(writerIndex).devArg;
    if (config.getActiveBoolean("simulation") && disc.nextWritable > 0 && disc.mediumType.startsWith("CD-R"))
        r.previousSession = simulatedDisc(writerIndex);
    r.mediumType = disc.mediumType;
    r.lastSessionStart = disc.lastSessionStart;
    r.nextWritable = disc.nextWritable;
    r.defaultFilesDir = config.getDefaultFilesDir();
    r.dataDirectory = firstTrackPath(*this);
    r.largeFiles = holdsLargeFile(*this);
    r.now = time(nullptr);

    logRunTo(*this, mkisofs);
    MkisofsArgs::append(mkisofs, r);
    mkisofs.logCommandLine();
    mkisofs.start(r.dataDirectory.cstr(), MkisofsArgs::separateStderr(r));
}

bool Server::imageToFile() const { return !config.getImageOnTheFly() || options.copies > 1; }

void Server::imageForCopy(int copy) {
    if (copy > 1) {
        // Where this disc takes the session; the first copy's image fits it
        // only at the same place.
        if ((disc.lastSessionStart < 0 || disc.nextWritable < 0) && disc.isBlank != 1 &&
            disc.mediumType.startsWith("CD-R")) {
            msinfo();
        }
        if (disc.lastSessionStart == imageSessionStart && disc.nextWritable == imageNextWritable) {
            toClient("HINT", "%s", "image ready");
            return;
        }
    }
    toClient("HINT", "%s", "making image");
    run_mkisofs();
    toClient("HINT", "%s", "image ready");
    imageSessionStart = disc.lastSessionStart;
    imageNextWritable = disc.nextWritable;
}

void Server::run_mkisofs() {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.percent = 0;
    entry.state = WriterStatusEntry::CREATING_IMAGE;
    String track = firstTrackPath(*this);
    log.log(2, scratch.append("Server::run_mkisofs ")->append(track));

    // The server's own, checked copy is the one that runs.
    Process mkisofs(imageBuilderPath(*this).cstr());
    if (!imageToFile()) mkisofs.addArg("-print-size");
    startMkisofs(mkisofs);
    MkisofsOutput output;
    try {
        const char* line;
        while ((line = mkisofs.readLine(120)) != nullptr) {
            toClient("MKISOFS", "%s", line);
            switch (output.feed(line)) {
                case MkisofsOutput::EXTENTS_WRITTEN:
                    disc.imageKBytes = output.kbytes;
                    log.log(3, scratch.append("mkisofs extentsWritten = ")->append(output.kbytes / 1024)
                                   ->append(" MB"));
                    toClient("HINT", "KByte %ld", (long)output.kbytes);
                    break;
                case MkisofsOutput::KBYTES:
                    toClient("HINT", "KByte %ld", (long)output.kbytes);
                    break;
                case MkisofsOutput::PERCENT:
                    toClient("HINT", "%s %f", "percentDone", output.percent);
                    entry.percent = (int32_t)output.percent;
                    break;
                default:
                    break;
            }
            if (output.sizeKnown) disc.imageBlocks = output.imageBlocks;
        }
    } catch (Exception* e) {
        delete e;
        mkisofs.terminate();
        throw new Exception("mkisofs timeout");
    }
    if (mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
}

void Server::run_cdrecord() {
    try {
        run_cdrecord2();
    } catch (Exception* e) {
        if (e->message.equals("restartWithoutMulti")) {
            delete e;
            options.closeCD = true;
            run_cdrecord2();
            return;
        }
        if (e->message.equals("perhaps a DVD+RW")) {
            delete e;
            throw new Exception("Invalid medium!");
        }
        throw;
    }
}

// One line of a recorder that writes: passed on, and turned into the
// capacity hint, the progress and the drive's state.
static void recorderLine(Server& c, Cdrecord& cdrecord, const char* line) {
    WriterStatusEntry& entry = writerStatus[c.writerIndex];
    c.toClient("CDRECORD", "%s", line);
    switch (cdrecord.parser().getLineKind()) {
        case CdrecordParser::CAPACITY: {
            int32_t total, current, usable;
            CdrecordParser::capacityKBytes(c.disc, total, current, usable);
            c.toClient("HINT", "capacity %d %d %d", total, current, usable);
            break;
        }
        case CdrecordParser::PROGRESS: {
            int32_t done, total;
            cdrecord.getProgress(done, total);
            c.toClient("HINT", "Track 01: %d of %d", done, total);
            entry.percent = total == 0 ? 100 : (int32_t)((int64_t)done * 100 / total);
            entry.fifo = cdrecord.parser().getFifo();
            break;
        }
        default:
            if (strncmp(line, "Fixating...", 11) == 0) {
                entry.fifo = 100;
                entry.percent = 0;
                entry.state = WriterStatusEntry::FIXATING;
                c.toClient("HINT", "%s", "fixating");
            }
            break;
    }
}

// The end of a write or copy run: a zero result counts only with the lines
// of a finished write.
static void writeResult(Server& c, Cdrecord& cdrecord) {
    String* failure = cdrecord.parser().writeFailure(cdrecord.getResult());
    if (failure != nullptr) throw new Exception(failure);
    if (c.disc.singleSession == 1) c.toClient("HINT", "%s", "CD was closed");
}

// The recorder options that every write and copy shares, from the
// configured extra words to "-v".
static void addWriteOptions(Cdrecord& cdrecord, const BurnOptions& options, bool withOverburn) {
    cdrecord.addArgs(config.getCdrecordArgs().cstr());
    if (withOverburn && options.overburn) {
        cdrecord.addArgs(config.getActiveValue("overburnSupportArgs").cstr());
        cdrecord.parser().setOverburn(true);
    }
    if (config.getActiveBoolean("burnProof")) cdrecord.addArg("driveropts=burnproof");
    if (options.laserOff || !config.getLaser()) cdrecord.addArg("-dummy");
    if (!hasDefaultValue("gracetime")) cdrecord.addArg("gracetime=%d", config.getActiveInt("gracetime"));
    if (!options.closeCD) cdrecord.addArg("-multi");
    cdrecord.addArg("speed=%d", writeSpeed(options));
    cdrecord.addArg("-v");
}

void Server::run_cdrecord2() {
    writeStartTime = time(nullptr);
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    log.log(4, "Server::run_cdrecord2");

    Cdrecord cdrecord(writerIndex, &disc);
    limitWriteIdle(cdrecord, "cdrecord");
    // A run without -multi has nothing to restart without.
    cdrecord.parser().setRestartAllowed(!options.closeCD);
    addWriteOptions(cdrecord, options, true);
    String first = firstTrackPath(*this);
    bool data = isDirectory(first.cstr());
    bool onTheFly = data && !imageToFile();
    if (data) {
        if (onTheFly) {
            cdrecord.addArg("tsize=%ds", disc.imageBlocks);
            cdrecord.addArg("-waiti");
            if (512 - disc.imageBlocks > 0) cdrecord.addArg("padsize=%ds", 512 - disc.imageBlocks);
        }
        cdrecord.addArg("-data");
        if (onTheFly) {
            cdrecord.addArg("-");
        } else {
            cdrecord.addArg("%s", deviceTable.getDevice(writerIndex).imageFile.cstr());
        }
    } else {
        if (first.indexOf(".wav") >= 0) {
            cdrecord.addArg("-pad");
            if (options.dao) cdrecord.addArg("-dao");
        } else {
            cdrecord.addArg("-data");
        }
        for (const File* t = session->firstTrack(); t != nullptr; t = session->nextTrack()) {
            cdrecord.addArg("%s", t->getPath().cstr());
        }
    }

    // On the fly, mkisofs writes the image straight into cdrecord's input.
    Process mkisofs(onTheFly ? imageBuilderPath(*this).cstr() : config.getToolPath("mkisofs").cstr());
    if (onTheFly) {
        startMkisofs(mkisofs);
        RecorderScheduling::raise(mkisofs.getPid());
        int input = fcntl(mkisofs.getOutFd(), F_DUPFD_CLOEXEC, 0);
        if (input < 0) throw new Exception("dup failed");
        cdrecord.setStdin(input);
    }

    cdrecord.logCommandLine();
    logRunTo(*this, cdrecord);
    cdrecord.start(nullptr, false);

    int mkisofsErr = onTheFly ? mkisofs.getErrFd() : -1;
    bool more = true;
    while (more) {
        struct pollfd fds[2];
        fds[0] = {cdrecord.getOutFd(), POLLIN, 0};
        fds[1] = {mkisofsErr, POLLIN, 0};
        int n = poll(fds, mkisofsErr >= 0 ? 2 : 1, cdrecord.idleMillisLeft());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw new Exception("poll failed");
        }
        if (n == 0) {
            if (cdrecord.idleMillisLeft() == 0) cdrecord.stopIdle();
            continue;
        }
        if (mkisofsErr >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            int count = 1;
            for (;;) {
                const char* line = mkisofs.readLine(0);
                if (line == nullptr) {
                    mkisofsErr = -1;  // its messages have ended
                    break;
                }
                log.trace("imageOTF", "mkisofs %d", count++);
                if (!mkisofs.hasLine()) break;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int count = 1;
            for (;;) {
                log.trace("imageOTF", "cdrecord %d", count++);
                const char* line = cdrecord.readLine(0);
                if (line == nullptr) {
                    more = false;
                    break;
                }
                recorderLine(*this, cdrecord, line);
                if (!cdrecord.hasLine()) break;
            }
        }
    }
    writeResult(*this, cdrecord);
}

void Server::run_cdrecordBlank(const char* mode) {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::BLANKING;
    log.log(4, "Server::run_cdrecordBlank");

    Cdrecord cdrecord(writerIndex, &disc);
    // cdrecord says nothing while the drive blanks: the limit counts from
    // the time the blank is expected to take.
    cdrecord.setIdleLimit(config.getActiveInt("recorderIdleSeconds") +
                              CdrecordParser::blankSeconds(mode, disc.speed, disc.blocksTotal),
                          "cdrecord");
    cdrecord.addArg("blank=%s", mode);
    if (!hasDefaultValue("gracetime")) cdrecord.addArg("gracetime=%d", config.getActiveInt("gracetime"));
    cdrecord.addArg("speed=%d", writeSpeed(options));
    cdrecord.addArg("-v");
    cdrecord.logCommandLine();
    logRunTo(*this, cdrecord);
    cdrecord.start(nullptr, false);
    time_t t0 = time(nullptr);
    for (;;) {
        const char* line;
        try {
            line = cdrecord.readLine(1);
        } catch (Exception* e) {
            if (!e->message.equals("timeout")) throw;
            delete e;
            int32_t expected = CdrecordParser::blankSeconds(mode, disc.speed, disc.blocksTotal);
            double percent = (double)(time(nullptr) - t0) * 100.0 / expected;
            if (percent > 99) percent = 99;
            toClient("HINT", "%s %f", "percentDone", percent);
            entry.percent = (int32_t)percent;
            continue;
        }
        if (line == nullptr) break;
        toClient("CDRECORD", "%s", line);
    }
    String* failure = cdrecord.parser().blankFailure(cdrecord.getResult());
    if (failure != nullptr) throw new Exception(failure);
    toClient("HINT", "%s %f", "percentDone", 100.0);
    entry.percent = 100;
    disc.isBlank = 1;
}

void Server::run_cdrecordCopy() {
    writeStartTime = time(nullptr);
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    log.log(4, "Server::run_cdrecordCopy");

    Cdrecord cdrecord(writerIndex, &disc);
    limitWriteIdle(cdrecord, "cdrecord");
    addWriteOptions(cdrecord, options, false);
    cdrecord.addArg("-isosize");
    cdrecord.addArg("%s", deviceTable.getDevice(readerIndex).rawDevice.cstr());
    cdrecord.logCommandLine();
    logRunTo(*this, cdrecord);
    cdrecord.start(nullptr, false);
    const char* line;
    while ((line = cdrecord.readLine(0)) != nullptr) recorderLine(*this, cdrecord, line);
    writeResult(*this, cdrecord);
}

void Server::verify() {
    log.log(3, "Server::verify()");
    if (options.laserOff || !config.getLaser()) return;
    String source("");
    bool dataSession = false;
    if (session != nullptr) {
        const File* track = session->firstTrack();
        if (track == nullptr) return;
        source = track->getPath();
        dataSession = isDirectory(source.cstr());
        if (!dataSession && source.indexOf(".iso") < 0) return;
    } else {
        source = deviceTable.getDevice(readerIndex).rawDevice;
    }
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.percent = 0;
    entry.state = WriterStatusEntry::VERIFYING;
    toClient("HINT", "%s", "verifying");

    // The drive reads the new contents only after the disc was reloaded.
    if (reloadBeforeVerify) {
        ejectWriter();
        loadWriter();
    } else {
        reloadBeforeVerify = true;
    }

    Process verifier(config.getToolPath("verify").cstr());
    const DeviceEntry& writer = deviceTable.getDevice(writerIndex);
    String speedItem(writer.modelKey);
    speedItem.append(".CD");
    if (config.findItem(speedItem.cstr()) >= 0) {
        int32_t maxSpeed = config.getActiveInt(speedItem.cstr());
        if (maxSpeed > 0) verifier.addArg("maxSpeed=%d", maxSpeed);
    }
    verifier.addArg("%s", source.cstr());
    verifier.addArg("%s", writer.rawDevice.cstr());
    verifier.logCommandLine();
    logRunTo(*this, verifier);
    verifier.start(nullptr, false);

    PyrecheckOutput output(disc);
    const char* line;
    while ((line = verifier.readLine(0)) != nullptr) {
        if (*line != '\0') toClient("Pyrecheck", "%s", line);
        switch (output.feed(line)) {
            case PyrecheckOutput::PROGRESS:
                toClient("HINT", "%s %d", "percentDone", output.percent);
                entry.percent = output.percent;
                break;
            case PyrecheckOutput::ERROR:
                if (config.getLogLevel() <= 4) log.log(2, line);
                break;
            default:
                break;
        }
    }
    if (output.errors > 0 && dataSession) throw new Exception("%d verify errors", output.errors);
    if (verifier.getResult() != 0) throw new Exception(scratch.append(output.lastLine));
}

}  // namespace pyrelle
