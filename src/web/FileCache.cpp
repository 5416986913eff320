/*
 * Reads whole files into strings and keeps copies in memory, so that an unchanged file costs one
 * stat and no read. A copy is used only while the file's identity still matches. entries, ages and
 * total describe the same set of copies and must change together under lock. Opening and reading
 * happen outside the lock, so a slow file does not hold up other threads.
 */
#include "web/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace pyrelle {

namespace {

// The change time catches a rewrite whose modification time was set back, and the inode catches a
// file replaced by renaming.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};

    static Identity of(const struct stat& st) {
        Identity id;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.modified = st.st_mtim;
        id.changed = st.st_ctim;
        return id;
    }
    bool operator==(const Identity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct Entry {
    Identity id;
    std::string contents;
    // The entry's own place in ages, so drop can unlink it without a search; list iterators stay
    // valid when other elements go.
    std::list<std::string>::iterator age;
};

std::mutex lock;
std::unordered_map<std::string, Entry> entries;
std::list<std::string> ages;  // oldest first
size_t total = 0;

// The caller holds lock and passes a valid iterator, not end(). The size and the place in ages
// must be used before the entry is erased.
void drop(std::unordered_map<std::string, Entry>::iterator it) {
    total -= it->second.contents.size();
    ages.erase(it->second.age);
    entries.erase(it);
}

// On an error out keeps what was read so far, and the caller clears it.
bool readAll(int fd, std::string& out) {
    out.clear();
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(chunk, (size_t)n);
    }
}

}  // namespace

FileCache::Result FileCache::read(const std::string& path, std::string& out, size_t limit, Admit admit) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        Identity id = Identity::of(st);
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(path);
        if (it != entries.end() && it->second.id == id) {
            out = it->second.contents;
            return READ;
        }
        if (it != entries.end()) drop(it);
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return MISSING;
    if (admit && !admit(fd, path)) {
        close(fd);
        return MISSING;
    }
    // What is kept is described by the descriptor's own status, taken before
    // the read: a file changed meanwhile is read again next time.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Decided by the size before reading; out is left untouched, as it is for MISSING.
    if (regular && (size_t)st.st_size > limit) {
        close(fd);
        return TOO_LARGE;
    }
    bool whole = readAll(fd, out);
    close(fd);
    // A directory opens but cannot be read: its contents are empty, as before.
    if (!whole) out.clear();
    // A size that differs from the bytes read means the file changed meanwhile: status 100 but 120
    // read is handed out and not kept.
    if (!regular || !whole || (size_t)st.st_size != out.size() || out.size() > MAX_FILE) return READ;
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(path);
    // Another thread may have stored the same path while this one was reading; its copy is
    // replaced so that total does not count both.
    if (it != entries.end()) drop(it);
    while (total + out.size() > MAX_TOTAL && !ages.empty()) drop(entries.find(ages.front()));
    ages.push_back(path);
    Entry& e = entries[path];
    e.id = Identity::of(st);
    e.contents = out;
    e.age = std::prev(ages.end());
    total += out.size();
    return READ;
}

void FileCache::clear() {
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
    ages.clear();
    total = 0;
}

}  // namespace pyrelle
