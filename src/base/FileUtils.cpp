#include "base/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

void skipBytes(FILE* in, int64_t n) {
    char piece[16384];
    while (n > 0) {
        size_t want = n < (int64_t)sizeof piece ? (size_t)n : sizeof piece;
        size_t got = fread(piece, 1, want, in);
        if (got == 0) return;
        n -= (int64_t)got;
    }
}

bool writeFileAtomically(const char* path, const char* data, int64_t len, int mode, int uid,
                         int gid) {
    std::string tmpl = std::string(path) + ".tmpXXXXXX";
    std::string name = tmpl;
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = true;
    int64_t done = 0;
    while (ok && done < len) {
        ssize_t n = ::write(fd, data + done, (size_t)(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += n;
        }
    }
    if (ok && fchmod(fd, (mode_t)mode) != 0) ok = false;
    if (ok && (uid != -1 || gid != -1) && fchown(fd, (uid_t)uid, (gid_t)gid) != 0) ok = false;
    if (ok && fsync(fd) != 0) ok = false;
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
    // Make the rename itself durable.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace pyrelle
