/*
 * Small helpers shared by the command handlers: decoding of arguments, checks of paths, login and
 * session, and the saving of received lines for later study. saveLineStr() writes the line buffer
 * to a numbered file under the log directory and then lets keepNewest() thin that directory out.
 * The file counter and the lock are shared by all connections, while linesSaved limits each
 * connection by itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
        // Only a whole component of two dots is refused, wherever it stands: "a/../b" and ".."
        // throw, "a/..b" passes because that component is three characters long.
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
static std::mutex savedFilesLock;

namespace {

struct SavedFile {
    struct timespec modified;
    std::string name;
};

bool olderThan(const SavedFile& a, const SavedFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    // Equal times fall back to the name, so the order of removal is always defined.
    return a.name < b.name;
}

// Keeps at most keep files in dir: when there are more, the oldest are
// removed down to nine tenths of keep, so that the times of all files are
// looked at only now and then, not at every line saved.
void keepNewest(const std::string& dir, size_t keep) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        // Some file systems report no type here, so unknown entries are kept for now and lstat()
        // decides below.
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) names.push_back(e->d_name);
    }
    closedir(d);
    if (names.size() <= keep) return;
    std::vector<SavedFile> files;
    for (const std::string& name : names) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(SavedFile{st.st_mtim, name});
    }
    if (files.size() <= keep) return;
    // With keep 100 and 101 files, 101 - (100 - 10) = 11 files go and 90 stay, so the next ten
    // saves need no sorting.
    size_t excess = files.size() - (keep - keep / 10);
    std::partial_sort(files.begin(), files.begin() + excess, files.end(), olderThan);
    for (size_t i = 0; i < excess; i++) unlink((dir + "/" + files[i].name).c_str());
}

}  // namespace

void Server::saveLineStr() {
    // A client sending nothing but unknown lines must not fill the disk.
    if (linesSaved >= MAX_SAVED_LINES) return;
    // Counted before the file is opened, so failed attempts use up the connection's allowance too.
    linesSaved++;
    int number = savedLines.fetch_add(1);
    std::string dir = std::string(config.getActiveValue("logDir").cstr()) + "/lineStr";
    char name[64];
    snprintf(name, sizeof name, "/pid%04d.%03d", (int)getpid(), number);
    std::string path = dir + name;
    // Held until the return, so that two connections never write and thin out the directory at the
    // same time.
    std::lock_guard<std::mutex> guard(savedFilesLock);
    makeParentDirs(path.c_str());
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        log.logf3("saveLineStr(): cannot save lineStr");
        return;
    }
    // The whole buffer is written, not just the text up to the first zero byte, so a complete save
    // has exactly sizeof lineStr bytes.
    ssize_t n = write(out, lineStr, sizeof lineStr);
    if (n != (ssize_t)sizeof lineStr) log.logf3("saveLineStr(): n != sizeof lineStr");
    close(out);
    keepNewest(dir, MAX_SAVED_FILES);
}

}  // namespace pyrelle
