#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <exception>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "base/SecureChannels.h"
#include "base/ServerLinks.h"
#include "base/Version.h"
#include "config/Config.h"
#include "config/InstallSettings.h"
#include "log/Log.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/CommandTable.h"
#include "protocol/ServerPro.h"
#include "protocol/ServerWaiter.h"
#include "protocol/UsageRecords.h"
#include "recording/ManifestWalk.h"
#include "recording/Receipt.h"
#include "status/Metrics.h"
#include "store/Session.h"
#include "tools/Process.h"

namespace pyrelle {

int32_t Server::idleSeconds = installIdleSeconds;
int32_t Server::silentAfterMs = ServerLinks::greetingDelayMs;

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
      imageSessionStart(-1),
      imageNextWritable(-1),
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
      showStart(false),
      session(nullptr),
      temporarySession(nullptr),
      projectFile(nullptr),
      quit(false),
      spoken(false),
      silent(false) {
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
    } else if (SecureChannels::peerOf(fd, peerName)) {
        log.log(2, scratch.append("peerName <")->append(peerName)->append("> over TLS"));
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        log.log(1, scratch.append("setsockopt SO_KEEPALIVE: ")->append(strerror(errno)));
    }
    inStream = fdopen(fd, "r");
    if (inStream == nullptr) return;
    void* buffer = mmap(nullptr, INPUT_BUFFER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) return;  // the stream's own small buffer does
    inBuffer.reset(static_cast<char*>(buffer));
    setvbuf(inStream, inBuffer.get(), _IOFBF, INPUT_BUFFER);
}

void Server::Unmap::operator()(char* buffer) const { munmap(buffer, INPUT_BUFFER); }

Server::~Server() {
    endSizeProbe();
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
    if (silent) ServerLinks::spoke();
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
    if (config.flacVersion.length() > 0 && config.getActiveBoolean("audioCDSupport")) toClient("HINT", "flac");
    if (config.getActiveBoolean("overburnSupport")) toClient("HINT", "overburnSupport");
    if (config.getActiveBoolean("verify")) toClient("HINT", "verify");
}

// ---------------------------------------------------------------- replies

bool Server::tagShown(const char* tag) const {
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return false;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return false;
    return true;
}

// Tag, blank, text and line feed in one write (or in the held lines), so
// that lines of one connection never mix. Write errors are noticed by the
// next read.
void Server::writeLine(const char* tag, const char* text) {
    size_t tagLength = strlen(tag);
    size_t textLength = strlen(text);
    if (holding) {
        held.append(tag, tagLength).append(1, ' ').append(text, textLength).append(1, '\n');
        // A long listing leaves in pieces of a socket buffer's size.
        if (held.size() >= HELD_LIMIT) {
            writeAll(held.data(), held.size());
            held.clear();
        }
        return;
    }
    size_t total = tagLength + 1 + textLength + 1;
    char stackBuffer[REPLY_SIZE + 64];
    char* out = total <= sizeof stackBuffer ? stackBuffer : new char[total];
    memcpy(out, tag, tagLength);
    out[tagLength] = ' ';
    memcpy(out + tagLength + 1, text, textLength);
    out[total - 1] = '\n';
    writeAll(out, total);
    if (out != stackBuffer) delete[] out;
}

void Server::writeAll(const char* bytes, size_t length) {
    // What the client is told of is recorded first.
    if (session != nullptr) session->settle();
    if (fd >= 0) pyrelle::writeAll(fd, bytes, length);
}

bool Server::inputBuffered() const {
#ifdef __GLIBC__
    return inStream != nullptr && inStream->_IO_read_ptr < inStream->_IO_read_end;
#else
    return false;
#endif
}

bool Server::inputWaiting() const {
    if (inStream == nullptr || fd < 0) return false;
    if (inputBuffered()) return true;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Server::flushReplies() {
    holding = false;
    if (held.empty()) return;
    writeAll(held.data(), held.size());
    held.clear();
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
    if (!inputWaiting()) flushReplies();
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
    holdReplies();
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
        // Connections that never sent a command since their greeting are
        // bounded apart (awaitCommand).
        if (ServerLinks::userCount() <= maximum) {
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
    flushReplies();
    while (!quit) readCommand();
    flushReplies();  // a client that sent its last commands and the end waits for them
}

bool Server::uploadInProgress() const {
    if (session != nullptr && session->hasOpenFile()) return true;
    const ServerPro* pro = dynamic_cast<const ServerPro*>(this);
    return pro != nullptr && pro->localFile != nullptr;
}

// A connection ends after idleSeconds without a command, also one that
// never sent any; one that sent nothing within the greeting delay after its
// greeting holds no user's place, only one of as many silent places.
bool Server::awaitCommand() {
    if (inStream == nullptr || fd < 0) return true;  // the read fails at once
    // A command already here is no wait: what is held for pipelined
    // commands stays held (a wait would send it).
    const bool ready = inputWaiting();
    ServerWaiter waiter(*this);
    if (!spoken && !silent && !ready && !waiter.waitForInput(silentAfterMs)) {
        int32_t bound = config.getActiveInt("maxOpenConnections");
        if (!ServerLinks::becameSilent(bound)) {
            log.log(2, "connection closed: too many connections without a command");
            toClient("INFO", "connection closed: %d connections are waiting without a command already", bound);
            return false;
        }
        silent = true;
    }
    if (idleSeconds > 0 && !ready) {
        while (!waiter.waitForInput(idleSeconds > INT32_MAX / 1000 ? INT32_MAX : idleSeconds * 1000)) {
            if (uploadInProgress()) continue;  // the client is between the pieces of a file
            log.log(2, "connection closed: idle");
            if (idleSeconds % 60 == 0) {
                toClient("INFO", "connection closed: no command for %d minutes", idleSeconds / 60);
            } else {
                toClient("INFO", "connection closed: no command for %d seconds", idleSeconds);
            }
            return false;
        }
    }
    spoken = true;
    if (silent) {
        silent = false;
        int32_t maximum = config.getActiveInt("maxOpenConnections");
        if (ServerLinks::spoke() > maximum) {
            // Greeted while it held no user's place; there is none now.
            openCommands++;
            err("%d users (the maximum) are already connected", maximum);
            return false;
        }
    }
    return true;
}

void Server::readCommand() {
    if (linePending) {
        linePending = false;
    } else if (!awaitCommand()) {
        quit = true;
        return;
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
    holdReplies();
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
    if (quit || !inputWaiting()) flushReplies();
}

}  // namespace pyrelle
