/*
 * Keeps the sessions stored as directories under the spool directory and accounts for the disk
 * space they use. Construction counts what is already on disk; after that, opening, closing and
 * removing sessions keep the slot table and the totals in step under one mutex. An upload first
 * reserves its size under that mutex, which may delete the oldest closed sessions, then writes
 * with the mutex released, and takes it again if the write fails or the disk turns out full.
 * Private helpers such as makeRoom and isOpen expect the mutex to be held already, and it is not
 * recursive.
 */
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
const char* const Store::TEMPORARY_MARK = "Pyrelle.temporary";

namespace {

// Saturates instead of wrapping: a limit of 3,000,000 MB is 3,072,000,000 KB, which becomes
// 2,147,483,647 rather than a negative number.
int32_t clampInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Whole blocks that bytes take, rounded up.
int64_t blocksOf(int64_t bytes, uint32_t blockSize) {
    // Subtracting 1 first keeps exact multiples from gaining a block: with 4096-byte blocks, 4096
    // bytes give 1 and 4097 give 2. Zero and negative sizes give 0.
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize + 1;
}

// A user part of 63 characters plus the "-" already fills the 64 allowed for the whole id.
const size_t MAX_ID_USER = 63;
const size_t MAX_ID = 64;

// A part of an id: "/" and "-" made "_".
std::string idPart(const char* text) {
    // A null text counts as an empty one, since std::string must not be built from a null pointer.
    std::string s(text == nullptr ? "" : text);
    for (char& c : s) {
        // With "-" replaced, the first "-" of an id is the separator: user "a-b" with name "c"
        // gives "a_b-c", while "a" with "b-c" gives "a-b_c". Replacing "/" keeps the id a single
        // directory name.
        if (c == '/' || c == '-') c = '_';
    }
    return s;
}

// The blocks a piece of bytes may take when appended to a file: its own, a
// block that the file's last one did not fill, and the file's block map.
int64_t pieceBlocks(int64_t bytes, uint32_t blockSize) {
    if (bytes <= 0) return 0;
    int64_t blocks = blocksOf(bytes, blockSize);
    // For 1 MiB in 4096-byte blocks this is 256 + 1 + 1 = 258.
    return blocks + 1 + blocks / 256;
}

// Counts a piece as in flight from its reservation until it is written.
class InFlight {
public:
    // Does not add to the counter: the caller has already done so under the store's lock, and this
    // object takes care of the subtraction alone.
    InFlight(std::atomic<int64_t>& counter, int64_t blocks) : counter(counter), blocks(blocks) {}
    // Runs on normal return and on a throw alike, so a failed write does not stay counted as in
    // flight.
    ~InFlight() { counter -= blocks; }

private:
    std::atomic<int64_t>& counter;
    int64_t blocks;
};

// Puts a file back to its length before a failed write, so that what the
// accounting gave back is not on disk either.
void undoPartialWrite(int fd, int64_t written) {
    if (written <= 0) return;
    // The written bytes are taken to end at the current file position: at position 1000 with 300
    // written, the file is cut to 700. A failed lseek gives -1 and is caught by the next check.
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < (off_t)written) return;
    // The position moves back together with the length; otherwise the next write would leave a gap
    // of zeros.
    if (ftruncate(fd, end - (off_t)written) == 0) lseek(fd, end - (off_t)written, SEEK_SET);
}

std::string join(const String& dir, const char* name) {
    std::string path(dir.cstr());
    path += '/';
    path += name;
    return path;
}

// Closes the directory stream on every way out of a scope, including exceptions thrown while
// reading entries.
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
    std::string userPart = idPart(user);
    std::string id = userPart + "-" + idPart(name);
    // Checked after the replacement, which keeps lengths unchanged, and before anything on disk is
    // touched.
    if (userPart.size() > MAX_ID_USER || id.size() > MAX_ID) {
        throw new Exception("The session ID is too long.");
    }
    return new String(id.c_str());
}

void Store::waitForWriters() {
    while (writerStatus.writerStarving(deviceTable.getDeviceCount())) sleep(1);
}

