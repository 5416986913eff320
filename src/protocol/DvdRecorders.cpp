// The DVD runs of a connection (dvd+rw-mediainfo, dvd+rw-format, growisofs)
// and the disc copy with cdrdao.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/RecorderRuns.h"
#include "protocol/ServerPro.h"
#include "queues/WriterStatus.h"
#include "recording/CdrdaoParser.h"
#include "recording/DvdFormatOutput.h"
#include "recording/GrowisofsBuilder.h"
#include "recording/GrowisofsParser.h"
#include "recording/MediaInfoParser.h"
#include "recording/MediumCapacity.h"
#include "recording/Receipt.h"
#include "tools/Process.h"

namespace pyrelle {

static bool isTimeout(Exception* e) { return e->message.equals("timeout"); }

static bool laserOff(const BurnOptions& options) { return options.laserOff || !config.getLaser(); }

// A run that prints nothing for the configured time has hung: writing and
// formatting runs get the long limit, the medium inquiry the short one.
static void limitIdle(Process& p, const char* tool, bool writing) {
    p.setIdleLimit(config.getActiveInt(writing ? "recorderIdleSeconds" : "queryIdleSeconds"), tool);
}

static void startRun(Server& c, Process& p) {
    p.logCommandLine();
    logRunTo(c, p);
    p.start(nullptr, false);
}

// In simulation too the kit's dvd+rw-mediainfo answers from the virtual
// disc, so that the medium and its blank state are read as on a real drive.
void ServerPro::run_DVDplusRW_mediainfo() {
    log.log(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process mediainfo(config.getToolPath("dvd+rw-mediainfo").cstr());
    limitIdle(mediainfo, "dvd+rw-mediainfo", false);
    mediainfo.addArg("%s", deviceTable.getDevice(writerIndex).rawDevice.cstr());
    startRun(*this, mediainfo);
    MediaInfoParser parser(disc);
    try {
        const char* line;
        while ((line = mediainfo.readLine(120)) != nullptr) parser.feed(line);
    } catch (Exception* e) {
        if (!isTimeout(e)) throw;
        delete e;
        mediainfo.terminate();
        throw new Exception("run_DVDplusRW_mediainfo timeout");
    }
    int result = mediainfo.getResult();
    if (result != 0) log.log(1, scratch.append("result of dvd+rw-mediainfo = ")->append((int32_t)result));
}

static bool largeMedium(const DiscInfo& disc) {
    return DeviceEntry::bluRay(disc.mediumType.cstr()) || disc.mediumType.endsWith("-DL");
}

// A blank Blu-ray disc that gets its spare area before the data (from
// dvd+rw-format or growisofs itself), or one formatted afresh: the free
// blocks it reports now are those of the raw disc, more than it will hold.
static bool formatsBeforeWriting(const DiscInfo& disc, const BurnOptions& options) {
    if (!DeviceEntry::bluRay(disc.mediumType.cstr())) return false;
    return options.format || (disc.isBlank == 1 && disc.formatted != 1);
}

// The blocks growisofs starts from: the medium's own figure for double-layer
// DVDs and Blu-ray discs (the blank disc's free blocks when it reports them,
// else the table's by spare area), the single-layer DVD's for the others.
static int32_t capacityFor(const DiscInfo& disc, const BurnOptions& options) {
    if (!largeMedium(disc)) return GrowisofsParser::DVD_BLOCKS;
    if (disc.isBlank == 1 && disc.freeBlocks > 0 && !formatsBeforeWriting(disc, options)) return disc.freeBlocks;
    return MediumCapacity::blocks(disc.mediumType.cstr(), options.spareArea.cstr());
}

// The room for this write on a double-layer DVD or a Blu-ray disc: the free
// blocks of the next track as the disc reports them, else the capacity.
static int32_t roomFor(const DiscInfo& disc, const BurnOptions& options) {
    if (disc.freeBlocks >= 0 && !formatsBeforeWriting(disc, options)) return disc.freeBlocks;
    return capacityFor(disc, options);
}

// An image file larger than the room left is refused before the disc is
// touched (formatted or written), in the words growisofs refuses it with; a
// tree's size growisofs checks itself.
static void checkImageFits(const char* device, const char* track, int32_t room) {
    struct stat st;
    if (stat(track, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int64_t blocks = ((int64_t)st.st_size + 2047) / 2048;
    if (blocks <= room) return;
    throw new Exception(":-( %s: %d blocks are free, %lld to be written!", device, (int)room, (long long)blocks);
}

// A blank Blu-ray disc whose spare area dvd+rw-format lays out: a BD-RE
// always (growisofs would give it the least one), a BD-R only when a spare
// area for defect management is asked for. The least one ("min") growisofs
// lays out itself as it starts writing.
static bool formatsBluRay(const DiscInfo& disc, const BurnOptions& options) {
    if (disc.isBlank != 1 || disc.formatted == 1 || !DeviceEntry::bluRay(disc.mediumType.cstr())) return false;
    const char* area = MediumCapacity::spareAreaOf(disc.mediumType.cstr(), options.spareArea.cstr());
    if (strcmp(area, "min") == 0) return false;
    return disc.mediumType.equals("BD-RE") || strcmp(area, "none") != 0;
}

void ServerPro::run_DVDplusRW_format(bool force) {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    writeStartTime = time(nullptr);
    toClient("HINT", "%s", "dvd-format started");
    log.log(3, "ServerPro::run_DVDplusRW_format");

    Process format(config.getToolPath("dvd+rw-format").cstr());
    limitIdle(format, "dvd+rw-format", true);
    if (force) format.addArg("-force");
    if (DeviceEntry::bluRay(disc.mediumType.cstr())) {
        const char* area = MediumCapacity::spareAreaOf(disc.mediumType.cstr(), options.spareArea.cstr());
        // A BD-R formatted at all gets a spare area: setFormat alone asks for the default one.
        if (strcmp(area, "none") == 0 && disc.mediumType.equals("BD-R")) area = "default";
        format.addArg("-ssa=%s", area);
    }
    format.addArg("%s", deviceTable.getDevice(writerIndex).rawDevice.cstr());
    startRun(*this, format);
    DvdFormatOutput output;
    try {
        const char* line;
        while ((line = format.readLine(120)) != nullptr) {
            toClient("MKISOFS", "%s", line);
            double percent;
            if (output.feed(line, percent)) {
                toClient("HINT", "%s %f", "percentDone", percent);
                entry.percent = (int32_t)percent;
            }
        }
    } catch (Exception* e) {
        if (!isTimeout(e)) throw;
        delete e;
        format.terminate();
        throw new Exception("run_DVDplusRW_format timeout");
    }
    int result = format.getResult();
    if (result != 0) log.log(1, scratch.append("result of dvd+rw-format = ")->append((int32_t)result));
    // growisofs must not write onto a disc whose format failed or stopped short.
    String* failure = output.failure(result);
    if (failure != nullptr) throw new Exception(failure);
}

// What a finished growisofs run means (see GrowisofsParser::failure): the
// first fatal line says why a write failed, a failed close after the data
// is a failure of its own, and a zeroing run ends with a refused write past
// the end of the disc.
static void growisofsResult(Process& p, const GrowisofsParser& parser, bool zeroing, bool dryRun) {
    int result = p.getResult();
    if (result != 0) log.log(1, scratch.append("result of growisofs = ")->append((int32_t)result));
    String* reason = parser.failure(result, zeroing, dryRun);
    if (reason != nullptr) throw new Exception(reason);
}

static void sendPercent(Server& c, double percent) {
    c.toClient("HINT", "%s %f", "percentDone", percent);
    writerStatus[c.writerIndex].percent = (int32_t)percent;
}

// A template for mkstemp or mkdtemp in the spool directory, which is the
// server's own.
static std::vector<char> spoolTemplate(const char* prefix) {
    std::string pattern = std::string(config.getActiveValue("spoolDir").cstr()) + "/" + prefix + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    return path;
}

// The file the sum helper leaves the image's line in: made afresh in the
// spool directory (O_EXCL, so nobody's file or link is taken over), read
// through the server's own descriptor and removed when the run is over.
class ImageSumFile {
public:
    ImageSumFile() : path(spoolTemplate(".imagesum")) { fd = mkostemp(path.data(), O_CLOEXEC); }
    ~ImageSumFile() {
        if (fd < 0) return;
        close(fd);
        unlink(path.data());
    }
    ImageSumFile(const ImageSumFile&) = delete;
    ImageSumFile& operator=(const ImageSumFile&) = delete;
    bool made() const { return fd >= 0; }
    const char* get() const { return path.data(); }
    // The helper's line without its newline; empty when it wrote none.
    std::string line() const {
        char text[160];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n <= 0) return std::string();
        std::string taken(text, (size_t)n);
        if (taken.back() != '\n') return std::string();
        taken.pop_back();
        return taken;
    }

private:
    std::vector<char> path;
    int fd = -1;
};

// A data session is summed on its way from the builder to growisofs when
// the burn gets a receipt and the sum helper can run; without it the burn
// goes on and the receipt has no image sum.
static std::unique_ptr<ImageSumFile> imageSumFor(Server& c, bool data) {
    if (!data || c.receipt == nullptr) return nullptr;
    c.receipt->hasImage = false;
    const char* helper = config.getToolPath("imageSum").cstr();
    if (access(helper, X_OK) != 0) {
        log.log(1, scratch.append("no image sum for the receipt: cannot run ")->append(helper));
        return nullptr;
    }
    std::unique_ptr<ImageSumFile> file(new ImageSumFile());
    if (file->made()) return file;
    log.log(1, scratch.append("no image sum for the receipt: cannot create a file in the spool directory"));
    return nullptr;
}

void ServerPro::growisofs() {
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    disc.blocksTotal = disc.blocksCurrent = capacityFor(disc, options);
    writeStartTime = time(nullptr);
    toClient("HINT", "%s", "growisofs started");
    String track = firstTrackPath(*this);
    log.log(3, scratch.append("ServerPro::growisofs ")->append(track));

    const DeviceEntry& writer = deviceTable.getDevice(writerIndex);
    Process growisofs(config.getToolPath("growisofs").cstr());
    limitIdle(growisofs, "growisofs", true);
    bool data = isDirectory(track.cstr());
    bool append = !options.blankTOC && !options.format && data && disc.isBlank != 1;
    growisofs.addArg(append ? "-M" : "-Z");
    if (data) {
        growisofs.addArg("%s", writer.rawDevice.cstr());
    } else {
        growisofs.addArg("%s=%s", writer.rawDevice.cstr(), track.cstr());
    }
    String force("-use-the-force-luke=notray");
    if (options.blankTOC || options.format) force.append(",tty");
    // growisofs gives a blank Blu-ray disc the least spare area unless told
    // not to: a BD-R is written without defect management unless asked for.
    if (disc.isBlank == 1 && disc.formatted != 1 && disc.mediumType.equals("BD-R") && !options.format &&
        strcmp(MediumCapacity::spareAreaOf("BD-R", options.spareArea.cstr()), "none") == 0)
        force.append(",spare:none");
    growisofs.addArg("%s", force.cstr());
    if (options.dvdVideo) {
        std::string video = std::string(track.cstr()) + "/VIDEO_TS";
        while (video.size() > 1 && video.back() == '/') video.pop_back();
        if (isDirectory(video.c_str())) growisofs.addArg("-dvd-video");
    }
    if (laserOff(options)) growisofs.addArg("-dry-run");
    int32_t speed = options.speed;
    if (largeMedium(disc) && disc.mediumSpeed > 0 && speed > disc.mediumSpeed) {
        // Faster than the medium offers: the drive would fall back on its own.
        log.log(2, scratch.append("speed ")->append(speed)->append(" clamped to the medium's ")->append(disc.mediumSpeed));
        speed = disc.mediumSpeed;
    }
    if (speed > 0) growisofs.addArg("-speed=%d", speed);
    // growisofs runs the server's own, checked mkisofs; only the child's
    // environment names it, since other threads read the server's.
    std::unique_ptr<ImageSumFile> sumFile = imageSumFor(*this, data);
    String builder = imageBuilderPath(*this);
    // growisofs's own "Executing" line names the helper then: the log says which builder it runs.
    if (sumFile != nullptr) {
        const char* helper = config.getToolPath("imageSum").cstr();
        GrowisofsBuilder::nameSummed(growisofs, helper, builder.cstr(), sumFile->get());
        log.log(2, scratch.append("growisofs runs the image builder ")->append(builder)->append(" through ")
                       ->append(helper));
    } else {
        GrowisofsBuilder::name(growisofs, builder.cstr());
        if (data) log.log(2, scratch.append("growisofs runs the image builder ")->append(builder));
    }
    if (data) {
        startMkisofs(growisofs, true);
    } else {
        startRun(*this, growisofs);
    }

    GrowisofsParser parser(&disc, writer.rawDevice.cstr());
    int limit = 120;
    for (;;) {
        const char* line;
        try {
            line = growisofs.readLine(limit);
        } catch (Exception* e) {
            if (!isTimeout(e)) throw;
            delete e;
            growisofs.terminate();
            if (limit == 120) throw new Exception("growisofs timeout");
            break;  // silent while fixating: the write itself is done
        }
        if (line == nullptr) break;
        toClient("MKISOFS", "%s", line);
        GrowisofsParser::Line l = parser.feed(line);
        if (l.reloadedTray) reloadBeforeVerify = false;
        if (l.fixating) {
            limit = 300;
            entry.percent = 0;
            entry.state = WriterStatusEntry::FIXATING;
            toClient("HINT", "%s", "fixating");
        }
        if (l.inUseMB >= 0) log.log(2, scratch.append(l.inUseMB)->append(" MB already in use"));
        if (l.done) {
            toClient("HINT", "%s", "percentDone 100");
            log.log(2, scratch.append("mkisofs extentsWritten = ")->append(disc.imageKBytes / 1024)->append(" MB"));
        }
        if (l.hasKBytes) toClient("HINT", "KByte %ld", l.kbytes);
        if (l.hasPercent) sendPercent(*this, l.percent);
    }
    toClient("HINT", "capacity %ld %ld %ld", 2L * disc.blocksTotal, 2L * disc.blocksCurrent, 2L * disc.blocksRemaining);
    log.log(4, scratch.append("blocks0 = ")->append(disc.blocksTotal)->append(", blocks1 = ")
                   ->append(disc.blocksCurrent)->append(", blocks2 = ")->append(disc.blocksRemaining));
    growisofsResult(growisofs, parser, false, laserOff(options));
    if (sumFile != nullptr) {
        std::string line = sumFile->line();
        if (!receipt->setSessionImageFromLine(line.c_str()))
            log.log(1, scratch.append("no image sum for the receipt: Pyresum wrote \"")->append(line.c_str())->append("\""));
    }
}

// A ready image is laid out for the start of a disc: after the sessions of
// a write-once disc it would read as nothing, and -Z cannot start that disc
// afresh. Refused before the disc is touched; a formatted BD-R is
// overwritten as a BD-RE is.
static bool imageNeedsBlankDisc(Server& c) {
    const DiscInfo& disc = c.disc;
    if (disc.isBlank != 0 || !largeMedium(disc) || disc.rewritable()) return false;
    if (disc.mediumType.equals("BD-R") && disc.formatted == 1) return false;
    return !isDirectory(firstTrackPath(c).cstr());
}

void ServerPro::writeDVD() {
    if (imageNeedsBlankDisc(*this))
        throw new Exception(scratch.append("a disc image needs a blank ")->append(disc.mediumType)
                                ->append(": this one holds data"));
    // An image is written from block 0: on a disc holding data (here one
    // that is overwritten) the room is the whole disc, not what its last
    // session left.
    if (largeMedium(disc))
        checkImageFits(deviceTable.getDevice(writerIndex).rawDevice.cstr(), firstTrackPath(*this).cstr(),
                       disc.isBlank == 0 ? capacityFor(disc, options) : roomFor(disc, options));
    if (options.format) {
        run_DVDplusRW_format(true);
    } else if (disc.isBlank == 1 && (disc.mediumType.equals("DVD+RW") || disc.mediumType.equals("DVD-RW"))) {
        run_DVDplusRW_format(false);
    } else if (formatsBluRay(disc, options)) {
        run_DVDplusRW_format(false);
    }
    for (int attempt = 1;; attempt++) {
        try {
            growisofs();
            return;
        } catch (Exception* e) {
            if (attempt >= 3 || !e->message.startsWith("unable to open")) throw;
            log.log(2, scratch.append("ServerPro::writeDVD: ")->append(e->message)->append(", again"));
            delete e;
        }
    }
}

// An empty directory of the server's own, made afresh for each blank: a
// fixed path in a shared directory could be made first by someone else.
class BlankDirectory {
public:
    BlankDirectory() : path(spoolTemplate(".blank")) {
        if (mkdtemp(path.data()) == nullptr) throw new Exception("can't create blank directory");
    }
    ~BlankDirectory() { rmdir(path.data()); }
    const char* get() const { return path.data(); }

private:
    std::vector<char> path;
};

void DVDplusRW::run_cdrecordBlank(const char* mode) {
    // A Blu-ray disc is never given to cdrecord: a BD-RE is blanked as a
    // DVD+RW is, a BD-R cannot be.
    bool bd = DeviceEntry::bluRay(options.medium.cstr()) || DeviceEntry::bluRay(disc.mediumType.cstr());
    if (bd && !options.medium.equals("BD-RE") && !disc.mediumType.equals("BD-RE"))
        throw new Exception("a BD-R cannot be blanked");
    if (!bd && !options.medium.equals("DVD-RW") && !options.medium.equals("DVD+RW")) {
        Server::run_cdrecordBlank(mode);
        return;
    }
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::BLANKING;
    disc.blocksTotal = disc.blocksCurrent = bd ? capacityFor(disc, options) : GrowisofsParser::DVD_BLOCKS;
    writeStartTime = time(nullptr);
    toClient("HINT", "%s", "growisofs started");
    log.log(3, scratch.append("DVDplusRW::run_cdrecordBlank ")->append(mode));

    const DeviceEntry& writer = deviceTable.getDevice(writerIndex);
    Process growisofs(config.getToolPath("growisofs").cstr());
    limitIdle(growisofs, "growisofs", true);
    growisofs.addArg("-Z");
    BlankDirectory* empty = nullptr;
    if (strcmp(mode, "all") == 0) {
        growisofs.addArg("%s=/dev/zero", writer.rawDevice.cstr());
    } else {
        empty = new BlankDirectory();
        growisofs.addArg("%s", writer.rawDevice.cstr());
        growisofs.addArg("%s", empty->get());
    }
    try {
        growisofs.addArg("-use-the-force-luke");
        if (laserOff(options)) growisofs.addArg("-dry-run");
        if (options.speed > 0) growisofs.addArg("-speed=%d", options.speed);
        GrowisofsBuilder::name(growisofs, config.getToolPath("mkisofs").cstr());
        startRun(*this, growisofs);
        GrowisofsParser parser(&disc, writer.rawDevice.cstr());
        try {
            const char* line;
            while ((line = growisofs.readLine(120)) != nullptr) {
                toClient("MKISOFS", "%s", line);
                GrowisofsParser::Line l = parser.feed(line);
                // Only growisofs's own byte counts: the empty image's
                // mkisofs lines say nothing of the blanking.
                long long written, total;
                if (l.hasPercent && sscanf(line, "%lld/%lld", &written, &total) == 2) sendPercent(*this, l.percent);
            }
        } catch (Exception* e) {
            if (!isTimeout(e)) throw;
            delete e;
            growisofs.terminate();
            throw new Exception("growisofs timeout");
        }
        growisofsResult(growisofs, parser, empty == nullptr, laserOff(options));
    } catch (Exception*) {
        delete empty;
        throw;
    }
    delete empty;
}

void Server::run_cdrdaoCopy() {
    writeStartTime = time(nullptr);
    WriterStatusEntry& entry = writerStatus[writerIndex];
    entry.fifo = 100;
    entry.percent = 0;
    entry.state = WriterStatusEntry::WRITING;
    log.log(4, "Server::run_cdrdaoCopy");

    Process cdrdao(config.getToolPath("cdrdao").cstr());
    limitIdle(cdrdao, "cdrdao", true);
    cdrdao.addArg("copy");
    cdrdao.addArg("-n");
    cdrdao.addArg("--on-the-fly");
    cdrdao.addArgs(config.getActiveValue("cdrdaoArgs").cstr());
    if (laserOff(options)) cdrdao.addArg("--simulate");
    cdrdao.addArg("--speed");
    cdrdao.addArg("%d", options.speed > 0 ? options.speed : config.getDefaultSpeed());
    cdrdao.addArg("-v");
    cdrdao.addArg("2");
    cdrdao.addArg("--source-device");
    cdrdao.addArg("%s", deviceTable.getDevice(readerIndex).devArg.cstr());
    cdrdao.addArg("--device");
    cdrdao.addArg("%s", deviceTable.getDevice(writerIndex).devArg.cstr());
    startRun(*this, cdrdao);

    CdrdaoParser parser(&disc);
    const char* line;
    while ((line = cdrdao.readLine(0)) != nullptr) {
        toClient("CDRECORD", "%s", line);
        if (parser.feed(line)) {
            toClient("HINT", "Track 01: %d of %d", parser.writtenMB(), parser.totalMB());
            entry.percent = parser.percent();
            entry.fifo = parser.buffer();
        }
    }
    // A failed copy must not read as a success.
    int result = cdrdao.getResult();
    if (result != 0) log.log(1, scratch.append("result of cdrdao = ")->append((int32_t)result));
    String* reason = parser.failure(result);
    if (reason != nullptr) throw new Exception(reason);
}

}  // namespace pyrelle
