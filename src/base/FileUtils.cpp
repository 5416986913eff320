#include "base/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace pyrelle {

void makeParentDirs(const char* path) {
    if (path == nullptr) return;
    // Any length is handled: the prefix is built in a string of its own.
    std::string p(path);
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/' || p[i - 1] == '/') continue;
        mkdir(p.substr(0, i).c_str(), 0700);
    }
}

size_t writeAll(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

void skipBytes(FILE* in, int64_t n) {
    while (n > 0) {
        const char* bytes;
        size_t got = readBuffered(in, (uint64_t)n > SIZE_MAX ? SIZE_MAX : (size_t)n, &bytes);
        if (got == 0) return;
        n -= (int64_t)got;
    }
}

size_t readBuffered(FILE* in, size_t want, const char** bytes) {
    if (want == 0) return 0;
#ifdef __GLIBC__
    if (in->_IO_read_ptr >= in->_IO_read_end) {
        // getc refills the whole buffer with one read; the byte is put back
        // in place (the one pushback the library guarantees).
        int c = getc_unlocked(in);
        if (c == EOF) return 0;
        ungetc(c, in);
    }
    size_t held = (size_t)(in->_IO_read_end - in->_IO_read_ptr);
    size_t n = want < held ? want : held;
    *bytes = in->_IO_read_ptr;
    in->_IO_read_ptr += n;
    return n;
#else
    // Elsewhere the buffer is out of reach: a copy through one of our own.
    static thread_local std::vector<char> piece(1 << 18);
    size_t n = fread(piece.data(), 1, want < piece.size() ? want : piece.size(), in);
    *bytes = piece.data();
    return n;
#endif
}

namespace {

const char TEMPORARY_SUFFIX[] = ".tmp";
const size_t TEMPORARY_RANDOM = 6;  // the XXXXXX of mkostemp

// The temporaries being written now, so that removeRewriteTemporaries
// running at the same time (a reload) leaves them alone.
// Known by device and inode: the two may name the directory differently.
typedef std::pair<dev_t, ino_t> FileKey;
std::mutex writingLock;
std::set<FileKey>& writing() {
    static std::set<FileKey>* files = new std::set<FileKey>();  // never destroyed
    return *files;
}

class Writing {
public:
    Writing() : registered(false), key() {}
    ~Writing() {
        if (!registered) return;
        std::lock_guard<std::mutex> guard(writingLock);
        writing().erase(key);
    }
    // Lock held.
    void add(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return;
        key = FileKey(st.st_dev, st.st_ino);
        registered = writing().insert(key).second;
    }

private:
    bool registered;
    FileKey key;
};

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

bool isTemporaryOf(const char* entry, const std::string& base) {
    size_t n = strlen(entry);
    size_t prefix = base.size() + sizeof TEMPORARY_SUFFIX - 1;
    if (n != prefix + TEMPORARY_RANDOM) return false;
    if (strncmp(entry, base.c_str(), base.size()) != 0) return false;
    if (strncmp(entry + base.size(), TEMPORARY_SUFFIX, sizeof TEMPORARY_SUFFIX - 1) != 0) return false;
    for (size_t i = prefix; i < n; i++) {
        char c = entry[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

int removeTemporariesBeside(const std::string& path) {
    std::string dir = directoryOf(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    std::lock_guard<std::mutex> guard(writingLock);
    while (struct dirent* entry = readdir(d)) {
        if (!isTemporaryOf(entry->d_name, base)) continue;
        std::string name = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (writing().count(FileKey(st.st_dev, st.st_ino)) != 0) continue;
        if (unlink(name.c_str()) == 0) removed++;
    }
    closedir(d);
    return removed;
}

}  // namespace

int removeRewriteTemporaries(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    std::string given(path);
    int removed = removeTemporariesBeside(given);
    // writeFileAtomically callers may write beside a link's target.
    char* real = realpath(path, nullptr);
    if (real != nullptr) {
        std::string target(real);
        free(real);
        // A second pass over the same directory finds nothing more.
        if (target != given) removed += removeTemporariesBeside(target);
    }
    return removed;
}

bool writeFileAtomically(const char* path, const char* data, int64_t len, int mode, int uid,
                         int gid, bool durable) {
    std::string name = std::string(path) + TEMPORARY_SUFFIX + std::string(TEMPORARY_RANDOM, 'X');
    int fd;
    Writing registered;
    {
        // Made and registered in one step: a removal running now either
        // does not see the file yet or knows that it is being written.
        std::lock_guard<std::mutex> guard(writingLock);
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return false;
        registered.add(fd);
    }

    bool ok = len <= 0 || writeAll(fd, data, (size_t)len) == (size_t)len;
    if (ok && fchmod(fd, (mode_t)mode) != 0) ok = false;
    if (ok && (uid != -1 || gid != -1) && fchown(fd, (uid_t)uid, (gid_t)gid) != 0) ok = false;
    if (ok && durable && fsync(fd) != 0) ok = false;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(name.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(name.c_str());
        errno = saved;
        return false;
    }
    if (!durable) return true;
    // Make the rename itself durable.
    std::string dir = directoryOf(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace pyrelle
