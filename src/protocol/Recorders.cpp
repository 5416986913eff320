// The recorder and image runs of the burn commands: mkisofs, cdrecord
// writing, blanking and copying, and the verify tool.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Sha256.h"
#include "base/Version.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/ImageSizeProbe.h"
#include "protocol/RecorderRuns.h"
#include "protocol/Server.h"
#include "queues/WriterStatus.h"
#include "audio/AudioHeaders.h"
#include "audio/Loudness.h"
#include "recording/CdTextFiles.h"
#include "recording/Cdrecord.h"
#include "recording/MkisofsArgs.h"
#include "recording/MkisofsOutput.h"
#include "recording/PyrecheckOutput.h"
#include "recording/Receipt.h"
#include "recording/RecorderScheduling.h"
#include "store/Session.h"
#include "tools/Process.h"

namespace pyrelle {

namespace {
const int IMAGE_PIPE_BYTES = 1 << 20;
}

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

// A walk of the whole tree: asked by every image run of a burn, made once.
static bool holdsLargeFile(Server& c) {
    if (c.largeFilesSeen < 0) {
        c.largeFilesSeen = MkisofsArgs::holdsLargeFile(firstTrackPath(c).cstr()) ||
                           MkisofsArgs::holdsLargeFile(config.getDefaultFilesDir().cstr());
    }
    return c.largeFilesSeen != 0;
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

// Where the session's image goes on the disc: a later session of a CD at the
// next writable block, as the image builder was told.
static int32_t sessionStartBlock(const DiscInfo& disc) {
    return disc.nextWritable > 0 && disc.mediumType.startsWith("CD-R") ? disc.nextWritable : 0;
}

// The image's length and SHA-256 from the summing helper's line, once its
// input has ended; the receipt has no image sum when it has none.
static void readImageSum(Process& summer, Receipt& receipt) {
    const char* line;
    try {
        while ((line = summer.readLine(60)) != nullptr) {
            if (!receipt.setImageFromLine(line)) log.log(1, scratch.append("Pyresum: ")->append(line));
        }
    } catch (Exception* e) {
        delete e;
        summer.terminate();
    }
    if (summer.getResult() != 0) receipt.hasImage = false;
}

ImageRequest Server::imageRequest(bool straightToDisc) {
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
    return r;
}

void Server::startMkisofs(Process& mkisofs, bool straightToDisc) {
    if ((disc.lastSessionStart < 0 || disc.nextWritable < 0) && disc.isBlank != 1 &&
        disc.mediumType.startsWith("CD-R")) {
        msinfo();
    }
    ImageRequest r = imageRequest(straightToDisc);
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
    if (receipt != nullptr && imageToFile()) {
        std::string digest;
        uint64_t length = 0;
        receipt->hasImage = Sha256::ofFile(deviceTable.getDevice(writerIndex).imageFile.cstr(), digest, length);
        receipt->imageBytes = length;
        receipt->imageSha256 = digest;
        receipt->startBlock = sessionStartBlock(disc);
    }
    toClient("HINT", "%s", "image ready");
    imageSessionStart = disc.lastSessionStart;
    imageNextWritable = disc.nextWritable;
}

void Server::startSizeProbe() {
    delete sizeProbe;
    sizeProbe = nullptr;
    if (imageToFile() || writerIndex < 0) return;
    // The image of a blank CD, which is what most burns find in the drive;
    // run_mkisofs walks again when the disc asks for another one.
    ImageRequest r = imageRequest(false);
    r.mediumType = "CD-R";
    r.lastSessionStart = -1;
    r.nextWritable = -1;
    String* name = runLogName();
    try {
        sizeProbe = new ImageSizeProbe(config.getToolPath("mkisofs").cstr(), r, name->cstr());
    } catch (Exception* e) {
        log.log(2, scratch.append("size probe: ")->append(e->message));
        delete e;
    }
    delete name;
}

void Server::endSizeProbe() {
    sizeProbeWanted = false;
    largeFilesSeen = -1;
    delete sizeProbe;
    sizeProbe = nullptr;
}

// The image builder of a write on the fly: started, its output pipe 1 MiB
// instead of 64 KiB, so that the recorder drains it in large pieces and the
// builder rarely waits (refused beyond the system's pipe-max-size, which
// then keeps the default), and raised with the recorder.
static void startImageRun(Server& c, Process& mkisofs) {
    c.startMkisofs(mkisofs);
    fcntl(mkisofs.getOutFd(), F_SETPIPE_SZ, IMAGE_PIPE_BYTES);
    RecorderScheduling::raise(mkisofs.getPid());
}

void Server::startEarlyImage() {
    earlyImage.reset(new Process(imageBuilderPath(*this).cstr()));
    try {
        startImageRun(*this, *earlyImage);
    } catch (Exception* e) {
        // The write starts its own, as it would without this one.
        log.log(2, scratch.append("image builder not started beforehand: ")->append(e->message));
        delete e;
        earlyImage.reset();
    }
}

void Server::run_mkisofs() {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.percent = 0;
    entry.state = WriterStatusEntry::CREATING_IMAGE;
    String track = firstTrackPath(*this);
    log.log(2, scratch.append("Server::run_mkisofs ")->append(track));

    MkisofsOutput output;
    if (sizeProbe != nullptr && !imageToFile()) {
        if ((disc.lastSessionStart < 0 || disc.nextWritable < 0) && disc.isBlank != 1 &&
            disc.mediumType.startsWith("CD-R")) {
            msinfo();
        }
        if (sizeProbe->matches(imageRequest(false))) {
            // The walk of this very image: its output and its end are this
            // one's. The image's own run starts now, so that its walk goes
            // on beside the rest of this one; its bytes wait in the pipe for
            // the recorder, which needs the size first.
            startEarlyImage();
            std::vector<std::string> lines;
            ImageSizeProbe::Outcome outcome = sizeProbe->wait(lines);
            for (const std::string& line : lines) mkisofsLine(line.c_str(), output);
            if (outcome != ImageSizeProbe::SUCCEEDED) earlyImage.reset();
            if (outcome == ImageSizeProbe::TIMED_OUT) throw new Exception("mkisofs timeout");
            if (outcome == ImageSizeProbe::FAILED) throw new Exception("can't make CD-image");
            return;
        }
        log.log(2, "the size walk made beforehand does not fit this disc: walked again");
    }
    // The server's own, checked copy is the one that runs.
    Process mkisofs(imageBuilderPath(*this).cstr());
    if (!imageToFile()) mkisofs.addArg("-print-size");
    startMkisofs(mkisofs);
    try {
        const char* line;
        while ((line = mkisofs.readLine(120)) != nullptr) mkisofsLine(line, output);
    } catch (Exception* e) {
        delete e;
        mkisofs.terminate();
        throw new Exception("mkisofs timeout");
    }
    if (mkisofs.getResult() != 0) throw new Exception("can't make CD-image");
}

// One line of a walk or a write of mkisofs: passed on, and turned into the
// size and progress hints and the disc's image size.
void Server::mkisofsLine(const char* line, MkisofsOutput& output) {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    toClient("MKISOFS", "%s", line);
    switch (output.feed(line)) {
        case MkisofsOutput::EXTENTS_WRITTEN:
            disc.imageKBytes = output.kbytes;
            log.log(3, scratch.append("mkisofs extentsWritten = ")->append(output.kbytes / 1024)->append(" MB"));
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

// Sectors of samples of an audio track (the last one padded), from its WAV
// header; 0 when it cannot be read.
static int64_t audioBytes(const char* path) {
    try {
        WAVHeader header;
        readWAVHeader(path, header);
        return header.dataSize;
    } catch (Exception* e) {
        delete e;
        return 0;
    }
}

// Files a burn makes for itself and removes when it ends.
struct BurnTemporaries {
    std::vector<std::string> paths;
    ~BurnTemporaries() {
        for (const std::string& p : paths) unlink(p.c_str());
    }
};

// With normalise: a copy of each track at the gain that brings all to one
// loudness without clipping (see Loudness). paths are replaced by the
// copies; false when a track could not be measured or copied (the burn
// then writes the tracks as they are).
static bool levelTracks(Server& c, std::vector<String>& paths, BurnTemporaries& temporaries) {
    Session& session = *c.session;
    std::vector<double> loudness, peaks;
    bool replayGain = true;
    for (size_t i = 0; i < paths.size(); i++) {
        const AudioTags* tags = session.trackTags((int32_t)i + 1);
        if (tags == nullptr || !tags->hasTrackGain) replayGain = false;
    }
    for (size_t i = 0; i < paths.size(); i++) {
        double peak, rms;
        if (!Loudness::measure(paths[i].cstr(), peak, rms)) return false;
        peaks.push_back(peak);
        loudness.push_back(replayGain && !std::isinf(rms) ? -session.trackTags((int32_t)i + 1)->trackGain : rms);
    }
    std::vector<double> gains = Loudness::gains(loudness, peaks);
    std::vector<String> levelled;
    for (size_t i = 0; i < paths.size(); i++) {
        std::string out(paths[i].cstr());
        out.replace(out.size() - 4, 4, "-level.wav");
        temporaries.paths.push_back(out);
        temporaries.paths.push_back(CdTextFiles::infPath(out));
        log.log(3, scratch.append("level ")->append(paths[i])->append(replayGain ? " (ReplayGain) " : " (measured) ")
                       ->append((int32_t)lround(gains[i] * 100))->append("/100 dB"));
        if (!Loudness::apply(paths[i].cstr(), out.c_str(), gains[i])) return false;
        levelled.push_back(String(out.c_str()));
    }
    paths.swap(levelled);
    return true;
}

// The audio tracks: in track-at-once mode with the drive's two seconds
// before each track, unless the client asked for disc-at-once, other pauses
// or the tracks have CD-TEXT; then disc-at-once with each pause given
// (pregap=, in sectors) and the CD-TEXT in .inf files beside the tracks.
static void addAudioTracks(Server& c, Cdrecord& cdrecord, BurnTemporaries& temporaries) {
    Session& session = *c.session;
    String title, performer;
    std::vector<String> paths;
    std::vector<int32_t> gaps;
    std::vector<int64_t> bytes, starts;
    bool plainGaps = true;
    int64_t start = 0;
    for (const File* t = session.firstTrack(); t != nullptr; t = session.nextTrack()) {
        int32_t number = session.getCurrentTrackNumber();
        int32_t gap = number == 1 ? 0 : session.trackGap(number) >= 0 ? session.trackGap(number) : c.options.gap;
        if (number > 1 && gap < 0) gap = 150;
        if (number > 1 && gap != 150) plainGaps = false;
        start += gap;
        bytes.push_back(audioBytes(t->getPath().cstr()));
        starts.push_back(start);
        start += (bytes.back() + 2351) / 2352;
        paths.push_back(t->getPath());
        gaps.push_back(gap);
    }
    if (c.options.normalise) {
        c.toClient("HINT", "%s", "levelling the tracks");
        std::vector<String> levelled(paths);
        if (levelTracks(c, levelled, temporaries)) {
            paths.swap(levelled);
        } else {
            c.toClient("HINT", "%s", "the tracks are written at their own levels");
        }
    }
    // The .inf file goes beside the file the recorder is given.
    CdTextFiles text;
    session.trackText(0, title, performer);
    text.setAlbum(title.cstr(), performer.cstr());
    for (size_t i = 0; i < paths.size(); i++) {
        session.trackText((int32_t)i + 1, title, performer);
        text.addTrack(paths[i].cstr(), title.cstr(), performer.cstr(), bytes[i], starts[i]);
    }
    bool withText = text.hasText();
    bool dao = c.options.dao || withText || !plainGaps;
    cdrecord.addArg("-pad");
    if (dao) cdrecord.addArg("-dao");
    if (withText) {
        if (text.write()) {
            cdrecord.addArg("-text");
            cdrecord.addArg("-useinfo");
        } else {
            c.toClient("HINT", "%s", "the disc is written without CD-TEXT");
        }
    }
    for (size_t i = 0; i < paths.size(); i++) {
        if (dao && i > 0) cdrecord.addArg("pregap=%d", gaps[i]);
        cdrecord.addArg("%s", paths[i].cstr());
    }
}

void Server::run_cdrecord2() {
    writeStartTime = time(nullptr);
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    log.log(4, "Server::run_cdrecord2");

    BurnTemporaries temporaries;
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
    } else if (first.indexOf(".wav") >= 0) {
        addAudioTracks(*this, cdrecord, temporaries);
    } else {
        cdrecord.addArg("-data");
        for (const File* t = session->firstTrack(); t != nullptr; t = session->nextTrack()) {
            cdrecord.addArg("%s", t->getPath().cstr());
        }
    }

    // On the fly, mkisofs writes the image straight into cdrecord's input,
    // through the helper that sums it for the receipt when there is one; it
    // may have been started while the size was walked.
    std::unique_ptr<Process> image(std::move(earlyImage));
    Process summer(config.getToolPath("imageSum").cstr());
    bool summing = onTheFly && receipt != nullptr && access(summer.getProgram(), X_OK) == 0;
    if (onTheFly && receipt != nullptr) {
        receipt->hasImage = false;
        if (!summing) log.log(1, scratch.append("no image sum for the receipt: cannot run ")->append(summer.getProgram()));
    }
    if (onTheFly) {
        if (image == nullptr) {
            image.reset(new Process(imageBuilderPath(*this).cstr()));
            startImageRun(*this, *image);
        }
        int input = fcntl(image->getOutFd(), F_DUPFD_CLOEXEC, 0);
        if (input < 0) throw new Exception("dup failed");
        if (summing) {
            summer.setStdin(input);
            summer.start(nullptr, true);
            fcntl(summer.getOutFd(), F_SETPIPE_SZ, IMAGE_PIPE_BYTES);
            RecorderScheduling::raise(summer.getPid());
            receipt->startBlock = sessionStartBlock(disc);
            input = fcntl(summer.getOutFd(), F_DUPFD_CLOEXEC, 0);
            if (input < 0) throw new Exception("dup failed");
        }
        cdrecord.setStdin(input);
    }

    cdrecord.logCommandLine();
    logRunTo(*this, cdrecord);
    cdrecord.start(nullptr, false);

    int mkisofsErr = onTheFly ? image->getErrFd() : -1;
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
                const char* line = image->readLine(0);
                if (line == nullptr) {
                    mkisofsErr = -1;  // its messages have ended
                    break;
                }
                log.trace("imageOTF", "mkisofs %d", count++);
                if (!image->hasLine()) break;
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
    if (summing) readImageSum(summer, *receipt);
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

void Server::verify(const Receipt* against) {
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

    // A disc with a receipt is read once, exactly the image's length; only
    // one that does not match it is compared file by file, to say where.
    const Receipt* byReceipt = against != nullptr && against->hasImage ? against : nullptr;
    if (byReceipt != nullptr) {
        PyrecheckOutput output(disc);
        if (runVerifier(source, byReceipt, output) == 0 && output.errors == 0) return;
        entry.percent = 0;
    }
    PyrecheckOutput output(disc);
    int result = runVerifier(source, nullptr, output);
    if (output.errors > 0 && dataSession) throw new Exception("%d verify errors", output.errors);
    if (result != 0) throw new Exception(scratch.append(output.lastLine));
    if (byReceipt != nullptr) throw new Exception("the disc does not match its receipt");
}

int Server::runVerifier(const String& source, const Receipt* byReceipt, PyrecheckOutput& output) {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    Process verifier(config.getToolPath("verify").cstr());
    const DeviceEntry& writer = deviceTable.getDevice(writerIndex);
    String speedItem(writer.modelKey);
    speedItem.append(".CD");
    if (config.findItem(speedItem.cstr()) >= 0) {
        int32_t maxSpeed = config.getActiveInt(speedItem.cstr());
        if (maxSpeed > 0) verifier.addArg("maxSpeed=%d", maxSpeed);
    }
    if (byReceipt != nullptr) {
        verifier.addArg("-receipt");
        verifier.addArg("%llu", (unsigned long long)byReceipt->imageBytes);
        verifier.addArg("%s", byReceipt->imageSha256.c_str());
        // A DVD+RW or BD-RE holds one growing file system, whose added
        // session the drive does not report: the receipt says where it is.
        if (DeviceEntry::growisofsMedium(byReceipt->medium.c_str())) verifier.addArg("%d", (int)byReceipt->startBlock);
    } else {
        verifier.addArg("%s", source.cstr());
    }
    verifier.addArg("%s", writer.rawDevice.cstr());
    verifier.logCommandLine();
    logRunTo(*this, verifier);
    verifier.start(nullptr, false);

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
    return verifier.getResult();
}

}  // namespace pyrelle
