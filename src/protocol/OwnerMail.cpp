/*
 * Tells the owner of an account by mail how a job ended. jobEnded drives it: it drops anonymous
 * connections, asks wanted whether the job counts, looks the address up in the accounts, checks it
 * with validAddress, builds the body with text and hands both to MailSender. It runs in the
 * caller's thread and returns only after the mail program has ended.
 */
#include "protocol/OwnerMail.h"

#include <strings.h>

#include <cstring>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "config/InstallSettings.h"
#include "log/Log.h"
#include "protocol/MailSender.h"
#include "protocol/Server.h"
#include "recording/Receipt.h"

namespace pyrelle {

bool OwnerMail::wanted(bool installed, bool offline, time_t seconds, int limitSeconds) {
    if (!installed) return false;
    // A negative limit turns the time rule off, leaving only offline jobs; a limit of 0 covers
    // every job. With 600, a job of exactly 600 seconds is mailed about.
    return offline || (limitSeconds >= 0 && seconds >= limitSeconds);
}

bool OwnerMail::validAddress(const char* address) {
    // The null test must come first, since the later ones read the string.
    if (address == nullptr || address[0] == '\0' || address[0] == '-' || strlen(address) > 254) return false;
    const char* at = strchr(address, '@');
    if (at == nullptr || at == address || at[1] == '\0' || strchr(at + 1, '@') != nullptr) return false;
    for (const char* p = address; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // Commas and semicolons are refused too, as mail programs may take them for separators
        // between several recipients.
        if (c <= 32 || c >= 127 || strchr("\"\\<>()[],;:", c) != nullptr) return false;
    }
    return true;
}

// Client and tool texts go into the mail's text only, never a line of their own.
static std::string oneLine(const char* text) {
    // Control bytes become "_", so a result of "a", a newline and "b" stays one line, "a_b".
    std::string out;
    for (const char* p = text; *p != '\0'; p++) out += (unsigned char)*p < 32 ? '_' : *p;
    return out;
}

std::string OwnerMail::text(const Server& c, const char* what, const char* result, time_t seconds) {
    bool ok = strcasecmp(result, "OK") == 0;
    char line[512];
    std::string out;
    snprintf(line, sizeof line, "Your %s on the Pyrelle server %s.\n\n", what, ok ? "has finished" : "failed");
    out += line;
    out += "Result: " + oneLine(ok ? "OK" : result) + "\n";
    char started[32];
    timeStampText(c.burnStartTime, started, sizeof started);
    // Hours are not wrapped into days: 3725 seconds give 1:02:05 and 90000 give 25:00:00.
    snprintf(line, sizeof line, "Started: %s, took %ld:%02ld:%02ld\n", started, (long)(seconds / 3600),
             (long)(seconds / 60 % 60), (long)(seconds % 60));
    out += line;
    if (c.disc.mediumType.length() > 0) out += "Medium: " + oneLine(c.disc.mediumType.cstr()) + "\n";
    if (c.options.copies > 1) {
        snprintf(line, sizeof line, "Copies: %d\n", (int)c.options.copies);
        out += line;
    }
    // A failed job gets no receipt line even when a receipt object exists.
    if (ok && c.receipt != nullptr && !c.receiptId.empty()) {
        out += "Receipt " + c.receiptId + ": " + c.receipt->summary() + "\n";
    }
    return out;
}

void OwnerMail::jobEnded(const Server& c, const char* what, const char* result) {
    try {
        // An anonymous connection has no account to take an address from.
        if (c.loginHash.equals("unknown") || c.user.length() == 0 || accounts == nullptr) return;
        time_t seconds = time(nullptr) - c.burnStartTime;
        if (!wanted(installOwnerMail, c.offline || c.options.burnOffline, seconds,
                    config.getActiveInt("mailOwnerAfterSeconds")))
            return;
        char hash[Server::LINE_SIZE];
        char address[Server::LINE_SIZE];
        accounts->getByID(c.user.cstr(), hash, address, sizeof address);
        // Only the address is needed, so the password hash is wiped before anything else happens.
        memset(hash, 0, sizeof hash);
        if (!validAddress(address)) {
            log.log(1, scratch.append("no mail to the owner of ")->append(c.user)->append(": no plain address"));
            return;
        }
        bool ok = strcasecmp(result, "OK") == 0;
        std::string body = text(c, what, result, seconds);
        if (!MailSender::send(ok ? "Pyrelle: your job has finished" : "Pyrelle: your job failed", address,
                              body.c_str()))
            log.log(1, scratch.append("the mail to ")->append(address)->append(" could not be sent"));
    } catch (Exception* e) {
        // The job is already over, so a failure here is logged and goes no further; the exception
        // was thrown by pointer and must be deleted.
        log.log(1, scratch.append("the owner's mail: ")->append(e->message));
        delete e;
    }
}

}  // namespace pyrelle
