#include "store/Store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/File.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "queues/Reservation.h"
#include "queues/ServiceWaiter.h"
#include "store/Session.h"

namespace pyrelle {

Store* store = nullptr;

const char* const Store::INFO_FILE = "Pyrelle.info";

namespace {

int32_t clampInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Whole blocks that bytes take, rounded up.
int64_t blocksOf(int64_t bytes, uint32_t blockSize) {
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize + 1;
}

// The user part of an id: "/" and "-" made "_", cut at 63 characters.
std::string idUserPart(const char* user) {
    std::string s(user == nullptr ? "" : user);
    if (s.size() > 63) s.resize(63);
    for (char& c : s) {
        if (c == '/' || c == '-') c = '_';
    }
    return s;
}

std::string join(const String& dir, const char* name) {
    std::string path(dir.cstr());
    path += '/';
    path += name;
    return path;
}

class DirCloser {
public:
    explicit DirCloser(DIR* d) : dir(d) {}
    ~DirCloser() {
        if (dir != nullptr) closedir(dir);
    }
    DIR* dir;
};

}  // namespace

String* Store::sessionId(const char* user, const char* name) {
    std::string id = idUserPart(user);
    id += '-';
    std::string n(name == nullptr ? "" : name);
    for (char& c : n) {
        if (c == '/' || c == '-') c = '_';
    }
    id += n;
    if (id.size() > 64) id.resize(64);
    return new String(id.c_str());
}

void Store::waitForWriters() {
    while (writerStatus.writerStarving(deviceTable.getDeviceCount())) sleep(1);
}

void Store::deleteTree(const char* path) {
    waitForWriters();
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);
        return;
    }
    DIR* dir = opendir(path);
    if (dir != nullptr) {
        DirCloser closer(dir);
        std::string base(path);
        base += '/';
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            deleteTree((base + entry->d_name).c_str());
        }
    }
    rmdir(path);
}

Store::Store()
    : spoolDir(),
      maxOpenSessions(0),
      openSessions(0),
      sessionsTotal(0),
      slots(nullptr),
      slotCount(0),
      sessionQueue(Queue::CAPACITY),
      blockSize(1),
      reservedBlocks(0),
      maxSizeInKBytes(0),
      sizeInKBytes(0),
      imageFileOnSpool() {
    File spool(config.getActiveValue("spoolDir"));
    spoolDir = spool.getPath();
    maxOpenSessions = config.getActiveInt("maxOpenSessions");
    slotCount = maxOpenSessions > 0 ? maxOpenSessions : 0;
    slots = new Session*[slotCount > 0 ? slotCount : 1]();

    try {
        struct statvfs fs;
        if (statvfs(spoolDir.cstr(), &fs) != 0) throw new Exception("spoolDir does not exist");
        blockSize = fs.f_frsize > 0 ? (uint32_t)fs.f_frsize : 1;
        int64_t reserved = (int64_t)config.getReservedMBytes() * 1048576 / blockSize;
        reservedBlocks = reserved < 0 ? 0 : reserved > UINT32_MAX ? UINT32_MAX : (uint32_t)reserved;
        maxSizeInKBytes = clampInt32((int64_t)config.getMaxMBytesInSpoolDir() * 1024);

        if (!config.getImageOnTheFly()) {
            int writers = deviceTable.getDeviceCount();
            if (writers > WriterStatus::ENTRIES) writers = WriterStatus::ENTRIES;
            for (int i = 0; i < writers; i++) {
                const char* image = deviceTable.getDevice(i).imageFile.cstr();
                FILE* f = fopen(image, "we");
                if (f == nullptr) throw new Exception("can't create imageFile");
                fclose(f);
                struct stat imageStat, spoolStat;
                if (stat(image, &imageStat) != 0) throw new Exception("can't stat imageFile");
                if (stat(spoolDir.cstr(), &spoolStat) != 0) throw new Exception("can't stat spoolDir");
                log.logf3("imageFileDevice = %d, spoolDirDevice = %d", (int)imageStat.st_dev,
                          (int)spoolStat.st_dev);
                if (imageStat.st_dev == spoolStat.st_dev) {
                    imageFileOnSpool[i] = true;
                    maxSizeInKBytes = clampInt32((int64_t)maxSizeInKBytes -
                                                 (int64_t)config.getMaxMBytesPerSession() * 1024);
                }
            }
        }

        DIR* dir = opendir(spoolDir.cstr());
        if (dir == nullptr) throw new Exception("spoolDir does not exist");
        DirCloser closer(dir);
        int64_t size = 0;
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            std::string path = join(spoolDir, entry->d_name);
            if (!isSession(path.c_str())) continue;
            int32_t files = 0, tracks = 0, kb = 0;
            Session::readInfo(path.c_str(), files, tracks, kb);
            sessionsTotal++;
            size += kb;
        }
        sizeInKBytes = clampInt32(size);
    } catch (Exception*) {
        delete[] slots;
        throw;
    }
    log.logf3("sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %d", sessionsTotal, sizeInKBytes,
              (int)reservedBlocks);
}

