/*
 * Turns one received line into a handler call. Server::execute() splits the line into words,
 * decodes the arguments, finds the command in the sorted table, masks a password before anything
 * is logged, and then applies the checks in a fixed order: anonymous use, open project, unknown
 * command, TLS, argument count. Only a line that passes them all reaches its handler. A refusal on
 * the way mostly leaves as a thrown Exception pointer, and where upload bytes may still follow the
 * line they are discarded first.
 */
#include "protocol/CommandTable.h"

#include <strings.h>

#include <cstring>

#include "base/Exception.h"
#include "base/SecureChannels.h"
#include "config/Config.h"
#include "log/Log.h"

namespace pyrelle {

typedef CommandEntry E;

// Sorted by name without regard to case (strcasecmp order).
static const CommandEntry commands[] = {
    {"blank", 0, E::ANY, nullptr, 0, 0, &Server::cmdBlank},
    {"burnCopy", 0, E::ANY, nullptr, 0, 0, &Server::cmdBurnCopy},
    {"burnSession", 0, E::ANY, nullptr, 0, 0, &Server::cmdBurnSession},
    {"changePassword", 1, 1, nullptr, E::PASSWORD, 1, &Server::cmdChangePassword},
    {"client", 0, E::ANY, nullptr, 0, 0, &Server::cmdOk},
    {"closeSession", 0, E::ANY, nullptr, 0, 0, &Server::cmdCloseSession},
    {"getReceipt", 0, 0, nullptr, 0, 0, &Server::cmdGetReceipt},
    {"getSessionInfo", 0, E::ANY, nullptr, 0, 0, &Server::cmdGetSessionInfo},
    {"linkFile", 2, 2, nullptr, 0, 0, &Server::cmdLinkFile},
    {"linkTrack", 2, 2, nullptr, 0, 0, &Server::cmdLinkTrack},
    {"list", 1, 1, nullptr, 0, 0, &Server::cmdList},
    {"listProjects", 0, 0, nullptr, 0, 0, &Server::cmdListProjects},
    {"listSessions", 0, E::ANY, nullptr, 0, 0, &Server::cmdListSessions},
    {"loadProject", 1, 1, nullptr, 0, 0, &Server::cmdLoadProject},
    {"login", 2, 2, nullptr, E::PASSWORD, 2, &Server::cmdLogin},
    {"mkdir", 3, 3, nullptr, 0, 0, &Server::cmdMkdir},
    {"newAccount", 2, 2, nullptr, 0, 0, &Server::cmdNewAccount},
    {"newSession", 0, 1, nullptr, 0, 0, &Server::cmdNewSession},
    {"noop", 0, E::ANY, nullptr, 0, 0, &Server::cmdOk},
    {"openSession", 0, 1, nullptr, 0, 0, &Server::cmdOpenSession},
    {"putFile", 4, 4, nullptr, 0, 0, &Server::cmdPutFile},
    {"putFileContinue", 1, 1, nullptr, 0, 0, &Server::cmdPutFileContinue},
    {"putFileEnd", 2, 2, nullptr, 0, 0, &Server::cmdPutFileEnd},
    {"putFileStart", 1, 2, nullptr, 0, 0, &Server::cmdPutFileStart},
    {"putTrack", 2, 2, nullptr, 0, 0, &Server::cmdPutTrack},
    {"quit", 0, E::ANY, nullptr, 0, 0, &Server::cmdQuit},
    {"remove", 1, 1, nullptr, 0, 0, &Server::cmdRemove},
    {"resetOptions", 0, E::ANY, nullptr, 0, 0, &Server::cmdResetOptions},
    {"saveProject", 1, 1, nullptr, 0, 0, &Server::cmdSaveProject},
    {"setAcceptEmptyCD", 0, E::ANY, nullptr, E::NO_REPLY, 0, &Server::cmdFilterOutsideWait},
    {"setAcceptKey", 1, 1, "setAcceptKey <key>", 0, 0, &Server::cmdSetKeyText},
    {"setAcceptKey2", 0, E::ANY, nullptr, E::NO_REPLY, 0, &Server::cmdFilterOutsideWait},
    {"setAcceptMedium", 0, E::ANY, nullptr, E::NO_REPLY, 0, &Server::cmdFilterOutsideWait},
    {"setAcceptWithoutUserID", 0, E::ANY, nullptr, E::NO_REPLY, 0, &Server::cmdFilterOutsideWait},
    {"setBlankTOC", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setBootImage", 1, 1, "setBootImage <filename>", 0, 0, &Server::cmdSetBootImage},
    {"setBurnOffline", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setCloseCD", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setCopies", 1, 1, "missing or invalid argument", E::USAGE_REPLY, 0, &Server::cmdSetCopies},
    {"setDAO", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setDVDVideo", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setFormat", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setGap", 1, 1, "missing or invalid argument", E::USAGE_REPLY, 0, &Server::cmdSetGap},
    {"setHFS", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setHideContents", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setJoliet", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setLaserOff", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setMedium", 1, 1,
     "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD-R-DL | DVD+R-DL | BD-R | BD-RE]", 0, 0,
     &Server::cmdSetMedium},
    {"setNormalise", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setOverburn", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setProtocol", 1, 1, "invalid", 0, 0, &Server::cmdSetProtocol},
    {"setRejectEmptyCD", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setRejectWithoutUserID", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setRockRidge", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setShowCdrecord", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setShowMkisofs", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setShowStart", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetFlag},
    {"setSpareArea", 1, 1, "setSpareArea [none | min | default | max]", 0, 0, &Server::cmdSetSpareArea},
    {"setSpeed", 1, 1, "missing or invalid argument", E::USAGE_REPLY, 0, &Server::cmdSetSpeed},
    {"setTrackGap", 2, 2, "missing or invalid argument", E::USAGE_REPLY, 0, &Server::cmdSetTrackGap},
    {"setTrackText", 3, 3, "setTrackText <track> <title> <performer>", 0, 0, &Server::cmdSetTrackText},
    {"setVerify", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetVerify},
    {"setVolumeID", 1, 1, "setVolumeID <ID>", 0, 0, &Server::cmdSetKeyText},
    {"setWaitForEmptyCD", 0, E::ANY, nullptr, 0, 0, &Server::cmdSetWaitForEmptyCD},
    {"setWriteProtection", 1, 1, "setWriteProtection <key>", 0, 0, &Server::cmdSetKeyText},
    {"stat", 1, 1, nullptr, 0, 0, &Server::cmdStat},
    {"system", 0, 2, nullptr, 0, 0, &Server::cmdSystem},
    {"user", 0, 2, nullptr, 0, 0, &Server::cmdUser},
    {"vm", 0, E::ANY, nullptr, 0, 0, &Server::cmdOk},
};

// Taken from the array itself, so a new row needs no other change here; it must only go in at its
// sorted place, or find() will miss it or its neighbours.
static const int commandCount = sizeof commands / sizeof commands[0];

const CommandEntry* CommandTable::begin() { return commands; }
int CommandTable::size() { return commandCount; }

// Binary search that halves the range until the name matches or low passes high. For "LOGIN" the
// 69 rows give row 34 (setBlankTOC) first, then 16 (newAccount), 7, 11, 13 and at last 14, which
// is login. The pointer returned leads into the static table and must not be freed; nullptr means
// there is no such command.
const CommandEntry* CommandTable::find(const char* name) {
    int low = 0;
    int high = commandCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int c = strcasecmp(name, commands[middle].name);
        if (c == 0) return &commands[middle];
        if (c < 0) {
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return nullptr;
}

bool CommandTable::checkArguments(Server& connection, const CommandEntry& entry, int argc) {
    // ANY in maxArgs switches off the lower limit as well; minArgs is then not looked at.
    if (entry.maxArgs == CommandEntry::ANY) return true;
    if (argc >= entry.minArgs && argc <= entry.maxArgs) return true;
    // A wrong count ends in one of two ways: setSpeed without a value is answered through err()
    // and returns false, while linkFile with one argument throws "error in command". The caller
    // has to handle both.
    const char* message = entry.usage != nullptr ? entry.usage : "error in command";
    if (entry.flags & CommandEntry::USAGE_REPLY) {
        connection.err("%s", message);
        return false;
    }
    throw new Exception("%s", message);
}

// Commands that an anonymous connection may send while anonymous use is off.
static bool allowedAnonymously(const char* command) {
    // These names are compared without regard to case, as in find(), so that "LOGIN" is let
    // through just like "login". Without login in this list nobody could leave the anonymous state
    // while anonymous use is off.
    static const char* const allowed[] = {"client", "login", "newAccount", "setProtocol",
                                          "system", "user", "vm"};
    for (const char* name : allowed) {
        if (strcasecmp(command, name) == 0) return true;
    }
    return false;
}

// Lines recorded into an open project instead of being run.
static bool isProjectCommand(const char* command) {
    // Of these only mkdir is also in the command table; the other four are understood only while a
    // project is open and are otherwise answered as unknown commands.
    static const char* const recorded[] = {"add", "mkdir", "mv", "rm", "type"};
    for (const char* name : recorded) {
        if (strcasecmp(command, name) == 0) return true;
    }
    return false;
}

namespace {

const char kPasswordMask[] = "********";

// Clears the typed password from the word buffer when the command is over,
// whichever way it ends.
struct PasswordWipe {
    explicit PasswordWipe(char* w) : word(w) {}
    ~PasswordWipe() {
        // Clears the full LINE_SIZE bytes rather than the length of the word, so nothing is left
        // behind a zero byte that decoding may have moved forward.
        if (word != nullptr) memset(word, 0, Server::LINE_SIZE);
    }
    char* word;
};

}  // namespace

// Runs the line now in lineStr. The words are copied into the connection's own buffers, which stay
// valid while the handler runs, and every failure leaves by an exception or an error reply, so the
// caller must be ready to catch an Exception pointer.
void Server::execute() {
    openCommands++;

    int n = 0;
    {
        const char* p = lineStr;
        // Any run of white space separates two words, and leading or trailing blanks make no empty
        // word. Words past MAX_WORDS are not stored and do not count in argc.
        while (n < MAX_WORDS) {
            p += strspn(p, " \t\n\r\f\v");
            if (*p == '\0') break;
            size_t length = strcspn(p, " \t\n\r\f\v");
            memcpy(words[n], p, length);
            words[n][length] = '\0';
            p += length;
            n++;
        }
        // Unused words are emptied, so none still holds an argument of an earlier command. A
        // handler with an optional argument thus finds "" there.
        for (int i = n; i < MAX_WORDS; i++) words[i][0] = '\0';
    }
    // Decoding comes after the splitting, so a blank that was sent in encoded form stays inside
    // its argument. The command word itself is not decoded.
    for (int i = 1; i < MAX_WORDS; i++) decodeArgument(words[i]);

    const char* command = words[0];
    // The lookup is done early because the entry's flags decide whether the line must be masked
    // before it is logged; a missing entry is reported only further down.
    const CommandEntry* entry = n > 0 ? CommandTable::find(command) : nullptr;

    // The typed password never reaches a log line or a saved line: the line
    // buffer shows a mask in its place, the handler reads the word itself.
    PasswordWipe wipe(entry != nullptr && (entry->flags & CommandEntry::PASSWORD) && n > entry->passwordArg
                          ? words[entry->passwordArg]
                          : nullptr);
    // The line is rebuilt from the words: "login ann secret" becomes "login ann ********". "login
    // ann" has only two words, which is not more than passwordArg 2, so there is nothing to mask
    // and the line stays as it came.
    if (wipe.word != nullptr) {
        memset(lineStr, 0, sizeof lineStr);
        size_t used = 0;
        for (int i = 0; i < n && used < LINE_SIZE - 1; i++) {
            const char* shown = i == entry->passwordArg ? kPasswordMask : words[i];
            // snprintf() returns the length the text would have needed, so after a cut used can go
            // past the end of the buffer; the loop condition then stops before LINE_SIZE - used
            // could wrap around.
            int written = snprintf(lineStr + used, LINE_SIZE - used, i == 0 ? "%s" : " %s", shown);
            if (written < 0) break;
            used += (size_t)written;
        }
    }

    // One prefix test covers putFile, putFileStart, putFileContinue and putFileEnd.
    if (strncasecmp(command, "putFile", 7) == 0 || strcmp(command, "mkdir") == 0) {
        log.logf4("command: <%s>", lineStr);
    } else {
        log.logf3("command: <%s>", lineStr);
    }

    if (isAnonymous() && !config.getActiveBoolean("anonymousUse") && !allowedAnonymously(command)) {
        // The bytes that follow an upload line must be taken off the connection, or they would be
        // read as the next commands.
        discardUploadBytes();
        throw new Exception("Anonymous use is not permitted.");
    }

    // While a project is open, its commands are written to the file as received, with their
    // encoding intact, and get an ok without any check of their arguments.
    if (projectFile != nullptr) {
        if (isProjectCommand(command)) {
            fprintf(projectFile, "%s\n", lineStr);
            ok("%s", "");
            return;
        }
        // Listing leaves the project open; any other line, even an empty or unknown one, closes it
        // first and is then treated as usual.
        if (strcasecmp(command, "list") != 0) closeProjectFile();
    }

    if (n == 0) throw new Exception("empty command");
    if (entry == nullptr) {
        // Saved only at this point, after the masking and after the check for anonymous use, so a
        // line refused there leaves no file.
        saveLineStr();
        throw new Exception("unknown command");
    }
    // Where TLS is to carry the passwords, a command carrying one on the
    // plain port is refused without looking at it.
    if ((entry->flags & CommandEntry::PASSWORD) && config.refusesPlainTextLogins() && !SecureChannels::isSecure(fd))
        throw new Exception("Passwords are accepted over TLS only (port %d).", (int)config.getTlsPortNo());
    int argc = n - 1;
    // A refused upload line is still followed by its bytes.
    bool fits = false;
    try {
        fits = CommandTable::checkArguments(*this, *entry, argc);
    } catch (Exception*) {
        discardUploadBytes();
        // Passes the same Exception pointer on, so it must not be deleted here.
        throw;
    }
    if (!fits) {
        discardUploadBytes();
        return;
    }
    char* argv[MAX_WORDS];
    // All MAX_WORDS pointers are set, not just the first n, so an argv entry past argc is an empty
    // string and not a wild pointer. argv[0] is the command word, which lets one handler such as
    // cmdSetFlag serve many commands.
    for (int i = 0; i < MAX_WORDS; i++) argv[i] = words[i];
    (this->*(entry->handler))(argc, argv);
}

}  // namespace pyrelle
