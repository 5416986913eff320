#pragma once
#include <cstdint>
#include <string>

#include "queues/QueuedJobs.h"

namespace pyrelle {

class Server;

// A drive that a burn command holds, from its place in the writer queues
// through the reservation to the release. Leaving the command by an
// exception (a tool's failure, a cancelled wait, a shutdown) releases the
// drive on unwinding as a failed command does; release() ends a command
// that succeeded.
class DriveHold {
public:
    // What to do with the disc when the command fails.
    enum Role {
        WRITER,       // eject when a disc is in it and ejectOnDone is on
        COPY_WRITER,  // eject when a disc is in it
        READER,       // always open the tray
    };

    // Enqueues number (negative for a reader) for medium at speed and waits
    // for the drive; kind tells the forecast what the drive will do. Throws
    // what the queues throw, after taking the number out of every queue.
    DriveHold(Server& connection, int32_t number, Role role, const char* medium, int32_t speed,
              bool sessionBurn = false, QueuedJobs::Kind kind = QueuedJobs::WRITE);
    ~DriveHold();
    DriveHold(const DriveHold&) = delete;
    DriveHold& operator=(const DriveHold&) = delete;

    int drive() const { return index; }
    // The end of a successful command: the drive's state 0 and the release.
    void release();

private:
    void releaseAfterFailure();
    void free();

    Server& connection;
    int32_t number;
    Role role;
    bool sessionBurn;
    int index;
    bool held;
};

}  // namespace pyrelle
