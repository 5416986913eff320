// The upload steps of ServerPro with the local-file check: a client on the
// server's own host may name the path of the file it uploads; when the
// server can read that file and its bytes equal the uploaded ones, the file
// is linked into the session instead of being copied. The check is either
// undecided (local file open), decided for a link (linked) or given up (an
// ordinary upload).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/File.h"
#include "base/FileUtils.h"
#include "log/Log.h"
#include "protocol/ServerPro.h"
#include "store/Session.h"
#include "store/Store.h"

namespace pyrelle {

namespace {

const size_t LOCAL_PIECE = 65536;

// True when the next count bytes of local equal expected.
bool localBytesEqual(FILE* local, const char* expected, size_t count) {
    char piece[LOCAL_PIECE];
    while (count > 0) {
        size_t want = count < LOCAL_PIECE ? count : LOCAL_PIECE;
        if (fread(piece, 1, want, local) != want) return false;
        if (memcmp(piece, expected, want) != 0) return false;
        expected += want;
        count -= want;
    }
    return true;
}

bool atEnd(FILE* local) {
    char byte;
    return fread(&byte, 1, 1, local) == 0 && !ferror(local);
}

}  // namespace

static void endCheck(ServerPro& connection) {
    if (connection.localFile != nullptr) {
        fclose(connection.localFile);
        connection.localFile = nullptr;
    }
    delete[] connection.compareBuffer;
    connection.compareBuffer = nullptr;
}

// The spool holds other clients' uploads, readable by the server alone: a
// client must not have them linked into its session by sending their first
// bytes. real is an absolute path without links.
static bool insideSpool(const char* real) {
    if (store == nullptr) return false;
    char* spool = realpath(store->getSpoolDir().cstr(), nullptr);
    bool inside = false;
    if (spool != nullptr) {
        size_t n = strlen(spool);
        inside = strncmp(real, spool, n) == 0 && (real[n] == '/' || real[n] == '\0');
    }
    free(spool);
    return inside;
}

// Opens the file the client named, when it may be linked: an absolute path
// (a relative one means nothing on the server), resolved once, outside the
// spool, an ordinary file. The path resolved is the one that is linked later.
static FILE* openLocalFile(ServerPro& connection) {
    const char* path = connection.localPath.cstr();
    if (path[0] != '/') return nullptr;
    char* real = realpath(path, nullptr);
    if (real == nullptr) return nullptr;
    FILE* f = nullptr;
    if (!insideSpool(real)) {
        // Not blocking on a FIFO; no link may replace the file meanwhile.
        int fd = open(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            f = fdopen(fd, "r");
            if (f != nullptr) {
                connection.localReal = real;
                connection.localDevice = st.st_dev;
                connection.localInode = st.st_ino;
                fd = -1;
            }
        }
        if (fd >= 0) close(fd);
    }
    free(real);
    return f;
}

bool ServerPro::localFileUnchanged() {
    char* real = realpath(localPath.cstr(), nullptr);
    bool same = real != nullptr && localReal.equals(real);
    free(real);
    struct stat st;
    same = same && lstat(localReal.cstr(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == localDevice &&
           st.st_ino == localInode && !insideSpool(localReal.cstr());
    if (!same) log.log(3, scratch.append(localPath)->append(" changed since it was checked"));
    return same;
}

void ServerPro::putFileStart(const char* name, const char* path) {
    endCheck(*this);
    linked = false;
    if (path != nullptr && path[0] != '\0' && peerName.equals("127.0.0.1")) {
        File file(path);
        localPath = file.getPath();
        FILE* f = openLocalFile(*this);
        if (f != nullptr) {
            localFile = f;
            uploadName = name;
            compareBuffer = new char[compareCapacity];
            compared = 0;
            return;
        }
    }
    Server::putFileStart(name, path);
}

// Gives up the check: the bytes compared so far (count of them in the
// buffer) start an ordinary upload of the name in the session.
static void startOrdinaryUpload(ServerPro& connection, int32_t count, bool mismatch) {
    if (mismatch) log.log(3, scratch.append(connection.localPath)->append(" does not match"));
    try {
        connection.session->putFileStart(connection.uploadName.cstr());
        connection.session->putFileContinue(connection.compareBuffer, count);
    } catch (Exception*) {
        endCheck(connection);
        throw;
    }
    endCheck(connection);
}

void ServerPro::putFileContinue(FILE* stream, int32_t length) {
    if (linked) {
        skipBytes(stream, length);
        ok("file linked");
        return;
    }
    if (localFile == nullptr) {
        Server::putFileContinue(stream, length);
        return;
    }
    int32_t rest = length;
    bool mismatch = false;
    int32_t chunk = 0;
    while (rest > 0 && compared < compareCapacity) {
        chunk = rest < compareCapacity - compared ? rest : compareCapacity - compared;
        if (fread(compareBuffer + compared, 1, (size_t)chunk, stream) != (size_t)chunk) {
            throw new Exception("unexpected end of inStream");
        }
        rest -= chunk;
        if (!localBytesEqual(localFile, compareBuffer + compared, (size_t)chunk)) {
            mismatch = true;
            break;
        }
        compared += chunk;
    }
    if (!mismatch && compared == compareCapacity && localFileUnchanged()) {
        skipBytes(stream, rest);
        endCheck(*this);
        session->linkFile(localReal.cstr(), uploadName.cstr());
        linked = true;
        ok("file linked");
        return;
    }
    if (mismatch || compared == compareCapacity) {
        // What the client sent is stored as sent.
        try {
            startOrdinaryUpload(*this, mismatch ? compared + chunk : compared, mismatch);
        } catch (Exception*) {
            skipBytes(stream, rest);
            throw;
        }
        session->putFileContinue(stream, (int64_t)rest);
        ok("file continued");
        return;
    }
    ok("file continued");
}

void ServerPro::putFileEnd(int32_t mode, time_t time) {
    if (linked) return;  // the link keeps the local file's own mode and times
    if (localFile == nullptr) {
        Server::putFileEnd(mode, time);
        return;
    }
    // Every uploaded byte matched and fewer than the compare capacity were
    // sent. Linked only when the local file holds nothing more: a client must
    // not get the rest of a file of the server by sending its first bytes
    // (or none at all).
    if (atEnd(localFile) && localFileUnchanged()) {
        endCheck(*this);
        session->linkFile(localReal.cstr(), uploadName.cstr());
        linked = true;
        return;
    }
    startOrdinaryUpload(*this, compared, false);
    session->putFileEnd(mode, time);
}

}  // namespace pyrelle