Store::~Store() { delete[] slots; }

bool Store::isSession(const char* path) const {
    std::string info(path);
    info += '/';
    info += INFO_FILE;
    struct stat st;
    return stat(info.c_str(), &st) == 0;
}

bool Store::isOpen(const char* id) const {
    for (int32_t i = 0; i < slotCount; i++) {
        if (slots[i] != nullptr && slots[i]->getId().equals(id)) return true;
    }
    return false;
}

bool Store::isImageFileOnSpool(int writer) const {
    return writer >= 0 && writer < WriterStatus::ENTRIES && imageFileOnSpool[writer];
}

int32_t Store::getOpenSessions() {
    std::lock_guard<std::mutex> guard(lock);
    return openSessions;
}

int32_t Store::getSessionsTotal() {
    std::lock_guard<std::mutex> guard(lock);
    return sessionsTotal;
}

int32_t Store::getSizeInKBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return sizeInKBytes;
}

Session* Store::createSession(ServiceWaiter& connection, const char* name, const char* user,
                              bool isNew) {
    String id(sessionId(user, name));
    int32_t number = connection.connectionNumber();
    sessionQueue.add(number);
    try {
        if (waitForService(connection, sessionQueue, maxOpenSessions - 1, number) != 0) {
            throw new Exception("Waiting for session cancelled.");
        }
        std::lock_guard<std::mutex> guard(lock);
        return createSession3(connection, id, isNew);
    } catch (Exception*) {
        sessionQueue.remove(number);
        throw;
    }
}

Session* Store::createSession3(ServiceWaiter& connection, const String& id, bool isNew) {
    if (isOpen(id.cstr())) throw new Exception("The session ID is already active.");
    std::string dir = join(spoolDir, id.cstr());
    bool existing = isSession(dir.c_str());
    if (existing && isNew) {
        remove(id.cstr());
        existing = false;
    } else if (existing) {
        // Touched so that it counts as recently used.
        utimes(dir.c_str(), nullptr);
    } else {
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0) throw new Exception("Cannot get session directory.");
    }
    int32_t free = -1;
    for (int32_t i = 0; i < slotCount && free < 0; i++) {
        if (slots[i] == nullptr) free = i;
    }
    // Checked before the session exists: its destruction would need the lock.
    if (free < 0) throw new Exception("internal error in Store::createSession3");
    Session* session = new Session(*this, connection.connection(), connection.connectionNumber(), id,
                                   dir.c_str());
    if (!existing) sessionsTotal++;
    slots[free] = session;
    openSessions++;
    return session;
}

void Store::unregister(Session* session) {
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < slotCount; i++) {
        if (slots[i] == session) {
            slots[i] = nullptr;
            openSessions--;
            sessionQueue.remove(session->getOwnerNumber());
            return;
        }
    }
    log.log(3, "internal error in Store::unregister");
}

void Store::removeSession(const char* id) {
    std::lock_guard<std::mutex> guard(lock);
    if (isOpen(id)) throw new Exception("Cannot remove an active session.");
    remove(id);
}

void Store::remove(const char* id) {
    std::string dir = join(spoolDir, id);
    if (isSession(dir.c_str())) {
        int32_t files = 0, tracks = 0, kb = 0;
        Session::readInfo(dir.c_str(), files, tracks, kb);
        sessionsTotal--;
        sizeInKBytes -= kb;
        if (sizeInKBytes < 0) sizeInKBytes = 0;
    }
    log.log(3, scratch.append("remove(")->append(dir.c_str())->append(")"));
    deleteTree(dir.c_str());
    log.log(3, scratch.append("remove(")->append(dir.c_str())->append(")"));
}

int Store::listSessions(const char* user, String** names, int capacity) {
    std::string prefix = idUserPart(user) + "-";
    DIR* dir = opendir(spoolDir.cstr());
    if (dir == nullptr) throw new Exception("can't open spoolDir");
    DirCloser closer(dir);
    int n = 0;
    while (n < capacity) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        names[n++] = new String(entry->d_name + prefix.size());
    }
    return n;
}

