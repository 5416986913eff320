#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <exception>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "base/ServerLinks.h"
#include "base/Version.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/CommandTable.h"
#include "protocol/UsageRecords.h"
#include "status/Metrics.h"
#include "store/Session.h"

namespace pyrelle {

const char* timeStampText(time_t when, char* buffer, size_t size) {
    struct tm t;
    localtime_r(&when, &t);
    // strftime: the optimiser's truncation warning of snprintf cannot fire.
    if (size == 0 || strftime(buffer, size, "%Y%m%d %H:%M:%S", &t) == 0) {
        if (size > 0) buffer[0] = '\0';
    }
    return buffer;
}

Server::Server(int descriptor)
    : connectionNumber(0),
      readerIndex(-1),
      writerIndex(-1),
      startTime(0),
      sessionTime(0),
      queueTime(0),
      writeStartTime(0),
      fd(-1),
      inStream(nullptr),
      runLogCounter(0),
      linesSaved(0),
      lineTooLong(false),
      bytesAnnounced(0),
      openCommands(0),
      offline(false),
      linePending(false),
      peerName(""),
      clientSystem("unknown"),
      clientSystemDetail("unknown"),
      clientUserID("unknown"),
      clientUserName("unknown"),
      user("unknown"),
      loginHash("unknown"),
      reloadBeforeVerify(true),
      showCdrecord(false),
      showMkisofs(false),
      session(nullptr),
      temporarySession(nullptr),
      projectFile(nullptr),
      quit(false) {
    memset(lineStr, 0, sizeof lineStr);
    memset(words, 0, sizeof words);
    // The defaults of protocol 1 apply until the client chooses another.
    options.protocol = 1;
    options.reset();
    disc.reset();

    startTime = time(nullptr);
    char when[32];
    log.log(2, scratch.append("Server::Server started ")->append(timeStampText(startTime, when, sizeof when)));

    connectionNumber = ServerLinks::opened();

    fd = descriptor;
    if (fd < 0) return;
    peerName = "unknown";
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, (struct sockaddr*)&addr, &len) == 0 && len >= sizeof addr &&
        addr.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
            peerName = text;
            log.log(2, scratch.append("peerName <")->append(text)->append("> port = ")
                           ->append((int32_t)ntohs(addr.sin_port)));
        }
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        log.log(1, scratch.append("setsockopt SO_KEEPALIVE: ")->append(strerror(errno)));
    }
    inStream = fdopen(fd, "r");
}

Server::~Server() {
    // Out of the server's list of sockets to shut at exit before it closes.
    ServerLinks::forget(fd);
    // The stream owns the descriptor: closing it closes the connection, once.
    if (inStream != nullptr) {
        fclose(inStream);
        inStream = nullptr;
    } else if (fd >= 0) {
        close(fd);
    }
    if (fd >= 0) {
        try {
            UsageRecords::recordConnect(*this);
        } catch (Exception* e) {
            log.log(1, scratch.append("Exception: ")->append(e->message));
            delete e;
        }
    }
    // After the usage record: a session ends its audio track and writes its
    // info file, and a temporary session leaves the spool.
    leaveSessions();
    closeProjectFile();
    delete temporarySession;
    temporarySession = nullptr;
    if (ServerLinks::closed()) {
        try {
            ServerLinks::reload();
        } catch (Exception* e) {
            log.log(1, scratch.append("Exception: ")->append(e->message));
            delete e;
        }
    }
    char when[32];
    log.log(2, scratch.append("Server::~Server terminated ")
                   ->append(timeStampText(time(nullptr), when, sizeof when)));
}

String* Server::preparerText(const char* text) { return new String(text); }

void Server::checkMediumSupport(const char* medium) {
    // Every connection object is a DVDplusRW, which decides.
    throw new Exception("No %s writer available!", medium);
}

// The plain uploads: the bytes go to the open session, which the commands
// have required.
void Server::putFileContinue(FILE* stream, int32_t length) {
    session->putFileContinue(stream, (int64_t)length);
    ok("file continued");
}

void Server::putFileEnd(int32_t mode, time_t time) { session->putFileEnd(mode, time); }

void Server::putFileStart(const char* name, const char*) { session->putFileStart(name); }

// The disc checks are in DiscChecks.cpp, the recorder runs in Recorders.cpp.
bool Server::isMediumOK() { return plainMediumCheck(); }
void Server::writeDVD() { throw new Exception("DVD writing not supported"); }

void Server::sendFeatures() {
    if (config.getActiveBoolean("anonymousUse")) toClient("HINT", "anonymousUse");
    if (config.getActiveBoolean("audioCDSupport")) toClient("HINT", "audioCDSupport");
    if (config.getActiveBoolean("cdrdao")) toClient("HINT", "cdrdao");
    if (config.getActiveBoolean("copySupport") && config.getCanReadCDs()) toClient("HINT", "copySupport");
    toClient("HINT", "defaultSpeed %d", config.getDefaultSpeed());
    if (config.getMaxCopies() > 1) toClient("HINT", "maxCopies %d", config.getMaxCopies());
    toClient("HINT", "maxSpeed %d", config.getMaxSpeed());
    if (config.getActiveBoolean("MP3decoding")) toClient("HINT", "mp3");
    if (config.getActiveBoolean("oggDecoding")) toClient("HINT", "ogg");
    if (config.getActiveBoolean("overburnSupport")) toClient("HINT", "overburnSupport");
    if (config.getActiveBoolean("verify")) toClient("HINT", "verify");
}