// Works depth first, and pauses for the recorders before each entry rather than once, so a large
// tree gives way in the middle of its deletion.
int64_t Store::deleteTree(const char* path) {
    waitForWriters();
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
        // Links and other special files are unlinked too but add 0 to the result; a file that
        // could not be unlinked adds 0 as well.
        if (unlink(path) != 0 || !S_ISREG(st.st_mode)) return 0;
        // The size comes from the lstat made before the unlink. A file of 1025 bytes counts as 2
        // KB.
        return ((int64_t)st.st_size + 1023) / 1024;
    }
    int64_t kb = 0;
    DIR* dir = opendir(path);
    if (dir != nullptr) {
        DirCloser closer(dir);
        std::string base(path);
        base += '/';
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            kb += deleteTree((base + entry->d_name).c_str());
        }
    }
    // Fails if an entry could not be deleted, and the directory then stays. The result is not
    // reported; makeRoom finds out by looking for the session again.
    rmdir(path);
    return kb;
}

// Uses the same lstat and per-file rounding as deleteTree, so both give equal figures for an
// unchanged tree.
int64_t Store::treeKBytes(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return ((int64_t)st.st_size + 1023) / 1024;
    if (!S_ISDIR(st.st_mode)) return 0;
    int64_t kb = 0;
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    DirCloser closer(dir);
    std::string base(path);
    base += '/';
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        kb += treeKBytes((base + entry->d_name).c_str());
    }
    return kb;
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
      imageFileOnSpool(),
      roomKnown(false),
      roomBlocks(0),
      chargedBlocks(0),
      bytesSinceAnswer(0),
      inFlightBlocks(0),
      removals(0) {
    File spool(config.getActiveValue("spoolDir"));
    spoolDir = spool.getPath();
    maxOpenSessions = config.getActiveInt("maxOpenSessions");
    slotCount = maxOpenSessions > 0 ? maxOpenSessions : 0;
    // The trailing () sets every pointer to null, which is what marks a slot as free. One element
    // is allocated even when slotCount is 0; the loops go by slotCount.
    slots = new Session*[slotCount > 0 ? slotCount : 1]();

    try {
        struct statvfs fs;
        if (statvfs(spoolDir.cstr(), &fs) != 0) throw new Exception("spoolDir does not exist");
        // The fallback of 1 keeps the divisions by blockSize from dividing by zero.
        blockSize = fs.f_frsize > 0 ? (uint32_t)fs.f_frsize : 1;
        // 200 MB with 4096-byte blocks gives 51,200 blocks. The product is formed in 64 bits, then
        // limited to the range of the 32-bit field.
        int64_t reserved = (int64_t)config.getReservedMBytes() * 1048576 / blockSize;
        reservedBlocks = reserved < 0 ? 0 : reserved > UINT32_MAX ? UINT32_MAX : (uint32_t)reserved;
        maxSizeInKBytes = clampInt32((int64_t)config.getMaxMBytesInSpoolDir() * 1024);

        if (!config.getImageOnTheFly()) {
            int writers = deviceTable.getDeviceCount();
            // imageFileOnSpool has ENTRIES elements, so devices beyond that are not looked at here
            // or in reserveBlocks.
            if (writers > WriterStatus::ENTRIES) writers = WriterStatus::ENTRIES;
            for (int i = 0; i < writers; i++) {
                const char* image = deviceTable.getDevice(i).imageFile.cstr();
                // Mode "w" creates the file or empties an existing one, which shows that it can be
                // written and gives stat something to examine.
                FILE* f = fopen(image, "we");
                if (f == nullptr) throw new Exception("can't create imageFile");
                fclose(f);
                struct stat imageStat, spoolStat;
                if (stat(image, &imageStat) != 0) throw new Exception("can't stat imageFile");
                if (stat(spoolDir.cstr(), &spoolStat) != 0) throw new Exception("can't stat spoolDir");
                log.logf3("imageFileDevice = %d, spoolDirDevice = %d", (int)imageStat.st_dev,
                          (int)spoolStat.st_dev);
                // Equal device numbers mean that image and spool share one file system, so the
                // sessions must leave room for the image.
                if (imageStat.st_dev == spoolStat.st_dev) {
                    imageFileOnSpool[i] = true;
                    // Taken off once per image on the spool: 10,000 MB with sessions of up to 700
                    // MB leaves 10,240,000 - 716,800 = 9,523,200 KB.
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
            int64_t kb = 0;
            // Entries that are not sessions, and temporary ones just removed, count neither in the
            // total nor in the size.
            if (!takeStock(entry->d_name, kb)) continue;
            sessionsTotal++;
            size += kb;
        }
        sizeInKBytes = clampInt32(size);
    } catch (Exception*) {
        // The destructor does not run for an object whose constructor throws, so the array has to
        // be freed here.
        delete[] slots;
        throw;
    }
    log.logf3("sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %d", sessionsTotal, sizeInKBytes,
              (int)reservedBlocks);
}

// Frees the table alone; the sessions it points to belong to the callers of createSession.
Store::~Store() { delete[] slots; }

bool Store::takeStock(const char* name, int64_t& kBytes) {
    std::string path = join(spoolDir, name);
    struct stat st;
    // Repairs happen in directories of the spool, never through a link.
    bool directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // No connection is open while a store is made: every temporary session
    // on disk belongs to a connection that is gone (a killed server's).
    std::string mark = path + "/" + TEMPORARY_MARK;
    if (directory && lstat(mark.c_str(), &st) == 0) {
        log.log(2, scratch.append("Store: removing the temporary session ")->append(path.c_str()));
        deleteTree(path.c_str());
        return false;
    }
    if (!isSession(path.c_str())) return false;
    // Comes before readInfo so that the figures counted are those left after the repair.
    if (directory) Session::recover(path.c_str());
    int32_t files = 0, tracks = 0, kb = 0;
    Session::readInfo(path.c_str(), files, tracks, kb);
    kBytes = kb;
    return true;
}

// The info file is what makes a directory a session. Anything else in the spool is passed over by
// the stock-taking and by the search for sessions to remove.
bool Store::isSession(const char* path) const {
    std::string info(path);
    info += '/';
    info += INFO_FILE;
    struct stat st;
    return stat(info.c_str(), &st) == 0;
}

// Reads the slot table without locking, so callers hold the lock. A session's directory name is
// its id, which lets makeRoom pass directory entries straight in.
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
                              bool isNew, bool temporary) {
    String id(sessionId(user, name));
    int32_t number = connection.connectionNumber();
    // The number stays queued while the session is open. unregister takes it out at the end, or
    // the catch below does if opening fails.
    sessionQueue.add(number);
    try {
        // Waits without the lock, because a closing session needs the lock in unregister to give
        // up its place.
        if (waitForService(connection, sessionQueue, maxOpenSessions - 1, number) != 0) {
            throw new Exception("Waiting for session cancelled.");
        }
        std::lock_guard<std::mutex> guard(lock);
        return createSession3(connection, id, isNew, temporary);
    } catch (Exception*) {
        sessionQueue.remove(number);
        throw;
    }
}

Session* Store::createSession3(ServiceWaiter& connection, const String& id, bool isNew,
                              bool temporary) {
    if (isOpen(id.cstr())) throw new Exception("The session ID is already active.");
    std::string dir = join(spoolDir, id.cstr());
    bool existing = isSession(dir.c_str());
    if (existing && isNew) {
        // Lowers sessionsTotal, and clearing existing makes the step below raise it again, so
        // replacing a session leaves the total unchanged.
        remove(id.cstr());
        existing = false;
    } else if (existing) {
        // Touched so that it counts as recently used.
        utimes(dir.c_str(), nullptr);
    } else {
        struct stat st;
        // Something of that name exists without an info file, so it is not a session and is not
        // taken over.
        if (lstat(dir.c_str(), &st) == 0) throw new Exception("Cannot get session directory.");
    }
    int32_t free = -1;
    for (int32_t i = 0; i < slotCount && free < 0; i++) {
        if (slots[i] == nullptr) free = i;
    }
    // Checked before the session exists: its destruction would need the lock.
    if (free < 0) throw new Exception("internal error in Store::createSession3");
    // Built before the counters and the slot change, so a throwing constructor leaves nothing to
    // undo in them.
    Session* session = new Session(*this, connection.connectionNumber(), id,
                                   dir.c_str(), temporary);
    if (!existing) sessionsTotal++;
    slots[free] = session;
    openSessions++;
    return session;
}

// Takes the lock itself, so a session must not be destroyed by code that holds it. The session is
// matched by pointer, and an unknown one changes nothing but the log.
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
        // Read before the deletion, which takes the info file with it. A directory without that
        // file is deleted without changing the totals.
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
    std::string prefix = idPart(user) + "-";
    DIR* dir = opendir(spoolDir.cstr());
    if (dir == nullptr) throw new Exception("can't open spoolDir");
    DirCloser closer(dir);
    int n = 0;
    while (n < capacity) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // The "-" in the prefix keeps user "ann" from matching "anna-x". For "ann-disc_1" the name
        // returned is "disc_1", in its stored form with replacements.
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        names[n++] = new String(entry->d_name + prefix.size());
    }
    return n;
}

