/*
 * Appends a line to text files in the log directory for each connection or burn reported to it,
 * and passes a burn's outcome on to the receipts, metrics, failure mail and status history. An
 * append runs from openRecord through fprintf to closeRecord, which turns a failure into a log
 * line and false instead of an exception. User names and results go through replaceControls before
 * they enter a line. recordSession holds its mutex for the whole call, so sessions are recorded
 * one after the other.
 */
#include "protocol/UsageRecords.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/Exception.h"
#include "base/JsonWriter.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/MailSender.h"
#include "protocol/Server.h"
#include "status/Metrics.h"
#include "recording/Receipt.h"
#include "status/ReceiptStore.h"
#include "status/SessionHistory.h"

namespace pyrelle {

static std::mutex connectsLock;
static std::mutex sessionsLock;
static std::mutex cdinfosLock;

// hh:mm:ss of a duration taken as a time of day in UTC, so a day or more wraps.
static void durationText(time_t seconds, char* buffer, size_t size) {
    // 3725 seconds give "01:02:05", while 90000 (25 hours) give "01:00:00".
    struct tm t;
    gmtime_r(&seconds, &t);
    snprintf(buffer, size, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

// Texts from the client or a tool must not split or forge a record line:
// control characters become "_", and blanks too when blank is set.
static void replaceControls(String& out, const char* text, bool blank) {
    out = "";
    for (const char* p = text; *p != '\0'; p++) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for
        // control characters without this cast.
        unsigned char c = (unsigned char)*p;
        out.append(c < 32 || (blank && c == ' ') ? '_' : *p);
    }
}

static String recordPath(const char* name) {
    String path(config.getActiveValue("logDir"));
    path.append("/")->append(name);
    return path;
}

static FILE* openRecord(const char* name) { return fopen(recordPath(name).cstr(), "ae"); }

// Closes a record file after its line was written (f null: it could not be
// opened); false, logged at level 1, when the line did not reach the file,
// as on a full disk, where fclose is the first to fail.
static bool closeRecord(FILE* f, const char* name, bool written) {
    // Saved before any other call can change it, so callers must come here straight after the
    // fopen or fprintf that failed.
    int err = errno;
    if (f != nullptr) {
        if (ferror(f)) written = false;
        err = errno;
        // fclose writes out what is still buffered, so a line counts as written only after it
        // succeeds. Its error is taken only when nothing failed earlier, which keeps the first
        // cause in the log.
        if (fclose(f) != 0 && written) {
            written = false;
            err = errno;
        }
    }
    if (f == nullptr || !written) {
        log.log(1, scratch.append("UsageRecords: cannot write ")->append(recordPath(name))->append(": ")
                       ->append(strerror(err)));
        return false;
    }
    return true;
}

void UsageRecords::recordConnect(const Server& c) {
    std::lock_guard<std::mutex> guard(connectsLock);
    FILE* f = openRecord("connects");
    if (f == nullptr) {
        closeRecord(f, "connects", false);
        return;
    }
    char start[32];
    char duration[32];
    timeStampText(c.startTime, start, sizeof start);
    durationText(time(nullptr) - c.startTime, duration, sizeof duration);
    String user;
    replaceControls(user, c.user.cstr(), false);
    bool written = fprintf(f, "%s %-20s %s %10d\n", start, user.cstr(), duration, c.bytesAnnounced) > 0;
    closeRecord(f, "connects", written);
}

bool UsageRecords::recordSession(const Server& c, const char* kind, const char* result, const Receipt* receipt,
                                 std::string* receiptId) {
    std::lock_guard<std::mutex> guard(sessionsLock);
    // plain keeps its blanks for the mail and the status history. field is a single word that ends
    // a record line: "disk full" becomes "disk_full".
    String plain, field;
    replaceControls(plain, result, false);
    replaceControls(field, result, true);
    FILE* f = openRecord("sessions");
    if (f == nullptr) return closeRecord(f, "sessions", false);

    time_t now = time(nullptr);
    char start[32], waited[32], written[32];
    timeStampText(c.startTime, start, sizeof start);
    durationText(c.queueTime - c.sessionTime, waited, sizeof waited);
    durationText(now - c.writeStartTime, written, sizeof written);
    const DiscInfo& d = c.disc;
    int64_t kbytes = 0;
    if (d.blocksCurrent > d.blocksRemaining) {
        // Blocks used, times the 512-byte units in a sector, halved to kilobytes: 1000 blocks of
        // 2048 bytes give 1000 * 4 / 2 = 2000. The cast comes first so that the product is
        // computed in 64 bits. Without a drop in the remaining blocks the size stays 0.
        kbytes = (int64_t)(d.blocksCurrent - d.blocksRemaining) * (d.sectorSize / 512) / 2;
    }
    String user;
    replaceControls(user, c.user.cstr(), false);
    // This first call only measures, so that a long user name or error text is not cut. The
    // finished line is kept because the receipt is saved together with the very same text.
    int length = snprintf(nullptr, 0, "%s %-20s %s %s %" PRId64 " %s %s", start, user.cstr(), waited, written,
                          kbytes * 1024, kind, field.cstr());
    std::string sessionsLine((size_t)(length > 0 ? length : 0), ' ');
    snprintf(&sessionsLine[0], sessionsLine.size() + 1, "%s %-20s %s %s %" PRId64 " %s %s", start, user.cstr(),
             waited, written, kbytes * 1024, kind, field.cstr());
    bool recorded = fprintf(f, "%s\n", sessionsLine.c_str()) > 0;
    recorded = closeRecord(f, "sessions", recorded);
    // A receipt is made only for a success whose line has reached the file. If saving it fails,
    // receiptId is left untouched and the method returns false.
    if (receipt != nullptr && recorded && strcasecmp(result, "OK") == 0) {
        std::string id = ReceiptStore::newId(c.connectionNumber);
        JsonWriter w;
        receipt->json(w, id, true);
        if (ReceiptStore::save(id, w.text(), sessionsLine)) {
            if (receiptId != nullptr) *receiptId = id;
        } else {
            recorded = false;
        }
    }
    metrics.burnFinished(kind, d.mediumType.cstr(), strcasecmp(result, "OK") == 0, kbytes * 1024);

    if (strcasecmp(result, "OK") != 0 && config.hasEMailOnError() && config.getEMailOnError().length() > 0) {
        String text(start);
        text.append(" ")->append(user)->append(" ")->append(kind)->append(" ")->append(plain)->append("\n");
        try {
            MailSender::send("CD-Writer-Error", config.getEMailOnError().cstr(), text.cstr());
        } catch (Exception* e) {
            delete e;  // a mail that cannot be sent does not stop the records
        }
    }

    char stamp[32];
    timeStampText(now, stamp, sizeof stamp);
    String who;
    replaceControls(who, c.clientUserName.cstr(), false);
    who.append("@")->append(c.peerName);
    char date[9];
    // The first eight characters of the stamp are the date; the rest, from index 8, goes to the
    // history separately.
    snprintf(date, sizeof date, "%.8s", stamp);
    sessionHistory.addSessionRow(date, stamp + 8, who.cstr(), kbytes, plain.cstr());

    // Taken while sessionsLock is still held. Code that needs both must keep this order, or two
    // threads could block each other.
    std::lock_guard<std::mutex> infoGuard(cdinfosLock);
    FILE* info = openRecord("CDinfos");
    if (info == nullptr) return closeRecord(info, "CDinfos", false) && recorded;
    char line[256];
    snprintf(line, sizeof line, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d", d.manufacturerIndex, -1, -1, "unknown",
             d.rewritable() ? "RW" : "R", d.blocksTotal, d.blocksCurrent, d.blocksRemaining, d.speed);
    // The result is printed outside the fixed buffer, so its length is not limited by it.
    bool described = fprintf(info, "%s %s\n", line, field.cstr()) > 0;
    // closeRecord stands first because && would skip it, and leave the file open, when recorded is
    // already false.
    return closeRecord(info, "CDinfos", described) && recorded;
}

}  // namespace pyrelle
