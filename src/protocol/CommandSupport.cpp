#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/Server.h"

namespace pyrelle {

void Server::decodeArgument(char* word) {
    if (options.protocol > 3) {
        decodePercent(word, config.getActiveBoolean("useUTF8"));
    } else {
        decodeBackslash(word);
    }
}

std::string Server::encodeName(const char* text) { return encodeNameText(text); }

void Server::checkPath(const char* name) {
    const char* p = name;
    for (;;) {
        size_t length = strcspn(p, "/");
        if (length == 2 && p[0] == '.' && p[1] == '.') throw new Exception("file name contains /../");
        if (p[length] == '\0') return;
        p += length + 1;
    }
}

void Server::requireLogin() {
    if (isAnonymous()) throw new Exception("Not logged in.");
}

void Server::requireSession() {
    if (session == nullptr) throw new Exception("no open session");
}

static std::atomic<int> savedLines{0};

void Server::saveLineStr() {
    int number = savedLines.fetch_add(1);
    String* path = scratch.append(config.getActiveValue("logDir"));
    char name[64];
    snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", (int)getpid(), number);
    path->append(name);
    makeParentDirs(path->cstr());
    int out = open(path->cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    String::free(path);
    if (out < 0) {
        log.logf3("saveLineStr(): cannot save lineStr");
        return;
    }
    ssize_t n = write(out, lineStr, sizeof lineStr);
    if (n != (ssize_t)sizeof lineStr) log.logf3("saveLineStr(): n != sizeof lineStr");
    close(out);
}

}  // namespace pyrelle
