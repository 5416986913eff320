// The commands that put something on a disc: burnSession, burnCopy, blank.
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Sha256.h"
#include "base/Shutdown.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/DriveHold.h"
#include "protocol/OwnerMail.h"
#include "protocol/Server.h"
#include "protocol/UsageRecords.h"
#include "queues/QueuedJobs.h"
#include "queues/WriterStatus.h"
#include "recording/Cdrecord.h"
#include "recording/ManifestWalk.h"
#include "recording/Receipt.h"
#include "store/Session.h"
#include "tools/Process.h"

namespace pyrelle {

static bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static void logSuccess(int copy, int copies) {
    if (copies > 1) {
        log.logf3("cdrecord success (copy %d)", copy);
    } else {
        log.logf3("cdrecord success");
    }
}

// The burn's own result stands; the client only learns that its record is missing.
void Server::recordSession(const char* kind, const char* result) {
    const Receipt* kept = strcasecmp(result, "OK") == 0 ? receipt.get() : nullptr;
    if (!UsageRecords::recordSession(*this, kind, result, kept, &receiptId))
        toClient("HINT", "%s", "usage records could not be written");
}

// The receipt a burn of this session gets: a data disc's, an image track's
// (the file is the image), none for audio tracks.
static Receipt* newReceipt(Server& c, bool data) {
    if (data) {
        Receipt* r = new Receipt();
        r->kind = "data";
        return r;
    }
    String path(c.session->firstTrack()->getPath());
    bool single = c.session->nextTrack() == nullptr;
    c.session->firstTrack();
    if (!single || path.indexOf(".wav") >= 0) return nullptr;
    Receipt* r = new Receipt();
    r->kind = "image";
    return r;
}

// The trees a data disc is made of, in the order their files are listed.
static std::vector<std::string> manifestTrees(Server& c) {
    std::vector<std::string> dirs;
    String files = config.getDefaultFilesDir();
    if (files.length() > 0 && isDirectory(files.cstr())) dirs.push_back(files.cstr());
    dirs.push_back(c.session->firstTrack()->getPath().cstr());
    return dirs;
}

// An image track is summed once the disc is written: a write that fails
// costs no reading of the image, however large. A tree's files are summed
// while it is written (startManifest), else here.
void Server::addManifest() {
    if (receipt == nullptr) return;
    if (receipt->kind == "image") {
        if (receipt->hasImage) return;
        std::string digest;
        uint64_t length = 0;
        String path(session->firstTrack()->getPath());
        if (!Sha256::ofFile(path.cstr(), digest, length)) {
            receipt.reset();
            return;
        }
        receipt->hasImage = true;
        receipt->imageBytes = length;
        receipt->imageSha256 = digest;
        return;
    }
    if (!receipt->files.empty()) return;
    std::unique_ptr<ManifestWalk> walk(std::move(manifestWalk));
    if (walk != nullptr && walk->take(*receipt)) return;
    for (const std::string& dir : manifestTrees(*this)) receipt->addTree(dir.c_str());
}

void Server::startManifest() {
    if (receipt == nullptr || receipt->kind != "data" || !receipt->files.empty() || manifestWalk != nullptr) return;
    manifestWalk.reset(new ManifestWalk(manifestTrees(*this)));
}

void Server::cmdGetReceipt(int, char**) {
    if (receipt == nullptr || receiptId.empty()) throw new Exception("no receipt");
    const Receipt& r = *receipt;
    toClient("RECEIPT", "id %s", receiptId.c_str());
    toClient("RECEIPT", "kind %s %s", r.kind.c_str(), r.medium.empty() ? "-" : r.medium.c_str());
    if (r.hasImage) {
        toClient("RECEIPT", "image %llu %s %d", (unsigned long long)r.imageBytes, r.imageSha256.c_str(),
                 (int)r.startBlock);
    }
    for (const Receipt::Entry& e : r.files) {
        toClient("RECEIPT", "file %llu %s %s", (unsigned long long)e.size, e.sha256.c_str(),
                 encodeName(e.path.c_str()).c_str());
    }
    ok("receipt %s", r.manifestComplete ? "complete" : "incomplete");
}

// A failed write is recorded with what the disc holds now.
static void recordFailure(Server& c, const char* kind, Exception* e) {
    try {
        c.readTOC();
    } catch (Exception* dropped) {
        delete dropped;
    }
    // At the server's end the burn was stopped, whatever the recorder said.
    c.recordSession(kind, Shutdown::requested() ? "terminated" : e->message.cstr());
}

// Runs a burn or copy, then has OwnerMail tell the account's owner how it
// ended, when it is one to mail about.
static void runTellingOwner(Server& c, const char* what, void (Server::*job)()) {
    c.burnStartTime = time(nullptr);
    try {
        (c.*job)();
    } catch (Exception* e) {
        OwnerMail::jobEnded(c, what, e->message.cstr());
        throw;
    }
    OwnerMail::jobEnded(c, what, "OK");
}

void Server::cmdBurnSession(int argc, char** argv) {
    requireSession();
    if (strstr(lineStr, "multi") != nullptr) options.closeCD = false;
    if (strstr(lineStr, "offline") != nullptr) options.burnOffline = true;
    if (argc == 1 && strcasecmp(argv[1], "--reserveWriterOffline") == 0) {
        ok("reserving and burning offline");
        offline = true;
        options.burnOffline = true;
    }
    runTellingOwner(*this, "burn", &Server::sessionBurn);
    Session* done = session;
    session = nullptr;
    delete done;
}

void Server::sessionBurn() {
    const File* track = session->firstTrack();
    if (track == nullptr) throw new Exception("empty session");
    // The session cannot change while the burn waits for its writer. Its
    // listing tells a data track: a stat before the reservation text made
    // the text wait.
    bool data = session->currentTrackIsDirectory();
    queueTime = time(nullptr);
    DriveHold writer(*this, connectionNumber, DriveHold::WRITER, options.medium.cstr(), options.speed, true);
    writeStartTime = time(nullptr);
    const char* kind = data ? "S" : "I";
    // The image's size is walked while the user brings the disc.
    struct ProbeEnd {
        Server& c;
        ~ProbeEnd() {
            c.endSizeProbe();
            c.earlyImage.reset();
            c.manifestWalk.reset();
        }
    } probeEnd{*this};
    sizeProbeWanted = data && !DeviceEntry::growisofsMedium(options.medium.cstr());
    // A run with the laser off writes nothing that a receipt could vouch for.
    bool writes = !options.laserOff && config.getLaser();
    receipt.reset(writes ? newReceipt(*this, data) : nullptr);
    receiptId.clear();

    for (int copy = 1; copy <= options.copies; copy++) {
        waitForDisc();
        if (receipt != nullptr) {
            receipt->medium = disc.mediumType.cstr();
            if (receipt->kind == "image") receipt->startBlock = disc.nextWritable > 0 ? disc.nextWritable : 0;
        }
        try {
            if (DeviceEntry::growisofsMedium(disc.mediumType.cstr())) {
                startManifest();
                writeDVD();
            } else {
                if (options.blankTOC) {
                    toClient("HINT", "%s", "blanking TOC");
                    try {
                        run_cdrecordBlank("fast");
                    } catch (Exception* e) {
                        // A disc that cannot be blanked (a CD-R) is simply written.
                        if (disc.erasable) throw;
                        delete e;
                    }
                }
                if (data) imageForCopy(copy);
                toClient("HINT", "%s", "cdrecord started");
                startManifest();
                run_cdrecord();
            }
            addManifest();
            if (options.verify) verify(receipt.get());
        } catch (Exception* e) {
            recordFailure(*this, kind, e);
            throw;
        }
        recordSession(kind, "OK");
        if (config.getActiveBoolean("ejectOnDone")) ejectWriter();
        logSuccess(copy, options.copies);
    }
    ok("cdrecord success");
    writer.release();
}

// Whether the disc in the reader starts with a data track, from its table
// of contents; blocks: its length, 0 when the table does not tell.
static bool sourceStartsWithData(Server& c, int32_t& blocks) {
    blocks = 0;
    Cdrecord cdrecord(c.readerIndex, nullptr);
    cdrecord.addArg("-toc");
    String* name = c.runLogName();
    cdrecord.logOutputTo(name->cstr());
    delete name;
    cdrecord.start(nullptr, false);
    bool data = false;
    bool seen = false;
    const char* line;
    while ((line = cdrecord.readLine(0)) != nullptr) {
        int32_t lba = 0;
        bool isData = false;
        if (!seen && CdrecordParser::tocTrack(line, lba, isData) != 0) {
            seen = true;
            data = isData;
        }
        CdrecordParser::tocLeadOut(line, blocks);
    }
    return cdrecord.getResult() == 0 && data;
}

void Server::cmdBurnCopy(int, char**) {
    if (!config.getActiveBoolean("copySupport") || !config.getCanReadCDs()) throw new Exception("not supported");
    runTellingOwner(*this, "copy", &Server::copyDiscs);
}

void Server::copyDiscs() {
    DriveHold reader(*this, -connectionNumber, DriveHold::READER, "CD", 1, false, QueuedJobs::COPY);
    ejectReader();
    DriveHold writer(*this, connectionNumber, DriveHold::COPY_WRITER, options.medium.cstr(), options.speed, false,
                     QueuedJobs::COPY);
    writeStartTime = time(nullptr);
    toClient("INFO", "Please insert the master CD into the drive No. %d (%s)!", readerIndex + 1,
             deviceTable.getDevice(readerIndex).name.cstr());

    for (int copy = 1; copy <= options.copies; copy++) {
        waitForDisc();
        try {
            if (options.blankTOC) {
                toClient("HINT", "%s", "blanking TOC");
                run_cdrecordBlank("fast");
            }
            toClient("HINT", "%s", "cdrecord started");
            writerStatus[readerIndex].state = WriterStatusEntry::READING;
            if (config.getActiveBoolean("cdrdao")) {
                run_cdrdaoCopy();
            } else {
                // cdrecord says nothing of the source's tracks: its table of
                // contents tells whether the copy can be verified.
                int32_t blocks = 0;
                if (sourceStartsWithData(*this, blocks)) disc.firstTrackData = 1;
                // The source's length tells those waiting behind how long the copies take.
                if (blocks > 0 && copy == 1) {
                    for (int32_t job : {connectionNumber, -connectionNumber}) {
                        queuedJobs.setBytes(job, (int64_t)blocks * 2048 * options.copies);
                    }
                }
                run_cdrecordCopy();
            }
            if (options.verify && disc.firstTrackData == 1) verify();
        } catch (Exception* e) {
            recordFailure(*this, "C", e);
            throw;
        }
        recordSession("C", "OK");
        ejectWriter();
        logSuccess(copy, options.copies);
    }
    ejectReader();
    ok("cdrecord success");
    writer.release();
    reader.release();
}

void Server::cmdBlank(int, char**) {
    String line(lineStr);
    line.append(" ");
    const char* mode = "help";
    if (line.indexOf(" all ") >= 0) {
        mode = "all";
    } else if (line.indexOf(" fast ") >= 0) {
        mode = "fast";
    } else if (line.indexOf(" session ") >= 0) {
        mode = "session";
    }
    // Only "all" goes over the whole disc; the others (and the help) are short.
    DriveHold writer(*this, connectionNumber, DriveHold::WRITER, options.medium.cstr(), options.speed, false,
                     strcmp(mode, "all") == 0 ? QueuedJobs::FULL_BLANK : QueuedJobs::FAST_BLANK);
    waitForDisc();
    readATIP();
    readTOC();
    toClient("HINT", "%s", "cdrecord started");
    run_cdrecordBlank(mode);
    writerStatus[writerIndex].percent = 100;
    try {
        readTOC();
    } catch (Exception* e) {
        delete e;
    }
    if (config.getActiveBoolean("ejectOnDone")) ejectWriter();
    log.logf3("cdrecord success");
    ok("cdrecord success");
    writer.release();
}

}  // namespace pyrelle