// ---------------------------------------------------------------- replies

bool Server::tagShown(const char* tag) const {
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return false;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return false;
    return true;
}

// Tag, blank, text and line feed in one write, so that lines of one
// connection never mix. Write errors are noticed by the next read.
void Server::writeLine(const char* tag, const char* text) {
    size_t tagLength = strlen(tag);
    size_t textLength = strlen(text);
    size_t total = tagLength + 1 + textLength + 1;
    char stackBuffer[REPLY_SIZE + 64];
    char* out = total <= sizeof stackBuffer ? stackBuffer : new char[total];
    memcpy(out, tag, tagLength);
    out[tagLength] = ' ';
    memcpy(out + tagLength + 1, text, textLength);
    out[total - 1] = '\n';
    if (fd >= 0) writeAll(fd, out, total);
    if (out != stackBuffer) delete[] out;
}

static void cutAtLineFeed(char* text) {
    char* lf = strchr(text, '\n');
    if (lf != nullptr) *lf = '\0';
}

void Server::finalReply(const char* tag, const char* text) {
    if (offline) return;
    if (openCommands == 0) {
        log.logf3("error: openCommands = %d", openCommands);
        return;
    }
    writeLine(tag, text);
    openCommands--;
}

void Server::finalReplyV(const char* tag, const char* format, va_list args) {
    if (offline) return;
    char text[REPLY_SIZE];
    vsnprintf(text, sizeof text, format, args);
    cutAtLineFeed(text);
    finalReply(tag, text);
}

void Server::ok(const char* format, ...) {
    va_list args;
    va_start(args, format);
    finalReplyV("OK", format, args);
    va_end(args);
}

void Server::err(const char* format, ...) {
    // By command, only for the commands of the table: a client's own words
    // would make a series each.
    const CommandEntry* command = CommandTable::find(words[0]);
    metrics.error("command", command != nullptr ? command->name : "unknown");
    va_list args;
    va_start(args, format);
    finalReplyV("ERR", format, args);
    va_end(args);
}

void Server::err(String* tmp) {
    if (tmp == nullptr) {
        err("%s", "");
        return;
    }
    std::string text(tmp->cstr());
    String::free(tmp);
    err("%s", text.c_str());
}

void Server::toClient(const char* tag, const char* format, ...) {
    if (offline || !tagShown(tag)) return;
    char text[REPLY_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cutAtLineFeed(text);
    writeLine(tag, text);
}

void Server::toClient(const char* tag, String* tmp) {
    if (tmp == nullptr) return;
    if (!offline && tagShown(tag)) {
        if (tmp->indexOf("\n") >= 0) {
            log.log(1, "Server::toClient: str contains \\n");
        } else {
            writeLine(tag, tmp->cstr());
        }
    }
    String::free(tmp);
}

void Server::noReply() {
    if (openCommands > 0) openCommands--;
}

// ---------------------------------------------------------------- command loop

void Server::greeting() {
    toClient("INFO", "Pyrelle Pro %s", kVersion);
    sendFeatures();
    FILE* greetingFile = fopen(config.getGreetingPath().cstr(), "re");
    if (greetingFile != nullptr) {
        char line[LINE_SIZE];
        while (fgets(line, sizeof line, greetingFile) != nullptr) toClient("INFO", "%s", line);
        fclose(greetingFile);
    }
    openCommands++;
    if (config.getProblemLevel() < Config::PROBLEM_BROKEN) {
        int32_t maximum = config.getActiveInt("maxOpenConnections");
        if (ServerLinks::connections() <= maximum) {
            ok("connected");
        } else {
            err("%d users (the maximum) are already connected", maximum);
            quit = true;
        }
    } else {
        char host[4096];
        if (gethostname(host, sizeof host) != 0) host[0] = '\0';
        host[sizeof host - 1] = '\0';
        err("server configuration error - see http://%s:%d/ for details", host,
            config.getActiveInt("portNo"));
        quit = true;
    }
}

void Server::run() {
    greeting();
    while (!quit) readCommand();
}

void Server::readCommand() {
    if (linePending) {
        linePending = false;
    } else if (!readLine()) {
        log.logf3("fgets(..., inStream) == NULL");
        quit = true;
        return;
    }
    if (lineTooLong) {
        lineTooLong = false;
        openCommands++;
        err("command too long");
        log.log(1, "exception: command too long");
        return;
    }
    lineStr[LINE_SIZE - 1] = '\0';
    lineStr[strcspn(lineStr, "\n\r")] = '\0';
    for (const char* p = lineStr; *p != '\0'; p++) {
        if ((unsigned char)*p < 32) {
            openCommands++;
            err("command contains control-characters");
            quit = true;
            return;
        }
    }
    try {
        execute();
    } catch (Exception* e) {
        err("%s", e->message.cstr());
        log.log(1, scratch.append("exception: ")->append(e->message));
        delete e;
    } catch (const std::exception& e) {
        // Not one of ours (out of memory, a library): the connection ends,
        // unwinding releases its session and drives; the server goes on.
        log.log(1, scratch.append("exception: ")->append(e.what()));
        quit = true;
    } catch (...) {
        log.log(1, "exception: unknown");
        quit = true;
    }
}

}  // namespace pyrelle