void Store::getSessionInfo(const char* user, const char* name, int32_t& files, int32_t& tracks,
                           int32_t& kb) {
    String id(sessionId(user, name));
    std::string dir = join(spoolDir, id.cstr());
    log.log(3, scratch.append("dir = ")->append(dir.c_str()));
    files = tracks = kb = 0;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    Session::readInfo(dir.c_str(), files, tracks, kb);
}

int64_t Store::reserveBlocks() const {
    int64_t reserve = reservedBlocks;
    if (config.getImageOnTheFly()) return reserve;
    int writers = deviceTable.getDeviceCount();
    if (writers > WriterStatus::ENTRIES) writers = WriterStatus::ENTRIES;
    int64_t perImage = blocksOf((int64_t)config.getMaxMBytesPerSession() * 1048576, blockSize);
    for (int i = 0; i < writers; i++) {
        if (!imageFileOnSpool[i]) continue;
        struct stat st;
        int64_t taken = stat(deviceTable.getDevice(i).imageFile.cstr(), &st) == 0 ? blocksOf(st.st_size, blockSize) : 0;
        // An image already larger than a session holds its room itself.
        if (perImage > taken) reserve += perImage - taken;
    }
    return reserve;
}

void Store::freeSpace(bool mustRemove) {
    for (;;) {
        struct statvfs fs;
        if (statvfs(spoolDir.cstr(), &fs) != 0) throw new Exception("can't stat spoolDir");
        // Counted in fragments, the unit of the reserve.
        int64_t available = (int64_t)fs.f_bavail * (fs.f_frsize > 0 ? fs.f_frsize : 1) / blockSize;
        int64_t reserve = reserveBlocks();
        if (!mustRemove && available > reserve && sizeInKBytes <= maxSizeInKBytes) return;

        log.logf4("freeSpace: free = %d, reserved = %d", clampInt32(available), clampInt32(reserve));
        if (sizeInKBytes > maxSizeInKBytes) {
            log.logf4("sizeInKBytes = %d, maxSizeInKBytes = %d", sizeInKBytes, maxSizeInKBytes);
        }

        DIR* dir = opendir(spoolDir.cstr());
        if (dir == nullptr) throw new Exception("can't open spoolDir");
        std::string oldest;
        {
            DirCloser closer(dir);
            struct timespec oldestTime = {0, 0};
            bool found = false;
            while (struct dirent* entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                std::string path = join(spoolDir, entry->d_name);
                if (!isSession(path.c_str()) || isOpen(entry->d_name)) continue;
                struct stat st;
                if (stat(path.c_str(), &st) != 0) continue;
                if (!found || st.st_mtim.tv_sec < oldestTime.tv_sec ||
                    (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec)) {
                    found = true;
                    oldestTime = st.st_mtim;
                    oldest = entry->d_name;
                }
            }
            if (!found) throw new Exception("out of disk space");
        }
        remove(oldest.c_str());
        std::string path = join(spoolDir, oldest.c_str());
        if (isSession(path.c_str())) {
            // It would be picked again and again with the lock held.
            log.log(1, scratch.append("freeSpace: cannot remove ")->append(path.c_str()));
            throw new Exception("out of disk space");
        }
        mustRemove = false;
    }
}

void Store::writeAll(const char* bytes, int32_t count, int fd) {
    int32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, (size_t)(count - done));
        if (n >= 0) {
            done += (int32_t)n;
            continue;
        }
        switch (errno) {
            case EINTR:
                break;
            case EBADF:
                throw new Exception("bad file descriptor");
            case EFBIG:
                throw new Exception("file to big");
            case EIO:
                throw new Exception("hardware error");
            case ENOSPC:
                // The disk is full though the numbers said otherwise: make
                // room for certain, or the retry would fail for ever.
                freeSpace(true);
                break;
            default:
                throw new Exception("unknown error");
        }
    }
}

void Store::write(const char* bytes, int32_t count, int fd) {
    std::lock_guard<std::mutex> guard(lock);
    waitForWriters();
    int32_t kb = count > 0 ? (count - 1) / 1024 + 1 : 0;
    sizeInKBytes += kb;
    try {
        freeSpace();
        writeAll(bytes, count, fd);
    } catch (Exception*) {
        sizeInKBytes -= kb;
        if (sizeInKBytes < 0) sizeInKBytes = 0;
        throw;
    }
}

}  // namespace pyrelle
