// The short recorder runs of the burn commands: is a disc there and ready,
// may it be written, what it holds, and the trays.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/ServerPro.h"
#include "recording/Cdrecord.h"
#include "tools/Process.h"

namespace pyrelle {

String* Server::runLogName() {
    // Called before every run of an external program, which takes time: the
    // held lines leave first.
    flushReplies();
    // Raised before use, so each run of this connection gets a different number in its file name.
    // The caller deletes the String returned.
    runLogCounter++;
    return Process::outputFileName(config.getActiveValue("logDir").cstr(), user.cstr(), startTime, runLogCounter);
}

// One cdrecord run for the writer (or the reader) with one argument, its
// output copied to the per-run file.
static int runCdrecord(Server& c, int drive, DiscInfo* disc, const char* a, const char* b = nullptr) {
    // disc may be nullptr when nothing is to be learned from the output, as for loading and
    // ejecting; readATIP() passes the connection's disc instead.
    Cdrecord cdrecord(drive, disc);
    cdrecord.addArg("%s", a);
    if (b != nullptr) cdrecord.addArg("%s", b);
    String* name = c.runLogName();
    cdrecord.logOutputTo(name->cstr());
    delete name;
    return cdrecord.run();
}

void Server::loadWriter() {
    log.log(5, "Server::loadWriter()");
    // A negative index means that no writer is set, and the call then does nothing.
    if (writerIndex < 0) return;
    runCdrecord(*this, writerIndex, nullptr, "-load");
}

void Server::ejectWriter() {
    log.log(5, "Server::ejectWriter()");
    if (writerIndex < 0) return;
    runCdrecord(*this, writerIndex, nullptr, "-eject");
}

void Server::ejectReader() {
    log.log(5, "Server::ejectReader()");
    if (readerIndex < 0) return;
    runCdrecord(*this, readerIndex, nullptr, "-eject");
}

void Server::toClientCode(int code, String* tmp, int level) {
    // The text is copied and tmp given back at once, before the early return for offline, so
    // callers can hand over a scratch string and forget it. tmp must not be used after the call.
    String text(tmp != nullptr ? tmp->cstr() : "");
    String::free(tmp);
    if (offline) return;
    int32_t lf = text.indexOf("\n");
    // A reply is one line, so only the text before the first line feed is sent.
    if (lf >= 0) text.take(text.substring(0, lf));
    char tag[16];
    snprintf(tag, sizeof tag, "%d", code);
    writeLine(tag, text.cstr());
    // Level 10 means send but do not log. isMediumOK() uses it for the bare value that goes ahead
    // of the readable message.
    if (level < 10) log.log(level, scratch.append(tag)->append(" ")->append(text));
}

// Returns 0 once the writer reports a ready disc and 1 when it does not. Up to 20 inquiries are
// made, with a pause only after a reason to ask again, so the sleeps add up to 40 seconds at most.
int Server::noDisc(bool openTray) {
    for (int attempt = 1; attempt <= 20; attempt++) {
        Cdrecord cdrecord(writerIndex, nullptr);
        cdrecord.addArg("-inq");
        cdrecord.addArg("-V");
        String* name = runLogName();
        cdrecord.logOutputTo(name->cstr());
        delete name;
        int result = cdrecord.run();
        log.trace("Server::noDisc()", "1 %d", result);
        if (result == 0 && cdrecord.unitReady()) return 0;
        log.trace("Server::noDisc()", "2");
        if (cdrecord.noMedium() && cdrecord.trayClosedOrReady()) {
            // A first answer of "closed and empty" is not believed yet: the inquiry is repeated
            // after a second, and only from the second attempt on may the tray be opened.
            if (attempt == 1) {
                log.trace("Server::noDisc()", "5");
                sleep(1);
                continue;
            }
            // Closed and empty: open it for the user.
            if (openTray) ejectWriter();
        }
        log.trace("Server::noDisc()", "3");
        if (cdrecord.becomingReady()) {
            log.trace("Server::noDisc()", "4");
            sleep(2);
            continue;
        }
        // Neither ready nor on the way to it, so further waiting would not help.
        return 1;
    }
    return 1;
}

void Server::readTOC() {
    Cdrecord cdrecord(writerIndex, &disc);
    cdrecord.addArg("-toc");
    String* name = runLogName();
    cdrecord.logOutputTo(name->cstr());
    delete name;
    // Reset first, so that a disc without a matching track does not keep the start of the one
    // before.
    disc.lastSessionStart = -1;
    bool blank = true;
    cdrecord.start(nullptr, false);
    const char* line;
    while ((line = cdrecord.readLine(0)) != nullptr) {
        if (strncmp(line, "track:", 6) != 0) continue;
        // A single track line is enough to make the disc count as written.
        blank = false;
        int32_t lba = 0;
        bool data = false;
        // Later lines overwrite earlier ones, so the last track for which tocTrack() returns
        // nonzero sets the start.
        if (CdrecordParser::tocTrack(line, lba, data) != 0) disc.lastSessionStart = lba;
    }
    cdrecord.getResult();
    // For the media that growisofs writes, isBlank is left as it was, and the track lines do not
    // decide it.
    if (!DeviceEntry::growisofsMedium(disc.mediumType.cstr())) disc.isBlank = blank ? 1 : 0;
    log.log(5, scratch.append("ServerPro::readTOC() isBlank = ")->append(disc.isBlank == 1 ? "1" : "0"));
}

void ServerPro::readTOC() {
    log.log(5, "ServerPro::readTOC() start");
    Server::readTOC();
}

void Server::readISOHeader() {
    log.log(5, "Server::readISOHeader() start");
    Process verifier(config.getToolPath("verify").cstr());
    verifier.addArg("-readISOHeader");
    // Uses the start found by readTOC(), which therefore has to run first.
    verifier.addArg("%d", disc.lastSessionStart);
    verifier.addArg("%s", deviceTable.getDevice(writerIndex).rawDevice.cstr());
    verifier.logCommandLine();
    String* name = runLogName();
    verifier.logOutputTo(name->cstr());
    delete name;
    verifier.start(nullptr, false);
    const char* line;
    static const char prefix[] = "preparer ID = ";
    while ((line = verifier.readLine(0)) != nullptr) {
        // sizeof counts the closing zero byte, hence the - 1: the comparison covers just the
        // prefix, and what is stored begins right behind it.
        if (strncmp(line, prefix, sizeof prefix - 1) == 0) disc.preparerID = line + sizeof prefix - 1;
    }
    verifier.getResult();
    log.log(5, "Server::readISOHeader() end");
}

void Server::readATIP() { runCdrecord(*this, writerIndex, &disc, "-atip"); }

void Server::msinfo() {
    Cdrecord cdrecord(writerIndex, nullptr);
    cdrecord.addArg("-msinfo");
    String* name = runLogName();
    cdrecord.logOutputTo(name->cstr());
    delete name;
    cdrecord.start(nullptr, false);
    int start = 0, next = 0;
    bool found = false;
    const char* line;
    // The numbers are the first line on standard output; a warning of the
    // recorder on standard error may come before them.
    while ((line = cdrecord.readLine(0)) != nullptr) {
        // Reading goes on after the pair is found, so the recorder's output is drained before
        // getResult().
        if (!found && sscanf(line, "%d,%d", &start, &next) == 2) found = true;
    }
    cdrecord.getResult();
    if (found && next < start) throw new Exception("invalid session offset");
    if (!found) {
        // A line with just one number can have changed start although no pair was found, so both
        // are set back to 0.
        start = 0;
        next = 0;
    }
    disc.lastSessionStart = start;
    disc.nextWritable = next;
    // The client gets doubled values: a recorder line of "11702,18602" is sent as "msinfo 23404
    // 37204", while disc keeps the numbers undoubled.
    toClient("HINT", "msinfo %d %d", start * 2, next * 2);
}

bool Server::plainMediumCheck() {
    log.log(5, "Server::isMediumOK()");
    // No user ID is read in this check, so when discs without one are to be rejected, only a blank
    // disc can pass.
    if (!options.rejectWithoutUserID) return true;
    try {
        readTOC();
    } catch (Exception* e) {
        delete e;
    }
    if (disc.isBlank == 1) return true;
    log.log(5, "not empty -> eject");
    toClient("HINT", "not empty -> eject");
    ejectWriter();
    return false;
}

// Decides whether the disc in the writer may be used for the next burn. The medium type is settled
// first and compared with the one asked for, then a blank disc is accepted or rejected, and last
// the user ID of a written disc is checked. Each refusal tells the client why and ejects the disc.
bool ServerPro::isMediumOK() {
    if (config.getActiveBoolean("DVDSupport")) {
        run_DVDplusRW_mediainfo();
    } else if (options.medium.startsWith("CD") && !config.getActiveBoolean("simulation")) {
        // Without the DVD inquiry a CD-RW would read as a CD-R and never be
        // taken when asked for: the disc's ATIP tells whether it is erasable.
        try {
            readATIP();
        } catch (Exception* e) {
            delete e;
        }
        disc.mediumType = disc.erasable == 1 ? "CD-RW" : "CD-R";
    }
    // A CD-RW is written as a CD-R is, so it serves a CD-R asked for (as every
    // CD did before CD-RWs were told apart); the other way round it does not.
    bool rewritableForWriteOnce = options.medium.equals("CD-R") && disc.mediumType.equals("CD-RW");
    // An empty options.medium accepts every type. If DVD+R is asked for and a CD-R is found, the
    // client gets 901 twice, once with "CD-R" alone and once with the whole sentence.
    if (options.medium.length() > 0 && !disc.mediumType.equals(options.medium) && !rewritableForWriteOnce) {
        toClientCode(901, scratch.append(disc.mediumType), 10);
        toClientCode(901, scratch.append(options.medium)->append(" expected, ")->append(disc.mediumType)
                              ->append(" found -> eject"), 5);
        ejectWriter();
        return false;
    }
    if (!config.getActiveBoolean("writeProtection")) return plainMediumCheck();
    log.log(5, "ServerPro::isMediumOK()");
    toClient("HINT", "Medium detected. Reading TOC...");
    try {
        readTOC();
    } catch (Exception* e) {
        // A failed reading does not end the check; it goes on with disc.isBlank as it stands.
        delete e;
    }
    if (disc.isBlank == 1) {
        log.log(5, "medium is blank");
        if (options.rejectEmptyCD) {
            toClientCode(902, scratch.append("medium is blank -> eject"), 5);
            ejectWriter();
            return false;
        }
        return true;
    }
    log.log(5, "Medium not empty. Reading user ID...");
    toClient("HINT", "Medium not empty. Reading user ID...");
    readISOHeader();
    const String& preparer = disc.preparerID;
    if (preparer.startsWith("Key: ")) {
        log.log(5, "medium has user ID");
        String own("Key: ");
        own.append(options.acceptKey);
        // The comma closes the key: with acceptKey "abc" the disc must begin with "Key: abc, ", so
        // a disc written for "abcd" does not match.
        own.append(", ");
        if (preparer.startsWith(own.cstr())) return true;
        String key("");
        int32_t colon = preparer.indexOf(": ");
        if (colon >= 0) {
            int32_t comma = preparer.indexOf(", ", colon + 2);
            // Cuts out the foreign key for the message: in "Key: xyz, more" the colon is at 3 and
            // the comma at 8, so characters 5 to 7 give "xyz". Without a comma the key stays
            // empty, and 903 is not sent.
            if (comma >= 0) key.take(preparer.substring(colon + 2, comma));
        }
        String* message = scratch.append("invalid user ID");
        if (key.length() > 0) {
            toClientCode(903, scratch.append(key), 10);
            message->append(" \"")->append(key)->append("\"");
        }
        message->append(" -> eject");
        toClientCode(905, message, 5);
        ejectWriter();
        return false;
    }
    log.log(5, "medium has no user ID");
    // A written disc without a key belongs to nobody in particular and is accepted unless the
    // client asked for such discs to be rejected.
    if (options.rejectWithoutUserID) {
        toClientCode(904, scratch.append("no user ID -> eject"), 5);
        ejectWriter();
        return false;
    }
    return true;
}

}  // namespace pyrelle
