#pragma once
#include <sys/types.h>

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
// sessions. One mutex serialises session changes, space accounting and
// every write into the spool; the wait for a free session slot happens
// before it is taken.
class Store {
public:
    static const char* const INFO_FILE;  // "Pyrelle.info"

    // Reads the spool settings and takes stock of the sessions on disk.
    // Throws Exception* "spoolDir does not exist", "can't create imageFile",
    // "can't stat imageFile" or "can't stat spoolDir".
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (isNew: replaces) the session name of user for connection,
    // waiting for a free slot first. The session belongs to the caller,
    // whose deletion of it unregisters it. Throws "too many users at the
    // same time", "Waiting for session cancelled.", and the failures of
    // createSession3.
    Session* createSession(ServiceWaiter& connection, const char* name, const char* user, bool isNew);
    // Lock held: registers a session on the directory of id; throws "The
    // session ID is already active.", "Cannot get session directory.".
    Session* createSession3(ServiceWaiter& connection, const String& id, bool isNew);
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
    // big", "hardware error", "unknown error"; a failed write is not counted.
    void write(const char* bytes, int32_t count, int fd);
    // Lock held: removes closed sessions, least recently used first, until
    // the disk has room beyond the reserve and the size limit is kept.
    // mustRemove: remove at least one (the disk reported itself full).
    // Throws "out of disk space" when nothing can be removed.
    void freeSpace(bool mustRemove = false);

    // "<user>-<name>" with "/" and "-" inside either made "_", the user cut
    // at 63 characters and the whole at 64. New String, the caller deletes it.
    static String* sessionId(const char* user, const char* name);
    // Deletes path and, for a directory, everything below it, never
    // following links; pauses while a writer's buffer is not full. Errors
    // are ignored.
    static void deleteTree(const char* path);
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
    void writeAll(const char* bytes, int32_t count, int fd);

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
};

// The one spool store (none before the configuration was applied, or when
// making it failed).
extern Store* store;

}  // namespace pyrelle
