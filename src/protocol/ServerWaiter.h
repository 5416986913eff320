#pragma once
#include <cstdint>

#include "queues/ServiceWaiter.h"

namespace pyrelle {

class Server;

// Lets a native connection wait in a Queue (a session slot of the store, a
// drive of the writer queues): hints go to its client, a line from the
// client during the wait goes through filterCancel.
class ServerWaiter : public ServiceWaiter {
public:
    explicit ServerWaiter(Server& server) : server(server) {}

    DriveHolder holder() override;
    int32_t connectionNumber() override;
    bool isOffline() override;
    // True at once when the connection's input stream already holds read
    // bytes: a poll of the descriptor would not see them.
    bool waitForInput(int32_t ms) override;
    int32_t filterCancel(bool inputReady) override;
    void hint(String* tmp) override;  // takes tmp
    void setDrive(int index, bool reading) override;

private:
    Server& server;
};

}  // namespace pyrelle
