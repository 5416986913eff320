#pragma once
#include <cstdint>

#include "queues/WriterStatus.h"

namespace pyrelle {

class String;

// What the waits for a drive or a session slot need from a native
// connection. The protocol layer adapts its connection object to it (see
// ServerWaiter.h); tests use a fake.
class ServiceWaiter {
public:
    virtual ~ServiceWaiter() = default;

    // What the writer status table shows of this connection while it holds
    // a drive: a copy, taken on the connection's own thread.
    virtual DriveHolder holder() = 0;
    virtual int32_t connectionNumber() = 0;
    // Set when no client is listening any more (a burn that goes on offline).
    virtual bool isOffline() = 0;
    // Waits up to ms for input from the client (interrupted waits resumed).
    virtual bool waitForInput(int32_t ms) = 0;
    // Reads and handles what the client sent during a wait; non-zero when
    // the client asked to cancel.
    virtual int32_t filterCancel(bool inputReady) = 0;
    // Sends "HINT " + text to the client; takes the temporary.
    virtual void hint(String* tmp) = 0;
    // Records the drive this connection now holds for writing or reading.
    virtual void setDrive(int index, bool reading) = 0;
    // Called on every round of a wait while number is queued.
    virtual void waiting(int32_t number) { (void)number; }
};

}  // namespace pyrelle