void Store::getSessionInfo(const char* user, const char* name, int32_t& files, int32_t& tracks,
                           int32_t& kb) {
    // Cleared first, so that each early return below reports zeros.
    files = tracks = kb = 0;
    String* made = nullptr;
    try {
        made = sessionId(user, name);
    } catch (Exception* e) {
        delete e;  // no session has an id that long
        return;
    }
    String id(made);
    std::string dir = join(spoolDir, id.cstr());
    log.log(3, scratch.append("dir = ")->append(dir.c_str()));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    Session::readInfo(dir.c_str(), files, tracks, kb);
}

int64_t Store::reserveBlocks() const {
    int64_t reserve = reservedBlocks;
    // Without image files there is nothing to hold back beyond the configured reserve.
    if (config.getImageOnTheFly()) return reserve;
    int writers = deviceTable.getDeviceCount();
    if (writers > WriterStatus::ENTRIES) writers = WriterStatus::ENTRIES;
    int64_t perImage = blocksOf((int64_t)config.getMaxMBytesPerSession() * 1048576, blockSize);
    for (int i = 0; i < writers; i++) {
        if (!imageFileOnSpool[i]) continue;
        struct stat st;
        // An image that cannot be examined counts as taking nothing, which keeps its full room
        // reserved.
        int64_t taken = stat(deviceTable.getDevice(i).imageFile.cstr(), &st) == 0 ? blocksOf(st.st_size, blockSize) : 0;
        // An image already larger than a session holds its room itself.
        if (perImage > taken) reserve += perImage - taken;
    }
    // With 4096-byte blocks, a 700 MB session limit and an image of 100 MB on the spool, 179,200 -
    // 25,600 = 153,600 blocks are added to the reserve.
    return reserve;
}

