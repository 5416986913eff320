#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "accounts/AccountNames.h"
#include "accounts/Accounts.h"
#include "accounts/PasswordHash.h"
#include "base/Exception.h"
#include "base/RandomPassword.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/MailSender.h"
#include "protocol/Server.h"
#include "tools/Process.h"

namespace pyrelle {

bool parseDecimal(const char* text, int32_t& value);

static Accounts& currentAccounts() {
    if (accounts == nullptr) throw new Exception("Cannot open %s.", config.getAccountsPath().cstr());
    return *accounts;
}

void Server::cmdOk(int, char**) { ok("%s", ""); }

void Server::cmdQuit(int, char**) {
    log.logf3("connection terminated by client");
    ok("%s", "");
    quit = true;
}

void Server::cmdSystem(int argc, char** argv) {
    if (argc >= 1) clientSystem = argv[1];
    if (argc >= 2) clientSystemDetail = argv[2];
    ok("%s", "");
}

void Server::cmdUser(int argc, char** argv) {
    if (argc >= 1 && strcasecmp(argv[1], "noID") != 0) clientUserID = argv[1];
    if (argc >= 2) clientUserName = argv[2];
    // Only an anonymous connection is named by what the client says, once.
    if (isAnonymous() && user.equals("unknown")) {
        char name[LINE_SIZE];
        if (!clientUserID.equals("unknown")) {
            snprintf(name, sizeof name, "%s-%s-%s", clientSystem.cstr(), clientUserID.cstr(),
                     clientUserName.cstr());
        } else {
            snprintf(name, sizeof name, "%s-%s", clientSystem.cstr(), clientUserName.cstr());
        }
        user = name;
    }
    ok("%s", "");
}

void Server::cmdSetProtocol(int, char** argv) {
    int32_t value;
    if (!parseDecimal(argv[1], value)) throw new Exception("invalid");
    options.protocol = value;
    if (value >= 2) {
        showCdrecord = true;
        showMkisofs = true;
    }
    ok("%s", "");
}

int32_t Server::wrongPasswordPause = 1000;

// Slows password guessing down to one try a second on this connection;
// other connections go on at once, since no lock is held while it waits.
static void pauseAfterWrongPassword() {
    int32_t ms = Server::wrongPasswordPause;
    if (ms <= 0) return;
    struct timespec rest = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// argv[2] is the typed password (the line buffer shows a mask instead).
void Server::cmdLogin(int, char** argv) {
    if (options.protocol > 2) {
        // The name as the accounts file keeps it, so that the user text of
        // sessions and projects is the same however it was typed.
        std::string name(argv[1]);
        for (char& c : name)
            if (c == ':') c = '_';
        const char* refusal = AccountNames::loginRefusal(name.c_str());
        if (refusal != nullptr) throw new Exception("%s", refusal);
        try {
            currentAccounts().login(name.c_str(), argv[2]);
        } catch (Exception* e) {
            if (e->message.equals("Invalid password.") || e->message.equals("Unknown user.")) {
                pauseAfterWrongPassword();
            }
            throw;
        }
        user = name.c_str();
        // The hash itself is not kept: only "unknown" (anonymous) means anything.
        loginHash = "*";
    }
    ok("LOGIN completed");
}

void Server::cmdChangePassword(int, char** argv) {
    requireLogin();
    String* hash = newPasswordHash(argv[1]);
    try {
        currentAccounts().changePassword(user.cstr(), hash->cstr());
    } catch (Exception*) {
        delete hash;
        throw;
    }
    delete hash;
    ok("%s", "");
}

static bool hasControlByte(const char* text) {
    for (const char* p = text; *p != '\0'; p++) {
        if ((unsigned char)*p < 32) return true;
    }
    return false;
}

// name@domain: the password goes to it by mail, so that a typing slip is
// told at once and not by a mail that never arrives.
static bool looksLikeAddress(const char* address) {
    const char* at = strrchr(address, '@');
    return at != nullptr && at != address && at[1] != '\0';
}

static bool mailPassword(const char* name, const char* address, const char* password) {
    char text[Server::LINE_SIZE * 2 + 64];
    snprintf(text, sizeof text, "User: %s, Password: %s\n", name, password);
    return MailSender::send("Pyrelle Account", address, text);
}

void Server::cmdNewAccount(int, char** argv) {
    const char* name = argv[1];
    const char* address = argv[2];
    if (config.getActiveBoolean("managedAccounts")) throw new Exception("Ask the admin for an account!");
    const char* refusal = AccountNames::refusal(name);
    if (refusal != nullptr) throw new Exception("%s", refusal);
    if (hasControlByte(address)) throw new Exception("invalid e-mail address");
    if (!looksLikeAddress(address)) throw new Exception("invalid e-mail address: name@domain expected");

    char password[9];
    randomPassword(password);
    String* hash = newPasswordHash(password);
    try {
        currentAccounts().addAccount(name, hash->cstr(), address);
    } catch (Exception*) {
        delete hash;
        throw;
    }
    delete hash;

    bool sent = false;
    try {
        sent = mailPassword(name, address, password);
    } catch (Exception* e) {
        log.log(1, scratch.append("newAccount: ")->append(e->message));
        delete e;
    }
    memset(password, 0, sizeof password);
    if (sent) {
        ok("added");
        return;
    }
    currentAccounts().removeAccount(name);
    throw new Exception(scratch.append("Sending an eMail to ")->append(address)->append(" failed."));
}

}  // namespace pyrelle
