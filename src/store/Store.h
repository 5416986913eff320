#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/String.h"
#include "queues/Queue.h"
#include "queues/WriterStatus.h"

namespace pyrelle {

class ServiceWaiter;
class Session;

// The spool directory: one subdirectory per session named by its id
// ("<user>-<name>"), the registry of open sessions, the kilobytes stored,
// and the room kept free by removing the least recently used closed
// sessions. One mutex serialises session changes and space accounting; the
// bytes of an upload are written outside it, so that different sessions
// are written in parallel. The wait for a free session slot happens before
// it is taken, the pause for a starving recorder with it held.
class Store {
public:
    static const char* const INFO_FILE;       // "Pyrelle.info"
    static const char* const TEMPORARY_MARK;  // "Pyrelle.temporary": removed with its connection

    // Reads the spool settings and takes stock of the sessions on disk,
    // repairing what a killed server left: temporary sessions (no
    // connection owns them any more) are removed, a change that a session's
    // info file names as unfinished is undone, interrupted info rewrites
    // are deleted. Throws Exception* "spoolDir does not exist", "can't
    // create imageFile", "can't stat imageFile" or "can't stat spoolDir".
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (isNew: replaces) the session name of user for connection,
    // waiting for a free slot first. The session belongs to the caller,
    // whose deletion of it unregisters it. temporary: the connection removes
    // it when it leaves, so a restarted server removes it too. Throws "The
    // session ID is too long.", "too many users at the same time", "Waiting
    // for session cancelled.", and the failures of createSession3.
    Session* createSession(ServiceWaiter& connection, const char* name, const char* user, bool isNew,
                           bool temporary = false);
    // Lock held: registers a session on the directory of id; throws "The
    // session ID is already active.", "Cannot get session directory.".
    Session* createSession3(ServiceWaiter& connection, const String& id, bool isNew,
                            bool temporary = false);
    // Called by a session's destruction: frees its slot and its place in
    // the session queue.
    void unregister(Session* session);
    // Throws "Cannot remove an active session." for an open session.
    void removeSession(const char* id);
    // Lock held: deletes the session directory of id and its accounting.
    void remove(const char* id);
    // Names of user's sessions into names (new Strings, the caller deletes
    // them), at most capacity; returns the count. Throws "can't open spoolDir".
    int listSessions(const char* user, String** names, int capacity);
    // Counts from the info file of a session; 0 when it does not exist.
    void getSessionInfo(const char* user, const char* name, int32_t& files, int32_t& tracks,
                        int32_t& sizeInKBytes);
    // Writes all bytes to fd (a file in the spool), counting them and making
    // room first. Throws "out of disk space", "bad file descriptor", "file to
    // big", "hardware error", "unknown error"; a failed write is neither
    // counted nor left in the file.
    void write(const char* bytes, int32_t count, int fd);
    // The same, counted as kBytes: the pieces of one upload are counted by
    // the kilobytes the upload has reached, so that pieces of any size add
    // up to its size rounded once.
    void write(const char* bytes, int32_t count, int fd, int32_t kBytes);
    // Gives back kilobytes of files that a session replaced or removed.
    void release(int32_t kBytes);
    // Lock held: removes closed sessions, least recently used first, until
    // the disk has room beyond the reserve and the size limit is kept.
    // mustRemove: remove at least one (the disk reported itself full).
    // Throws "out of disk space" when nothing can be removed.
    void freeSpace(bool mustRemove = false);

    // "<user>-<name>" with "/" and "-" inside either made "_". A user text
    // over 63 characters or an id over 64 would have to be cut, and two
    // users would then share sessions: "The session ID is too long.". New
    // String, the caller deletes it.
    static String* sessionId(const char* user, const char* name);
    // Deletes path and, for a directory, everything below it, never
    // following links; pauses while a writer's buffer is not full. Errors
    // are ignored. Returns the kilobytes of the files deleted, each file's
    // size rounded up as uploads are counted.
    static int64_t deleteTree(const char* path);
    // The kilobytes deleteTree would give for path.
    static int64_t treeKBytes(const char* path);
    // Sleeps while a configured writer is writing with its buffer not full.
    static void waitForWriters();

    const String& getSpoolDir() const { return spoolDir; }
    int32_t getMaxOpenSessions() const { return maxOpenSessions; }
    int32_t getOpenSessions();
    int32_t getSessionsTotal();
    int32_t getSizeInKBytes();
    int32_t getMaxSizeInKBytes() const { return maxSizeInKBytes; }
    uint32_t getBlockSize() const { return blockSize; }
    uint32_t getReservedBlocks() const { return reservedBlocks; }
    bool isImageFileOnSpool(int writer) const;
    Queue& getSessionQueue() { return sessionQueue; }

private:
    bool isSession(const char* path) const;
    bool isOpen(const char* id) const;
    int64_t reserveBlocks() const;
    // Lock held: freeSpace for a piece of bytes about to be written.
    void makeRoom(int64_t bytes, bool mustRemove);
    // Takes stock of one spool entry at construction; false: not a session.
    bool takeStock(const char* name, int64_t& kBytes);
    void writeAll(const char* bytes, int32_t count, int fd, uint64_t removalsSeen);

    std::mutex lock;
    String spoolDir;
    int32_t maxOpenSessions;
    int32_t openSessions;
    int32_t sessionsTotal;
    Session** slots;
    int32_t slotCount;
    Queue sessionQueue;
    uint32_t blockSize;
    uint32_t reservedBlocks;
    int32_t maxSizeInKBytes;
    int32_t sizeInKBytes;
    bool imageFileOnSpool[WriterStatus::ENTRIES];

    // The disk's room is asked of statvfs only when the pieces reserved
    // since the last answer could have used up the margin it showed, or
    // every RECHECK_BYTES: blocks beyond the reserve at that answer, and
    // the blocks charged since (pieces in flight then included).
    static constexpr int64_t RECHECK_BYTES = 8 << 20;
    bool roomKnown;
    int64_t roomBlocks;
    int64_t chargedBlocks;
    int64_t bytesSinceAnswer;
    // Blocks of the pieces reserved and not yet written: statvfs does not
    // see them.
    std::atomic<int64_t> inFlightBlocks;
    // Sessions removed to make room, so that writers that all found the
    // disk full remove one session, not one each.
    uint64_t removals;
};

// The one spool store (none before the configuration was applied, or when
// making it failed).
extern Store* store;

}  // namespace pyrelle