void Store::freeSpace(bool mustRemove) { makeRoom(0, mustRemove); }

void Store::makeRoom(int64_t bytes, bool mustRemove) {
    // Stays the same through the loop and is booked once, on whichever return accepts the piece.
    int64_t charge = pieceBlocks(bytes, blockSize);
    for (;;) {
        // write has already added the piece to sizeInKBytes, so the limit is tested with it
        // included.
        bool withinSize = sizeInKBytes <= maxSizeInKBytes;
        // The last answer still shows room for everything charged since: the
        // disk has it too (deletions only add to it).
        if (!mustRemove && withinSize && roomKnown && chargedBlocks < roomBlocks &&
            bytesSinceAnswer < RECHECK_BYTES) {
            // The test looks at earlier charges: with roomBlocks 1000 and chargedBlocks 990, a
            // piece of 258 passes and makes it 1248, so the next piece asks the disk again.
            chargedBlocks += charge;
            bytesSinceAnswer += bytes;
            return;
        }
        // Read first: a piece that ends meanwhile is then counted twice, never
        // not at all.
        int64_t unseen = inFlightBlocks;
        struct statvfs fs;
        if (statvfs(spoolDir.cstr(), &fs) != 0) throw new Exception("can't stat spoolDir");
        // Counted in fragments, the unit of the reserve.
        int64_t available = (int64_t)fs.f_bavail * (fs.f_frsize > 0 ? fs.f_frsize : 1) / blockSize;
        int64_t reserve = reserveBlocks();
        roomKnown = true;
        roomBlocks = available - reserve;
        // Pieces reserved but perhaps not yet on disk are missing from the answer, so the new
        // tally starts with them.
        chargedBlocks = unseen;
        bytesSinceAnswer = 0;
        if (!mustRemove && available > reserve && withinSize) {
            chargedBlocks += charge;
            bytesSinceAnswer += bytes;
            return;
        }

        log.logf4("freeSpace: free = %d, reserved = %d", clampInt32(available), clampInt32(reserve));
        if (!withinSize) {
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
                // Open sessions are skipped whatever their age; if no closed one is left, the
                // search ends in "out of disk space".
                if (!isSession(path.c_str()) || isOpen(entry->d_name)) continue;
                struct stat st;
                if (stat(path.c_str(), &st) != 0) continue;
                // The directory's modification time decides, which createSession3 renews on
                // reopening. Nanoseconds settle ties within a second.
                if (!found || st.st_mtim.tv_sec < oldestTime.tv_sec ||
                    (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec)) {
                    found = true;
                    oldestTime = st.st_mtim;
                    // Copied into a string, since the entry does not outlive the directory stream
                    // closed at the end of this block.
                    oldest = entry->d_name;
                }
            }
            if (!found) throw new Exception("out of disk space");
        }
        remove(oldest.c_str());
        removals++;
        // The deletion made the last answer outdated, so the next round has to ask statvfs.
        roomKnown = false;
        std::string path = join(spoolDir, oldest.c_str());
        if (isSession(path.c_str())) {
            // It would be picked again and again with the lock held.
            log.log(1, scratch.append("freeSpace: cannot remove ")->append(path.c_str()));
            throw new Exception("out of disk space");
        }
        // One removal satisfies the demand; further rounds remove more only while the room or the
        // size limit requires it.
        mustRemove = false;
    }
}

void Store::writeAll(const char* bytes, int32_t count, int fd, uint64_t removalsSeen) {
    int32_t done = 0;
    try {
        while (done < count) {
            ssize_t n = ::write(fd, bytes + done, (size_t)(count - done));
            if (n >= 0) {
                // A short write is normal: the loop goes on with the rest.
                done += (int32_t)n;
                continue;
            }
            switch (errno) {
                case EINTR:
                    // Leaves the switch, not the loop, so an interrupted write is tried again.
                    break;
                case EBADF:
                    throw new Exception("bad file descriptor");
                case EFBIG:
                    throw new Exception("file to big");
                case EIO:
                    throw new Exception("hardware error");
                case ENOSPC: {
                    // The disk is full though the numbers said otherwise: make
                    // room for certain, or the retry would fail for ever;
                    // unless another writer has made some since this one
                    // looked.
                    std::lock_guard<std::mutex> guard(lock);
                    // If two writers both saw removals at 4 and hit a full disk, the first removes
                    // a session and makes it 5; the second sees the difference and just retries.
                    if (removals == removalsSeen) freeSpace(true);
                    // Brought up to date so that, if the retry also finds the disk full, this
                    // writer removes a session itself.
                    removalsSeen = removals;
                    break;
                }
                default:
                    throw new Exception("unknown error");
            }
        }
    } catch (Exception*) {
        // Takes back what this call wrote; earlier pieces in the file stay.
        undoPartialWrite(fd, done);
        throw;
    }
}

void Store::write(const char* bytes, int32_t count, int fd) {
    // 1 to 1024 bytes count as 1 KB, 1025 as 2, and an empty piece as 0.
    write(bytes, count, fd, count > 0 ? (count - 1) / 1024 + 1 : 0);
}

void Store::write(const char* bytes, int32_t count, int fd, int32_t kb) {
    int64_t blocks = pieceBlocks(count, blockSize);
    uint64_t removalsSeen;
    {
        std::lock_guard<std::mutex> guard(lock);
        waitForWriters();
        // Added before makeRoom so that the size limit covers this piece, and taken off again if
        // no room can be made.
        sizeInKBytes += kb;
        try {
            makeRoom(count, false);
        } catch (Exception*) {
            sizeInKBytes -= kb;
            // makeRoom may have removed sessions before failing, each lowering the size, so the
            // subtraction is kept from going below zero.
            if (sizeInKBytes < 0) sizeInKBytes = 0;
            throw;
        }
        // Follows makeRoom, which has charged this piece already and would count it twice if it
        // were in flight by then. Being under the same lock, it is visible to the next caller's
        // check.
        inFlightBlocks += blocks;
        // Noted under the lock, so writeAll can tell whether another thread has removed a session
        // since.
        removalsSeen = removals;
    }
    // Declared outside the try block, so the piece stays in flight until writeAll has also undone
    // a partial write.
    InFlight inFlight(inFlightBlocks, blocks);
    try {
        writeAll(bytes, count, fd, removalsSeen);
    } catch (Exception*) {
        std::lock_guard<std::mutex> guard(lock);
        // The kilobytes are given back, but chargedBlocks keeps its charge until the next statvfs
        // answer, which at worst makes that answer come sooner.
        sizeInKBytes -= kb;
        if (sizeInKBytes < 0) sizeInKBytes = 0;
        throw;
    }
}

// Adjusts the count alone and leaves the files to the caller. The last disk answer remains usable,
// as freed space only adds to it.
void Store::release(int32_t kBytes) {
    if (kBytes <= 0) return;
    std::lock_guard<std::mutex> guard(lock);
    sizeInKBytes -= kBytes;
    if (sizeInKBytes < 0) sizeInKBytes = 0;
}

}  // namespace pyrelle
